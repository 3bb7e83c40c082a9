// The DDE client calls against the Program Manager stand-in: its rules, its
// command log, its store as "progman show" prints it, injected failures.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/node_fixture.h"
#include "win_dde.h"

namespace {

// Gives each test an empty folder as the server's store and drives the DDE client calls against it
// in the order a real client uses: initialize, make a string handle, connect, execute, disconnect,
// uninitialize. The tests send command texts and compare the result of each transaction, then run
// the progman program to see what the store and the log hold. Client and program find the same
// folder through the environment, so the variables are set before each test and removed after it.
class progman_server : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZEL_PROGMAN_DIR", dir_.c_str(), 1);
        // A value left in the environment the tests were started from would make calls fail that
        // should succeed.
        unsetenv("ZEL_DDE_FAIL");
    }
    void TearDown() override {
        unsetenv("ZEL_PROGMAN_DIR");
        unsetenv("ZEL_DDE_FAIL");
    }

    // Connects, sends each text, disconnects; the result of each transaction.
    std::vector<bool> send(const std::vector<std::string>& texts) {
        // The vector has one entry for each transaction tried, so an empty result means that
        // initializing or connecting failed.
        std::vector<bool> done;
        DWORD inst = 0;
        if (DdeInitializeA(&inst, nullptr, APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR) return done;
        // The same string handle serves below as both service and topic name. Its result is not
        // checked here: a failure shows as a refused connection.
        HSZ name = DdeCreateStringHandleA(inst, "PROGMAN", CP_WINANSI);
        CONVCONTEXT cc{};
        cc.cb = sizeof cc;
        HCONV conv = DdeConnect(inst, name, name, &cc);
        if (conv) {
            for (const auto& t : texts) {
                // The length includes the terminating zero, so "[A]" is sent as four bytes.
                HDDEDATA h = DdeCreateDataHandle(inst, reinterpret_cast<const unsigned char*>(t.c_str()),
                                                 static_cast<DWORD>(t.size() + 1), 0, nullptr, CF_TEXT, 0);
                DWORD result = 0;
                // A length of -1 tells DDE that the first argument is a data handle and not a
                // pointer to bytes. The timeout of 10000 is in milliseconds.
                const bool ok = DdeClientTransaction(reinterpret_cast<const unsigned char*>(h), static_cast<DWORD>(-1),
                                                     conv, nullptr, CF_TEXT, XTYP_EXECUTE, 10000, &result) != nullptr;
                // Asked right after the transaction, before another call can change the error.
                EXPECT_EQ(DdeGetLastError(inst), ok ? DMLERR_NO_ERROR : DMLERR_NOTPROCESSED);
                done.push_back(ok);
            }
            (void)DdeDisconnect(conv);
        }
        // Clean-up, which the injected failures may refuse too.
        (void)DdeFreeStringHandle(inst, name);
        (void)DdeUninitialize(inst);
        return done;
    }

    std::string progman(const std::string& what) {
        std::string out;
        // The program inherits the environment, so it reads the folder named by ZEL_PROGMAN_DIR.
        // Its output is shown when the exit status is not 0.
        const int st = zeltest::run_program({zeltest::bin_path("progman"), what}, &out);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
        return out;
    }

    // Declared before dir_, which is initialised from it; members are built in the order of
    // declaration.
    zeltest::temp_dir tmp_;
    const std::string dir_ = tmp_.dir();
};

TEST_F(progman_server, commands_follow_program_manager_rules) {
    struct row {
        const char* text;
        bool done;
    };
    // The rows go through one conversation in this order and build on each other. A refused row
    // can still leave something behind: "Other" is made although its AddItem is refused, which is
    // why the first DeleteGroup(Other) succeeds and the second does not.
    const row rows[] = {
        {"[AddItem(a.exe)]", false},                                   // no active group yet
        {"[CreateGroup()][AddItem(a.exe)]", false},                    // a group needs a name
        {"[CreateGroup(Tools)][AddItem(c:\\bin\\a.exe,\"Editor\",,,-1,-1,c:\\work)]", true},
        {"[CreateGroup(tools)][AddItem(c:\\bin\\b.exe arg,\"\",,,-1,-1,)]", true},  // exists: reused; name from the program
        {"[CreateGroup(Other)][AddItem(,\"x\",,,-1,-1,)]", false},     // empty command: the group stays made
        {"[ShowGroup(Nope,1)]", false},
        {"[ShowGroup(TOOLS,9)]", false},                               // show command out of range
        {"[ShowGroup(TOOLS,1)]", true},
        {"[DeleteItem(\"missing\")]", false},
        {"[DeleteItem(\"editor\")]", true},
        {"[CreateGroup(Tools)", false},                                // malformed: nothing done
        {"[Reload(Tools)]", false},                                    // not offered
        {"[DeleteGroup(Other)]", true},
        {"[DeleteGroup(Other)]", false},
    };
    std::vector<std::string> texts;
    for (const auto& r : rows) texts.push_back(r.text);
    const auto done = send(texts);
    // A fatal check, because the loop below indexes done by the number of texts.
    ASSERT_EQ(done.size(), texts.size());
    std::string want_log;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(done[i], rows[i].done) << texts[i];
        std::string escaped;
        // Only backslashes are doubled, as these texts hold no tab or line break: "c:\bin" is
        // logged as "c:\\bin".
        for (char c : texts[i]) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        want_log += std::string(rows[i].done ? "done\t" : "refused\t") + escaped + "\n";
    }
    EXPECT_EQ(progman("log"), want_log);
    // "Editor" was deleted, so just the item of the second CreateGroup row is left, named "b"
    // after b.exe. The group keeps the spelling "Tools" although that row wrote "tools".
    EXPECT_EQ(progman("show"),
              "group \"Tools\" (active)\n"
              "  item \"b\": command \"c:\\bin\\b.exe arg\", directory \"\", icon \"\" -, position -1,-1\n");
}

TEST_F(progman_server, injected_failures_and_a_missing_server) {
    struct row {
        const char* fail;
        bool server;
        std::size_t done_count;   // transactions reached
        bool first_done;
    };
    // One text is sent per row. With "execute:1" that transaction is the one that fails; with
    // "execute:2" the second is never reached, so the only one succeeds. The row with an empty
    // failure tests the missing server instead.
    const row rows[] = {
        {"initialize", true, 0, false}, {"string-handle", true, 0, false}, {"connect", true, 0, false},
        {"", false, 0, false},          {"execute:1", true, 1, false},     {"execute:2", true, 1, true},
    };
    for (const auto& r : rows) {
        setenv("ZEL_DDE_FAIL", r.fail, 1);
        if (!r.server) unsetenv("ZEL_PROGMAN_DIR");
        const auto done = send({"[CreateGroup(G)]"});
        EXPECT_EQ(done.size(), r.done_count) << r.fail;
        if (!done.empty()) {
            EXPECT_EQ(done[0], r.first_done) << r.fail;
        }
        // Put back for the next row and for the log read after the loop, since a row may have
        // removed it.
        setenv("ZEL_PROGMAN_DIR", dir_.c_str(), 1);
    }
    // The injected failure never reached the server: only the text carried out is logged.
    EXPECT_EQ(progman("log"), "done\t[CreateGroup(G)]\n");
}

}  // namespace
