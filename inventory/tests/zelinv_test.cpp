// zelinv run for real: stand-in scanners in the node's bin folder, the
// program started in the node folder, its files and exit code read back.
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

struct zelinv_test : ::testing::Test {
    zeltest::temp_node node;
    std::string base = node.dir();

    zelinv_test() {
        fs::create_directories(base + "/bin");
        for (const char* name : {"plovbase.exe", "plovgui", "ploqe30"})
            fs::create_symlink(zeltest::bin_path("scanner_standin"), base + "/bin/" + name);
    }
    std::string path(const std::string& name) const { return base + "/" + name; }
    std::string file(const std::string& name) const { return zeltest::read_file(path(name)); }

    // Runs zelinv in the node folder with the environment changed as given
    // (no value: unset); its exit code, or -1 when it did not end normally.
    int run(const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(base.c_str()) != 0) _exit(120);
            setenv("INV_STANDIN_LOG", path("standin.log").c_str(), 1);
            for (const auto& [name, value] : env)
                value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
            std::string program = zeltest::bin_path("zelinv");
            std::vector<char*> argv{program.data()};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(121);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The detached base program logs on its own time: wait for its line.
    std::string standin_log_with(const std::string& line) {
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

TEST_F(zelinv_test, only_a_first_argument_of_exactly_dash_x_makes_the_trace_file) {
    struct {
        std::vector<std::string> args;
        bool trace;
    } cases[] = {
        {{}, false},         {{"-x"}, true},  {{"-x", "more"}, true}, {{"-X"}, false},
        {{"x"}, false},      {{"-xx"}, false}, {{"y", "-x"}, false},
    };
    for (const auto& c : cases) {
        fs::remove(path("zelhwsw.trc"));
        // Without OSTMBASE the task ends right after the trace file.
        EXPECT_EQ(run(c.args, {{"OSTMBASE", std::nullopt}}), 255);
        EXPECT_EQ(fs::exists(path("zelhwsw.trc")), c.trace) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST_F(zelinv_test, each_failure_gives_its_text_and_exit_code) {
    fs::create_directory(path("empty"));
    struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        const char* folder_in_the_way;   // a folder where the program wants a file
        int exit_code;
        std::string errors;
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
         "plovgui done\nploqe30 done\nError opening input file nfoutvq5.\nread_file return code = -1\n",
         "plovgui|ploqe30|"},
        {"inventory file cannot be written", {}, {{"INV_STANDIN_KEYWORDS", INV_FIXTURES "/all_tables.kw"}},
         nullptr, 255,
         "plovgui done\nploqe30 done\nError writing output file " + path("ZELHWINV") +
             ".\nread_file return code = -1\n",
         "plovgui|ploqe30|"},
    };
    for (const auto& c : cases) {
        for (const char* f : {"zelhwsw.err", "zelhwsw.trc", "standin.log", "nfoutvq5", "ZELHWINV"}) fs::remove(path(f));
        if (c.folder_in_the_way) fs::create_directory(path(c.folder_in_the_way));
        bool write_fails = c.what == std::string("inventory file cannot be written");
        if (write_fails)
            fs::create_symlink("/dev/full", path("ZELHWINV"));
        else
            std::ofstream(path("ZELHWINV")) << "old inventory";

        EXPECT_EQ(run(c.args, c.env), c.exit_code) << c.what;
        if (!c.folder_in_the_way || std::string(c.folder_in_the_way) != "zelhwsw.err") {
            EXPECT_EQ(file("zelhwsw.err"), c.errors) << c.what;
        }
        std::string scans;
        std::string log = file("standin.log");
        for (const char* name : {"plovgui", "ploqe30"})
            if (log.find(std::string(name) + "|") != std::string::npos) scans += std::string(name) + "|";
        EXPECT_EQ(scans, c.scans) << c.what;
        if (!write_fails) {
            EXPECT_EQ(file("ZELHWINV"), "old inventory") << c.what;
        }
        if (c.folder_in_the_way) fs::remove(path(c.folder_in_the_way));
    }
}

}  // namespace
