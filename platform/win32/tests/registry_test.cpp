// The registry store: keys and values through the registry calls, the store
// file, and zelreg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/reg_store.h"
#include "tests/support/node_fixture.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/test_seed.h"
#include "win_registry.h"

namespace {

using zeltest::dword;
using zeltest::reg_get;
using zeltest::reg_put;
using zeltest::sz;

// Drives the registry calls and the zelreg program against a temporary store and checks that both
// agree on keys, values and spelling. Each test sets up its temp_registry before its first
// registry call, and small helpers create keys or run zelreg as a child process and compare its
// output and exit code. The failing cases also check what the store still holds after a refusal.
// The last tests put the store under load, with several processes writing at once and with a
// writer killed in the middle of its work, where the parent loads the store directly.
constexpr const char* KEY = "SOFTWARE\\Ostrel\\Test";

struct run_result {
    int code;
    std::string out;
};

// Runs the zelreg binary with args and gives back its output and exit code. A child that did not
// exit normally, for example one ended by a signal, gives -1, which no real exit code equals.
run_result zelreg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{zeltest::bin_path("zelreg")};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r;
    const int status = zeltest::run_program(argv, &r.out);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Creates the key, checks the result against expect and returns the disposition. The failing cases
// compare it with 0, its starting value, so a refused create may not report one.
DWORD create(const std::string& key, LONG expect = ERROR_SUCCESS) {
    HKEY k{};
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &k, &disposition),
              expect);
    // k starts as null, so a call that gave no handle leaves nothing to close.
    if (k) {
        EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    }
    return disposition;
}

TEST(registry, create_reports_its_disposition_and_keeps_the_first_spelling) {
    zeltest::temp_registry reg;
    EXPECT_EQ(create("SOFTWARE\\Ostrel\\Test"), REG_CREATED_NEW_KEY);
    EXPECT_EQ(create("software\\OSTREL\\test"), REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(create("SOFTWARE\\Ostrel"), REG_OPENED_EXISTING_KEY);  // made on the way down
    // The dump has to show the spelling of the first create, although the second one used other
    // capitals.
    const auto dump = zelreg({"dump", "HKLM\\SOFTWARE"});
    EXPECT_EQ(dump.out,
              "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel]\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Test]\n");
}

TEST(registry, values_keep_their_exact_bytes_and_type_and_their_first_spelling) {
    zeltest::temp_registry reg;
    struct row {
        const char* name;
        DWORD type;
        std::vector<uint8_t> data;
    };
    // Some rows hold data their type would not suggest: a REG_SZ without a closing zero, a
    // REG_BINARY of no bytes, and a value whose name is empty. The store may not repair or refuse
    // them.
    const row rows[] = {
        {"Text", REG_SZ, sz("abc")},
        {"Unterminated", REG_SZ, zeltest::bytes_of("abc")},
        {"Number", REG_DWORD, dword(0xFFFFFFFF)},
        {"Multi", REG_MULTI_SZ, {'a', 0, 0}},
        {"Empty", REG_BINARY, {}},
        {"", REG_SZ, sz("default value")},
    };
    for (const row& r : rows) ASSERT_EQ(reg_put(KEY, r.name, r.type, r.data), ERROR_SUCCESS) << r.name;
    // Reading starts only after all rows are written, so a write that disturbed an earlier value
    // would show here.
    for (const row& r : rows) {
        const auto v = reg_get(KEY, r.name);
        EXPECT_EQ(v.rc, ERROR_SUCCESS) << r.name;
        EXPECT_EQ(v.type, r.type) << r.name;
        EXPECT_EQ(v.data, r.data) << r.name;
    }
    // Another spelling names the same value and keeps the first one.
    ASSERT_EQ(reg_put(KEY, "TEXT", REG_EXPAND_SZ, sz("new")), ERROR_SUCCESS);
    const auto v = reg_get(KEY, "text");
    EXPECT_EQ(v.type, REG_EXPAND_SZ);
    EXPECT_EQ(v.data, sz("new"));
    // The value was written as TEXT and is asked for as TeXt, yet the line shows Text, the first
    // spelling. The size is 4: three letters and the zero.
    EXPECT_NE(zelreg({"query", std::string("HKLM\\") + KEY, "TeXt"}).out.find("\"Text\" REG_EXPAND_SZ 4 \"new\\0\""),
              std::string::npos);
}

TEST(registry, a_short_buffer_gets_more_data_and_the_size_needed) {
    zeltest::temp_registry reg;
    ASSERT_EQ(reg_put(KEY, "ProductType", REG_SZ, sz("LanmanNT")), ERROR_SUCCESS);
    HKEY k{};
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // size goes in as the room in the buffer and comes back as the room needed.
    DWORD size = sizeof buffer;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(k, "ProductType", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_MORE_DATA);
    // LanmanNT has 8 characters, and the closing zero makes 9.
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(std::memcmp(buffer, "xxxx", 4), 0);  // nothing written past or into a short buffer
    EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST(registry, open_fails_for_a_missing_key_and_a_bad_path) {
    zeltest::temp_registry reg;
    HKEY k{};
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "No\\Such\\Key", 0, KEY_QUERY_VALUE, &k), ERROR_FILE_NOT_FOUND);
    // The literal stands for A, two backslashes and B: a path with an empty key name in the
    // middle.
    EXPECT_EQ(create("A\\\\B", ERROR_INVALID_PARAMETER), 0u);
    // One character over the 255 that Windows allows for a single key name.
    EXPECT_EQ(create(std::string(256, 'K'), ERROR_INVALID_PARAMETER), 0u);
    // A handle given to a call that only reads the value cannot change it.
    ASSERT_EQ(create(KEY), REG_CREATED_NEW_KEY);
    // The handle carries no right to set values, so the refusal below comes from the handle and
    // not from the store, which can be written here.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
    const auto data = sz("x");
    EXPECT_EQ(RegSetValueExA(k, "V", 0, REG_SZ, data.data(), 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST(registry, a_store_that_cannot_be_written_denies_every_change_and_still_reads) {
    zeltest::temp_registry reg;
    ASSERT_EQ(reg_put(KEY, "Kept", REG_SZ, sz("old")), ERROR_SUCCESS);
    // Taken before the store turns read-only, so the comparison below shows that the refused
    // changes left the file the same byte for byte.
    const std::string before = zeltest::read_file(reg.store());
    reg.set_read_only(true);
    EXPECT_EQ(reg_put(KEY, "Kept", REG_SZ, sz("new")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(create("SOFTWARE\\Other", ERROR_ACCESS_DENIED), 0u);
    HKEY k{};
    // Asking for write rights is refused at the opening already, although the key exists and
    // nothing has been changed yet.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, KEY_ALL_ACCESS, &k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reg_get(KEY, "Kept").data, sz("old"));
    EXPECT_EQ(zeltest::read_file(reg.store()), before);
    EXPECT_EQ(zelreg({"set", "HKLM\\SOFTWARE\\X", "V", "REG_SZ", "v"}).code, 1);
}

TEST(registry, the_store_file_is_the_owners_alone_and_an_unreadable_one_is_an_error) {
    zeltest::temp_registry reg;
    // With a umask of 0 nothing is masked out of the mode the store asks for, so the 0600 below
    // has to come from the store itself and not from the tester's settings.
    const mode_t old = umask(0);
    ASSERT_EQ(reg_put(KEY, "V", REG_SZ, sz("v")), ERROR_SUCCESS);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(reg.store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Mode r+b overwrites in place and does not shorten the file, so only its first four bytes
    // change.
    FILE* f = fopen(reg.store().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fputs("XXXX", f);  // a foreign file is not taken for an empty store
    fclose(f);
    EXPECT_EQ(reg_get(KEY, "V").rc, ERROR_BADDB);
    // The write has to fail as well: one that took the file for an empty store would replace it
    // with a store holding just V.
    EXPECT_EQ(reg_put(KEY, "V", REG_SZ, sz("w")), ERROR_BADDB);
}

// A key path or a store too large for the store file to hold is refused,
// and the store stays readable with what it held.
TEST(registry, a_change_the_store_could_not_hold_is_refused_and_the_store_stays) {
    zeltest::temp_registry reg;
    ASSERT_EQ(reg_put(KEY, "Kept", REG_SZ, sz("old")), ERROR_SUCCESS);
    // Parts of 255 characters, each allowed by itself, are added until the path is too long: 8
    // characters and 256 times 256 more give 65544, over 65535.
    std::string deep = "SOFTWARE";
    while (deep.size() <= 65535) deep += "\\" + std::string(255, 'k');
    EXPECT_EQ(create(deep, ERROR_INVALID_PARAMETER), 0u);
    // One byte over 64 MiB, so this value alone is enough for the refusal.
    const std::vector<uint8_t> huge((64u << 20) + 1, 'h');
    EXPECT_EQ(reg_put(KEY, "Huge", REG_BINARY, huge), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(reg_get(KEY, "Kept").data, sz("old"));
    EXPECT_EQ(reg_get(KEY, "Huge").rc, ERROR_FILE_NOT_FOUND);
}

TEST(registry, zelreg_sets_and_shows_each_type) {
    zeltest::temp_registry reg;
    const std::string key = "HKLM\\SOFTWARE\\Ostrel";
    struct row {
        std::vector<std::string> args;
        const char* line;
    };
    // The sizes count the zeros: a "b" is 5 characters and a zero, so 6, and the two texts of M
    // make 3 + 1 + 3 + 1 and a final zero, so 9. The quotes inside S are shown escaped but count
    // once.
    const row rows[] = {
        {{"S", "REG_SZ", "a \"b\""}, "  \"S\" REG_SZ 6 \"a \\\"b\\\"\\0\""},
        {{"E", "REG_EXPAND_SZ", "%X%"}, "  \"E\" REG_EXPAND_SZ 4 \"%X%\\0\""},
        {{"M", "REG_MULTI_SZ", "one", "two"}, "  \"M\" REG_MULTI_SZ 9 \"one\\0two\\0\\0\""},
        {{"D", "REG_DWORD", "4294967295"}, "  \"D\" REG_DWORD 4 0xFFFFFFFF"},
        {{"B", "REG_BINARY", "00ff10"}, "  \"B\" REG_BINARY 3 00FF10"},
    };
    // Grows in the order of the set commands, because a dump lists the values of a key in the
    // order they were added and not by name.
    std::string expected = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel]\n";
    for (const row& r : rows) {
        std::vector<std::string> args{"set", key};
        args.insert(args.end(), r.args.begin(), r.args.end());
        EXPECT_EQ(zelreg(args).code, 0) << r.line;
        expected += std::string(r.line) + "\n";
    }
    EXPECT_EQ(zelreg({"dump", key}).out, expected);
    // 4294967296 is 2^32, the first number that no longer fits a REG_DWORD.
    EXPECT_EQ(zelreg({"set", key, "D", "REG_DWORD", "4294967296"}).code, 1);
    EXPECT_EQ(zelreg({"set", key, "B", "REG_BINARY", "0g"}).code, 1);
    EXPECT_EQ(zelreg({"query", key, "Missing"}).code, 1);
    EXPECT_EQ(zelreg({"dump", "NOROOT\\X"}).code, 1);
    // An unknown command is wrong usage and gives 2, while a command that was understood but
    // failed gives 1.
    EXPECT_EQ(zelreg({"frobnicate"}).code, 2);
}

TEST(registry, zelreg_never_shows_a_tp_users_password) {
    zeltest::temp_registry reg;
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\SnaBase\\Parameters\\TPs\\T\\Parameters";
    // This value marks the key as one that holds passwords. LocalLU is a known setting and stays
    // visible; ALICE is not, so its text must be hidden.
    ASSERT_EQ(reg_put(key, "ConversationSecurity", REG_SZ, sz("yes")), ERROR_SUCCESS);
    ASSERT_EQ(reg_put(key, "LocalLU", REG_SZ, sz("LU1")), ERROR_SUCCESS);
    // Stored without a closing zero, so the size shown below is 6.
    ASSERT_EQ(reg_put(key, "ALICE", REG_SZ, zeltest::bytes_of("s3cret")), ERROR_SUCCESS);
    // The three ways to reach the value: the whole store, its key, and its name in other capitals.
    for (const auto& args : {std::vector<std::string>{"dump"}, {"query", "HKLM\\" + key}, {"query", "HKLM\\" + key, "alice"}}) {
        const auto out = zelreg(args).out;
        EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
        EXPECT_NE(out.find("\"ALICE\" REG_SZ 6 (password not shown)"), std::string::npos) << out;
    }
    EXPECT_NE(zelreg({"dump"}).out.find("\"LocalLU\" REG_SZ 4 \"LU1\\0\""), std::string::npos);
}

TEST(registry, concurrent_writers_lose_nothing) {
    zeltest::temp_registry reg;
    constexpr int WRITERS = 8;
    std::vector<pid_t> pids;
    // Each writer uses names of its own, so all 80 values must be there at the end. A writer that
    // saved a copy of the store read before another's change would drop that change.
    for (int i = 0; i < WRITERS; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int j = 0; j < 10; ++j)
                if (reg_put(KEY, "W" + std::to_string(i) + "." + std::to_string(j), REG_DWORD, dword(j)) != ERROR_SUCCESS)
                    _exit(1);
            // _exit skips destructors and the test framework's own ending, which belong to the
            // parent.
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < WRITERS; ++i)
        for (int j = 0; j < 10; ++j)
            EXPECT_EQ(reg_get(KEY, "W" + std::to_string(i) + "." + std::to_string(j)).data, dword(j));
}

// A writer killed at a random moment of its writes, many rounds: the store
// always reads, every value it reported set is there, and nothing else.
TEST(registry, a_writer_killed_at_any_moment_leaves_a_whole_store) {
    zeltest::temp_registry reg;
    std::mt19937 random(zeltest::test_seed(12345));
    int total = 0;  // values reported set over all rounds
    // total carries over from round to round, and each child inherits it through fork, so names
    // and lengths run on without a gap: after 7 values the next child starts with V7, 107 letters
    // long.
    for (int round = 0; round < 30; ++round) {
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(acks[0]);
            for (int i = total;; ++i) {
                if (reg_put("SOFTWARE\\Kill", "V" + std::to_string(i), REG_SZ, sz(std::string(100 + i, 'v'))) !=
                    ERROR_SUCCESS)
                    _exit(1);
                // Sent only after reg_put reported success, so each byte the parent reads stands
                // for a value that has to survive the kill.
                if (write(acks[1], "+", 1) != 1) _exit(1);
            }
        }
        // While the parent held a writing end itself, its reads would never reach the end of the
        // pipe after the child's death, and the second loop would hang.
        close(acks[1]);
        // The kill follows after 1 to 20 reported values.
        const int target = 1 + static_cast<int>(random() % 20);
        char c = 0;
        for (int n = 0; n < target && read(acks[0], &c, 1) == 1; ++n) ++total;
        kill(pid, SIGKILL);  // somewhere inside the next write
        waitpid(pid, nullptr, 0);
        while (read(acks[0], &c, 1) == 1) ++total;  // reported before the kill landed
        close(acks[0]);

        winreg::store s;
        ASSERT_EQ(winreg::load(s), ERROR_SUCCESS) << "round " << round;
        const winreg::key* k = winreg::find_key(s, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kill");
        ASSERT_NE(k, nullptr);
        // The write under way at the kill may have landed; it then counts.
        if (k->values.size() == static_cast<size_t>(total) + 1) ++total;
        ASSERT_EQ(k->values.size(), static_cast<size_t>(total)) << "round " << round;
        // Value i has to be 100 + i letters and a zero, so its length tells which write it came
        // from; a lost, cut or repeated value shifts or breaks the row.
        for (int i = 0; i < total; ++i)
            ASSERT_EQ(k->values[static_cast<size_t>(i)].data, sz(std::string(100 + i, 'v'))) << i;
    }
}

}  // namespace
