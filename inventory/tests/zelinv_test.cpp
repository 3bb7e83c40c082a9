// zelinv run for real: stand-in scanners in the node's bin folder, the
// program started in the node folder, its files and exit code read back.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "inventory/moxinv.h"
#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

// The second argument moves both plovbase.exe and ploqe30, the third moves plovgui alone, and null
// or an empty string falls back to the base's bin folder. The inventory file and the /DBNAME: file
// stay under the base in each case. Blanks and semicolons remain inside a single argument, and the
// base of 401 characters must come through uncut.
TEST(inv_build_commands, the_environment_gives_the_three_command_lines_and_the_inventory_path) {
    const std::string long_base = "/" + std::string(400, 'b');
    struct {
        const char* base;
        const char* plovbase;
        const char* plovgui;
        inv_scanner_commands want;
    } cases[] = {
        {"/base", nullptr, nullptr,
         {"/base/ZELHWINV",
          {"/base/bin/plovbase.exe"},
          {"/base/bin/plovgui", "/RSP:response.kpx", "/RSLT:swrrsw.out"},
          {"/base/bin/ploqe30", "/B", "/NOLOGO", "/DBDLL:VQ5W32FI", "/DBNAME:/base/nfoutvq5"}}},
        {"/base", nullptr, "/gui",
         {"/base/ZELHWINV",
          {"/base/bin/plovbase.exe"},
          {"/gui/plovgui", "/RSP:response.kpx", "/RSLT:swrrsw.out"},
          {"/base/bin/ploqe30", "/B", "/NOLOGO", "/DBDLL:VQ5W32FI", "/DBNAME:/base/nfoutvq5"}}},
        {"/base", "/pb", "",
         {"/base/ZELHWINV",
          {"/pb/plovbase.exe"},
          {"/base/bin/plovgui", "/RSP:response.kpx", "/RSLT:swrrsw.out"},
          {"/pb/ploqe30", "/B", "/NOLOGO", "/DBDLL:VQ5W32FI", "/DBNAME:/base/nfoutvq5"}}},
        {"/my base", "/pb x", "/gui;x",
         {"/my base/ZELHWINV",
          {"/pb x/plovbase.exe"},
          {"/gui;x/plovgui", "/RSP:response.kpx", "/RSLT:swrrsw.out"},
          {"/pb x/ploqe30", "/B", "/NOLOGO", "/DBDLL:VQ5W32FI", "/DBNAME:/my base/nfoutvq5"}}},
        {long_base.c_str(), nullptr, nullptr,
         {long_base + "/ZELHWINV",
          {long_base + "/bin/plovbase.exe"},
          {long_base + "/bin/plovgui", "/RSP:response.kpx", "/RSLT:swrrsw.out"},
          {long_base + "/bin/ploqe30", "/B", "/NOLOGO", "/DBDLL:VQ5W32FI", "/DBNAME:" + long_base + "/nfoutvq5"}}},
    };
    for (const auto& c : cases) {
        inv_scanner_commands got = inv_build_commands(c.base, c.plovbase, c.plovgui);
        EXPECT_EQ(got.inventory_path, c.want.inventory_path) << c.base;
        EXPECT_EQ(got.base, c.want.base) << c.base;
        EXPECT_EQ(got.software, c.want.software) << c.base;
        EXPECT_EQ(got.hardware, c.want.hardware) << c.base;
    }
}

// Each test gets its own node folder, so files left by one test are not seen by another. base is
// initialized from node and must stay declared after it.
struct zelinv_test : ::testing::Test {
    zeltest::temp_node node;
    std::string base = node.dir();

    // All three links lead to one program, which takes its role from the name it is started under.
    // The link names therefore matter: only as ploqe30 does it deliver a keyword file.
    zelinv_test() {
        fs::create_directories(base + "/bin");
        for (const char* name : {"plovbase.exe", "plovgui", "ploqe30"})
            fs::create_symlink(zeltest::bin_path("scanner_standin"), base + "/bin/" + name);
    }
    std::string path(const std::string& name) const { return base + "/" + name; }
    std::string file(const std::string& name) const { return zeltest::read_file(path(name)); }

    // Runs zelinv in the node folder with the environment changed as given
    // (no value: unset); its exit code, or -1 when it did not end normally.
    // file_size_limit: no file of the run grows past it (a write beyond fails).
    int run(const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
            rlim_t file_size_limit = 0) {
        // The child prepares its own folder, limits and environment and then becomes zelinv, so
        // the test process keeps its own settings unchanged.
        pid_t pid = fork();
        if (pid == 0) {
            // The codes 120, 121 and 122 mark a failed setup step and differ from the codes the
            // tests expect of zelinv (0, 2, 3 and 255). _exit skips the exit handlers and stdio
            // buffers copied from the test process.
            if (chdir(base.c_str()) != 0) _exit(120);
            if (file_size_limit != 0) {
                // Both the ignored signal and the size limit survive execv. With the default
                // action the signal would end the program, and run would give -1 instead of the
                // program's own exit code.
                signal(SIGXFSZ, SIG_IGN);   // the write fails with EFBIG instead
                const rlimit limit{file_size_limit, file_size_limit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
            }
            // This is set before the caller's changes are applied, so an entry in env can still
            // replace or unset it.
            setenv("INV_STANDIN_LOG", path("standin.log").c_str(), 1);
            // An entry without a value removes the variable, while an empty string leaves it set
            // but empty; the OSTMBASE cases need both.
            for (const auto& [name, value] : env)
                value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
            std::string program = zeltest::bin_path("zelinv");
            // The pointers refer to the strings in program and args, which outlive the call. execv
            // needs the closing null pointer and does not write to the strings, which is why the
            // const_cast is acceptable.
            std::vector<char*> argv{program.data()};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // execv returns only when it fails, so the next line is reached only if zelinv could
            // not be started.
            execv(program.c_str(), argv.data());
            _exit(121);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // An exit status keeps only its low eight bits, so a program that ends with -1 is seen
        // here as 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The detached base program logs on its own time: wait for its line.
    std::string standin_log_with(const std::string& line) {
        // This polls up to 1000 times with 10 ms pauses, about ten seconds. When the line never
        // comes the log is returned all the same, so the caller's check fails and can print it.
        for (int i = 0; i < 1000 && file("standin.log").find(line) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return file("standin.log");
    }
};

TEST_F(zelinv_test, runs_the_scanners_and_converts_the_keyword_file_they_leave) {
    EXPECT_EQ(run({"-x"}, {{"INV_STANDIN_KEYWORDS", INV_FIXTURES "/all_tables.kw"}}), 0);
    std::string log = standin_log_with("plovbase.exe\n");
    EXPECT_NE(log.find("plovbase.exe\n"), std::string::npos) << log;
    EXPECT_NE(log.find("plovgui|/RSP:response.kpx|/RSLT:swrrsw.out\nploqe30|/B|/NOLOGO|/DBDLL:VQ5W32FI|/DBNAME:" +
                       path("nfoutvq5") + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(file("ZELHWINV"), zeltest::read_file(INV_FIXTURES "/all_tables.ZELHWINV"));
    // The scans' output is appended to the error file; nothing else is there.
    EXPECT_EQ(file("zelhwsw.err"), "plovgui done\nploqe30 done\n");
    // The trace lines are looked up one by one, so neither their order nor other text between them
    // is checked.
    std::string trace = file("zelhwsw.trc");
    for (const std::string& line : {
             "ZELHWINV path is " + path("ZELHWINV") + "\n",
             "Starting " + path("bin/plovbase.exe") + " for SW inventory\n",
             "Calling " + path("bin/plovgui") + " /RSP:response.kpx /RSLT:swrrsw.out for SW inventory\n",
             "Calling " + path("bin/ploqe30") + " /B /NOLOGO /DBDLL:VQ5W32FI /DBNAME:" + path("nfoutvq5") +
                 " for HW discovery\n",
             std::string("Calling read_file() for ZELHWINV generation\n"),
             std::string("Processing Input File nfoutvq5 .....\n"),
         })
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

// The switch counts only in first place and in this exact spelling: {"-x", "more"} makes the trace
// file, {"y", "-x"} does not. The exit code is 255 either way, so the file's presence is what
// tells the cases apart.
TEST_F(zelinv_test, only_a_first_argument_of_exactly_dash_x_makes_the_trace_file) {
    struct {
        std::vector<std::string> args;
        bool trace;
    } cases[] = {
        {{}, false},         {{"-x"}, true},  {{"-x", "more"}, true}, {{"-X"}, false},
        {{"x"}, false},      {{"-xx"}, false}, {{"y", "-x"}, false},
    };
    for (const auto& c : cases) {
        // A trace file left by an earlier case would make a later one without the switch look as
        // if it had written one.
        fs::remove(path("zelhwsw.trc"));
        // Without OSTMBASE the task ends right after the trace file.
        EXPECT_EQ(run(c.args, {{"OSTMBASE", std::nullopt}}), 255);
        EXPECT_EQ(fs::exists(path("zelhwsw.trc")), c.trace) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST_F(zelinv_test, each_failure_gives_its_text_and_exit_code) {
    // A folder that exists but lacks the program gives code 2, while path("nofolder"), which is
    // never created, gives code 3.
    fs::create_directory(path("empty"));
    struct {
        // The text labels failed checks and also selects the case that runs under a size limit, so
        // rewording that case means changing the comparison in the loop too.
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        // A directory cannot be opened for writing, whatever rights the user running the tests
        // has, so this forces the open to fail.
        const char* folder_in_the_way;   // a folder where the program wants a file
        int exit_code;
        std::string errors;
        // Each name is followed by "|". The base program is left out because it logs on its own
        // time and its line may or may not be there yet.
        std::string scans;               // what the stand-ins logged
    } cases[] = {
        {"error file cannot be made", {}, {}, "zelhwsw.err", 255, "", ""},
        {"trace file cannot be made", {"-x"}, {}, "zelhwsw.trc", 255, "Error opening trace file zelhwsw.trc\n", ""},
        {"OSTMBASE not set", {}, {{"OSTMBASE", std::nullopt}}, nullptr, 255, "ERROR missing variable OSTMBASE", ""},
        {"OSTMBASE empty", {}, {{"OSTMBASE", ""}}, nullptr, 255, "ERROR missing variable OSTMBASE", ""},
        {"base program missing", {}, {{"PLOVBASE", path("empty")}}, nullptr, 2,
         "WinExec for PLOVBASE error code = 2\n", ""},
        {"base program folder missing", {}, {{"PLOVBASE", path("nofolder")}}, nullptr, 3,
         "WinExec for PLOVBASE error code = 3\n", ""},
        {"no keyword file", {}, {}, nullptr, 255,
         "plovgui done\nploqe30 done\nError opening input file nfoutvq5: nfoutvq5: cannot be read: No such file or "
         "directory.\nread_file return code = -1\n",
         "plovgui|ploqe30|"},
        {"inventory file cannot be written", {}, {{"INV_STANDIN_KEYWORDS", INV_FIXTURES "/all_tables.kw"}},
         nullptr, 255,
         "plovgui done\nploqe30 done\nError writing output file " + path("ZELHWINV") +
             ".\nread_file return code = -1\n",
         "plovgui|ploqe30|"},
    };
    for (const auto& c : cases) {
        // Every case starts without the files of the one before; a leftover nfoutvq5, for
        // instance, would spoil the case that expects no keyword file.
        for (const char* f : {"zelhwsw.err", "zelhwsw.trc", "standin.log", "nfoutvq5", "ZELHWINV"}) fs::remove(path(f));
        if (c.folder_in_the_way) fs::create_directory(path(c.folder_in_the_way));
        // The keyword file (2783 bytes) fits, the inventory (3475) does not.
        bool write_fails = c.what == std::string("inventory file cannot be written");
        // An earlier inventory is planted so that a run failing before the output stage can be
        // shown to leave it alone.
        std::ofstream(path("ZELHWINV")) << "old inventory";

        // The limit of 3000 lies between the two sizes. The scanners inherit it as well, so the
        // keyword file has to fit for the run to get as far as writing the inventory.
        EXPECT_EQ(run(c.args, c.env, write_fails ? 3000 : 0), c.exit_code) << c.what;
        // Where a folder stands in place of the error file there is no text to compare.
        if (!c.folder_in_the_way || std::string(c.folder_in_the_way) != "zelhwsw.err") {
            EXPECT_EQ(file("zelhwsw.err"), c.errors) << c.what;
        }
        std::string scans;
        std::string log = file("standin.log");
        // The names are tried in a fixed order, so the result shows which scans ran but not their
        // sequence.
        for (const char* name : {"plovgui", "ploqe30"})
            if (log.find(std::string(name) + "|") != std::string::npos) scans += std::string(name) + "|";
        EXPECT_EQ(scans, c.scans) << c.what;
        // Once writing has begun the old content is no longer promised, so the size-limit case is
        // left out here.
        if (!write_fails) {
            EXPECT_EQ(file("ZELHWINV"), "old inventory") << c.what;
        }
        if (c.folder_in_the_way) fs::remove(path(c.folder_in_the_way));
    }
}

}  // namespace

// The files zelinv writes, each with a FIFO, a symbolic link or a second
// name (hard link) planted at its name: refused within seconds, and the file
// outside that the plant points to is left as it was.
TEST_F(zelinv_test, a_fifo_link_or_second_name_at_a_file_it_writes_is_refused_and_nothing_outside_changes) {
    // The target lies in a separate temporary folder, outside the node folder that zelinv runs in.
    zeltest::temp_dir outside;
    const std::string target = outside.dir() + "/target";
    for (const char* name : {"ZELHWINV", "zelhwsw.err", "zelhwsw.trc"}) {
        for (const char* kind : {"fifo", "link", "hard"}) {
            SCOPED_TRACE(std::string(name) + " as " + kind);
            // The previous round's run may have made an ordinary file of this name, and a FIFO or
            // link cannot be created over an existing name.
            fs::remove(path(name));
            std::ofstream(target) << "outside";
            if (std::string(kind) == "fifo") {
                // Opening a FIFO for writing normally blocks until a reader appears, and none does
                // here, so zelinv has to refuse it without waiting.
                ASSERT_EQ(mkfifo(path(name).c_str(), 0660), 0);
            }
            if (std::string(kind) == "link") fs::create_symlink(target, path(name));
            if (std::string(kind) == "hard") fs::create_hard_link(target, path(name));
            // The steady clock is not affected by changes to the system time. The measured span
            // covers the whole run, including any scanners that were started.
            const auto started = std::chrono::steady_clock::now();
            const int code = run({"-x"}, {{"INV_STANDIN_KEYWORDS", INV_FIXTURES "/all_tables.kw"}});
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            EXPECT_NE(code, 0);
            // A plain truncating open would follow the symbolic link, or reach the same file
            // through its second name, and empty the target.
            EXPECT_EQ(zeltest::read_file(target), "outside");
            // In these rounds the error file itself is an ordinary file, so the reason can be read
            // back from it. The text after the colon is left open.
            if (std::string(name) == "ZELHWINV") {
                EXPECT_NE(file("zelhwsw.err").find("Error opening output file " + path(name) + ": "), std::string::npos)
                    << file("zelhwsw.err");
            }
            // Removing the name takes away only the FIFO, the link or the second name; the target
            // stays for the next round.
            fs::remove(path(name));
        }
    }
}
