// zeltpset run as a program: its command line, the overwrite question, and
// the store it leaves, compared with zelreg's dump.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "setup/zeltpset/tests/tp_test_support.h"

namespace {

using namespace tptest;
using zeltest::reg_get;
using zeltest::sz;

// The output includes what the program writes to standard error, since the tests look for its
// refusals here. A code of -1 means it did not exit normally.
struct run_result {
    int code;
    std::string out;
};

// The text is printf's format inside single quotes, so a backslash and n written in it become a
// line feed, while a quote or a percent sign would not come through as written. The arguments are
// quoted the same way.
run_result run(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    // Standard input is a pipe, so the program reads passwords without a prompt. The shell returns
    // the status of the last command in the pipe, which is zeltpset's.
    std::string command = "printf '" + stdin_text + "' | '" + zeltest::bin_path("zeltpset") + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    run_result r;
    const int status = zeltest::run_program({"/bin/sh", "-c", command}, &r.out);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string dump(const std::string& key) {
    std::string out;
    zeltest::run_program({zeltest::bin_path("zelreg"), "dump", key}, &out);
    return out;
}

class zeltpset_run : public tp_fixture {};

// Compares the whole dump, so an extra key or value fails as surely as a missing one. The time-out
// of 45 seconds appears as 45000, or 0xAFC8. The sizes show the closing zero: "no" takes 3 bytes,
// while the password "s3cret" takes 6 because it is stored without one.
TEST_F(zeltpset_run, a_run_leaves_exactly_the_definition_in_the_store) {
    const std::string passwords = reg.dir() + "/passwords";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it.
    std::ofstream(passwords) << "s3cret\npw2\n";
    const auto r = run({"--name", "orders", "--command-line", "/opt/orders/tp -q 5", "--lu-alias", "lu@1", "--security",
                        "--timeout", "45", "--user", "zoe", "--user", "adam", "--password-file", passwords});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(dump("HKLM\\SYSTEM"),
              "[HKEY_LOCAL_MACHINE\\SYSTEM]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control]\n"   // the keys of a new store
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\n"
              "  \"ProductType\" REG_SZ 6 \"WinNT\\0\"\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SnaBase]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SnaBase\\Parameters]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SnaBase\\Parameters\\TPs]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SnaBase\\Parameters\\TPs\\ORDERS]\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SnaBase\\Parameters\\TPs\\ORDERS\\Parameters]\n"
              "  \"SNAServiceType\" REG_DWORD 4 0x00000005\n"
              "  \"ConversationSecurity\" REG_SZ 4 \"yes\\0\"\n"
              "  \"AlreadyVerified\" REG_SZ 3 \"no\\0\"\n"
              "  \"Timeout\" REG_DWORD 4 0x0000AFC8\n"
              "  \"Parameters\" REG_SZ 5 \"-q 5\\0\"\n"
              "  \"PathName\" REG_SZ 15 \"/opt/orders/tp\\0\"\n"
              "  \"LocalLU\" REG_SZ 5 \"LU@1\\0\"\n"
              "  \"adam\" REG_SZ 3 (password not shown)\n"
              "  \"zoe\" REG_SZ 6 (password not shown)\n");
    const std::string key = TP_BASE + "ORDERS\\Parameters";
    // Passwords go to the users in the order of the --user options, so zoe gets the first line
    // although the dump lists adam first.
    EXPECT_EQ(reg_get(key, "zoe").data, zeltest::bytes_of("s3cret"));
    EXPECT_EQ(reg_get(key, "adam").data, zeltest::bytes_of("pw2"));
    // The password must not show up in the program's own output either.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(reg.store().c_str(), &st), 0);
    // The store holds the passwords as plain bytes, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(zeltpset_run, passwords_come_from_standard_input) {
    // The doubled backslash leaves the line feed to the shell's printf, which ends the password
    // line.
    const auto r = run({"--name", "T", "--command-line", "/bin/tp", "--security", "--user", "ann"}, "from-stdin\\n");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(reg_get(TP_BASE + "T\\Parameters", "ann").data, zeltest::bytes_of("from-stdin"));
}

// With --attempts 2 a cancelled question leaves the dialog open and OK is pressed once more, so
// each of the two runs asks twice. With the final notice that makes the five boxes counted below.
TEST_F(zeltpset_run, the_overwrite_question) {
    const std::string key = TP_BASE + "T\\Parameters";
    // A single planted value is enough to make the TP's key exist, and it shows later what
    // overwriting leaves alone.
    ASSERT_EQ(zeltest::reg_put(key, "LocalLU", REG_SZ, sz("OLD")), ERROR_SUCCESS);
    const std::vector<std::string> args{"--name", "T", "--command-line", "/bin/tp", "--attempts", "2"};

    // The answers are used in order, one for each question. With both attempts cancelled the
    // program ends with 0.
    setenv("ZEL_MSGBOX_ANSWERS", "cancel,cancel", 1);
    EXPECT_EQ(run(args).code, 0);
    EXPECT_EQ(reg_get(key, "SNAServiceType").rc, ERROR_FILE_NOT_FOUND);  // Cancel writes nothing

    setenv("ZEL_MSGBOX_ANSWERS", "cancel,ok", 1);
    EXPECT_EQ(run(args).code, 1);
    unsetenv("ZEL_MSGBOX_ANSWERS");
    const auto b = boxes();
    ASSERT_EQ(b.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b[i].caption, "TP Name Already Exists");
        EXPECT_EQ(b[i].text, "An Invokable TP has already been installed with this TP name.\\n\\nDo you want to overwrite "
                             "the existing settings ?");
        EXPECT_EQ(b[i].type, "00000021");  // OK and Cancel, question icon
    }
    // The fourth question, the second one of the second run, is the one that was accepted.
    EXPECT_EQ(b[3].answer, "ok");
    EXPECT_EQ(b[4].text, "Installation is complete.");
    EXPECT_EQ(reg_get(key, "SNAServiceType").data, zeltest::dword(5));
    EXPECT_EQ(reg_get(key, "LocalLU").data, sz("OLD"));  // a value this definition does not write stays
}

TEST_F(zeltpset_run, the_command_line_is_refused_where_the_dialog_would_not_take_it) {
    const std::string passwords = reg.dir() + "/passwords";
    // 33 characters, one more than a password may have.
    std::ofstream(passwords) << std::string(33, 'p') << "\n";
    struct row {
        std::vector<std::string> args;
        const char* why;
    };
    const std::vector<std::string> base{"--name", "T", "--command-line", "/bin/tp"};
    // Each row is added after the base arguments, and a repeated option replaces the earlier
    // value, so the long --name takes the place of "T". Most lengths are one over the limit: 9
    // characters for an alias of 8, 129 for a TP name of 128. The time-out's initial "5" is erased
    // before typing, so in "123456" it is the sixth digit that is refused.
    const row rows[] = {
        {{"--lu-alias", "LU-1"}, "LU alias"},
        {{"--lu-alias", "ABCDEFGHI"}, "LU alias"},
        {{"--timeout", "3a"}, "time-out"},
        {{"--timeout", "123456"}, "time-out"},
        {{"--name", std::string(129, 'N')}, "TP name"},
        {{"--service", "--not-queued"}, "always queued"},
        {{"--user", "ann"}, "--security"},
        {{"--security", "--user", std::string(33, 'u')}, "user name"},
        {{"--security", "--user", "ann", "--password-file", passwords}, "password"},
        {{"--security", "--user", "ann", "--password-file", reg.dir() + "/none"}, "password file"},
        {{"--password"}, "usage"},
        {{"--attempts", "x"}, "usage"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = base;
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto result = run(args);
        EXPECT_EQ(result.code, 2) << r.why;
        // Looks for a fragment of the message, so that a row refused for some other reason does
        // not pass on its exit code alone.
        EXPECT_NE(result.out.find(r.why), std::string::npos) << result.out;
    }
    struct stat st {};
    // Refusals come before OK is pressed, so not even an empty store may be there.
    EXPECT_NE(stat(reg.store().c_str(), &st), 0);  // nothing was written
}

// Two ways to end with 0: --cancel closes the dialog without pressing OK, and a missing name keeps
// it open after the single default attempt.
TEST_F(zeltpset_run, cancel_and_an_unfinished_dialog_end_with_zero) {
    EXPECT_EQ(run({"--name", "T", "--command-line", "/bin/tp", "--cancel"}).code, 0);
    EXPECT_EQ(run({"--command-line", "/bin/tp"}).code, 0);
    // Only the second run shows a box; cancelling is silent.
    EXPECT_EQ(box_texts(), std::vector<std::string>{"You must fill in the TP Name field."});
    struct stat st {};
    EXPECT_NE(stat(reg.store().c_str(), &st), 0);  // nothing was written
}

}  // namespace
