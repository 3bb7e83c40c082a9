// zelgdput run as a program in a folder of its own, with a stand-in ostm
// first in PATH that logs its arguments and prints fixture listings.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;
using lines = std::vector<std::string>;

const char* const kListings[] = {"zelgdput.lsb", "zelgdput.ltg", "zelgdput.ltc"};

// Puts `last` on line `count`, behind count - 1 filler lines. With 14 the reference value lands on
// the line zelgdput reads; with 13 the listing ends one line early and counts as an empty file.
std::string numbered(int count, const std::string& last) {
    std::string out;
    for (int i = 1; i < count; ++i) out += "Field " + std::to_string(i) + ": x\n";
    return out + last;
}

class zelgdput_run : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ + "/bin");
        fs::create_directories(root_ + "/fixtures");
        fs::create_directories(root_ + "/work");
        fs::create_symlink(zeltest::bin_path("ostm_standin"), root_ + "/bin/ostm");
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
        setenv("OSTM_STANDIN_LOG", (root_ + "/ostm.log").c_str(), 1);
        setenv("OSTM_STANDIN_DIR", (root_ + "/fixtures").c_str(), 1);
        old_cwd_ = fs::current_path();
        fs::current_path(root_ + "/work");
        default_fixtures();
        write("null", "keep me\n");   // a file that no run may touch
    }
    // The local target LOCAL with the reference value REF1.
    void default_fixtures() {
        fixture("lsbs.out", "Local listing\r\nLocal name:   LOCAL \r\n");
        fixture("lstg LOCAL -l.out", numbered(14, "Reference value:  REF1 \t\r\n"));
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        setenv("PATH", old_path_.c_str(), 1);
    }

    void fixture(const std::string& name, const std::string& text) { write(root_ + "/fixtures/" + name, text); }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    struct result {
        int code;
        std::string out;
        lines ostm;   // the stand-in's calls, arguments joined by "|"
    };

    // Runs zelgdput once. The old log is removed first, so `ostm` holds this run's calls only and
    // stays empty when there were none. Whatever the exit path, the three listings must be gone
    // and the file null unchanged.
    result run(const lines& args) {
        fs::remove(root_ + "/ostm.log");
        lines argv{zeltest::bin_path("zelgdput")};
        argv.insert(argv.end(), args.begin(), args.end());
        result r;
        const int status = zeltest::run_program(argv, &r.out);
        // An exit status is one byte, so the program's -1, -3 and -4 arrive as 255, 253 and 252;
        // the -1 set here means that it did not exit normally.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream log(root_ + "/ostm.log");
        for (std::string l; std::getline(log, l);) r.ostm.push_back(l);
        for (const char* listing : kListings) EXPECT_FALSE(fs::exists(listing)) << listing << " left behind";
        EXPECT_EQ(zeltest::read_file("null"), "keep me\n");
        return r;
    }

    result run_requests(const std::string& text) {
        write("requests", text);
        return run({"requests"});
    }

    // Must stay declared before root_, which is initialised from it.
    zeltest::temp_dir tmp_;
    const std::string root_ = tmp_.dir();
    std::string old_path_;
    fs::path old_cwd_;
};

// The calls made before any request runs: the first listing yields the name LOCAL, which the
// second call then passes on.
const lines kLocalCalls = {"lsbs", "lstg|LOCAL|-l"};

lines with_local(const lines& calls) {
    lines out = kLocalCalls;
    out.insert(out.end(), calls.begin(), calls.end());
    return out;
}

// The log shows which requests ran: a check followed by its own command means absent, a check
// alone means skipped. Quoted LOCAL is still looked up, without its quotes, but not registered.
// The failed check of BAD skips that request without ending the run, and "addtg" without a name is
// checked by a bare lstg.
TEST_F(zelgdput_run, request_lines) {
    fixture("lstg OLDT.out", "Targets\nOLDT: here\nmore\n");           // three lines: present
    fixture("ls OBJ1.out", "Objects\nnone\n");                         // two lines: absent
    fixture("ls OBJ2.out", "Objects\nOBJ2\nmore\n");
    fixture("lstg BAD.rc", "1");                                       // the check itself fails
    const auto r = run_requests(
        "ostm addtg NEWT -d first\n"
        "ostm addtg OLDT -d present\n"
        "ostm addtg \"LOCAL\" -d local\n"
        "ostm addtg BAD -d unchecked\n"
        "ostm cat OBJ1\n"
        "ostm cat OBJ2\n"
        "ostm lsbs other words\n"
        "\n"
        "ostm addtg\n"
        "echo ran > shell.txt\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.ostm, with_local({"lstg|NEWT", "addtg|NEWT|-d|first", "lstg|OLDT", "lstg|LOCAL", "lstg|BAD",
                                  "ls|OBJ1", "cat|OBJ1", "ls|OBJ2", "lsbs|other|words", "lstg", "addtg"}));
    EXPECT_EQ(zeltest::read_file("shell.txt"), "ran\n");   // other lines go to the shell as they stand
}

TEST_F(zelgdput_run, reference_option) {
    struct row {
        const char* line;
        const char* ran;
    };
    const row rows[] = {
        {"ostm addtg T -n REF1 -d x", "addtg|T|-d|x"},
        {"ostm addtg T -n REF2 -d x", "addtg|T|-n|REF2|-d|x"},
        {"ostm addtg T -n REF1", "addtg|T"},
        {"ostm addtg T -n  REF1\t-d x", "addtg|T|-d|x"},
        {"ostm addtg my-name -n REF1", "addtg|my-name"},                  // "-n" only as a whole word
        {"ostm addtg T -nREF1 x", "addtg|T|-nREF1|x"},
        {"ostm addtg T -n REF1X", "addtg|T|-n|REF1X"},
        {"ostm addtg T -d \"a  b\" -n REF1 -e 'c  d'", "addtg|T|-d|a  b|-e|c  d"},   // other bytes kept
        {"ostm cat T -n REF1", "cat|T|-n|REF1"},
    };
    // No fixture lists these names, so every request runs and its call is the last one logged,
    // behind the local calls and the existence check.
    for (const auto& r : rows) {
        const auto res = run_requests(std::string(r.line) + "\n");
        EXPECT_EQ(res.code, 0) << r.line;
        ASSERT_FALSE(res.ostm.empty()) << r.line;
        EXPECT_EQ(res.ostm.back(), r.ran) << r.line;
    }
}

TEST_F(zelgdput_run, exit_paths) {
    const std::string usage_tail = "   Syntax for zelgdput is: zelgdput file_name.\n \n";
    struct row {
        const char* name;
        lines args;
        const char* requests;                   // nullptr: no request file
        std::vector<std::pair<std::string, std::string>> fixtures;
        std::string out;
        int code;
        lines ostm;
    };
    // The expected calls show how far a run got: a missing request file is reported before ostm is
    // called, an empty one only after both local calls. A failing request ends the run with its
    // own code, so "ostm two" is not reached after "exit 7".
    const row rows[] = {
        {"no argument", {}, "x\n", {}, " \n   Not enough parameters supplied.\n" + usage_tail, 255, {}},
        {"two arguments", {"requests", "more"}, "x\n", {}, " \n   Too many parameters supplied.\n" + usage_tail, 255, {}},
        {"no request file", {"nofile"}, nullptr, {}, "  \n   Error opening the file nofile\n  \n", 253, {}},
        {"empty request file", {"requests"}, "", {}, "  \n    Empty file requests.\n  \n", 252, kLocalCalls},
        {"local listing fails", {"requests"}, "x\n", {{"lsbs.rc", "2"}}, " \n   Error catalog read. Rc=2\n \n", 2, {"lsbs"}},
        {"no ostm in PATH", {"requests"}, "x\n", {{"no-ostm", ""}},
         " \n   The program ostm cannot be run: it is in no folder of PATH.\n"
         " \n   Error catalog read. Rc=127\n \n",
         127, {}},
        {"short local listing", {"requests"}, "x\n", {{"lsbs.out", "one line\n"}},
         "  \n    Empty file zelgdput.lsb.\n  \n", 252, {"lsbs"}},
        {"long listing fails", {"requests"}, "x\n", {{"lstg LOCAL -l.rc", "5"}}, "", 5, kLocalCalls},
        {"long listing of 13 lines", {"requests"}, "x\n", {{"lstg LOCAL -l.out", numbered(13, "Last: y\n")}},
         "  \n    Empty file zelgdput.ltg.\n  \n", 252, kLocalCalls},
        {"a request fails", {"requests"}, "ostm one\nexit 7\nostm two\n", {}, "", 7, with_local({"one"})},
        {"all run", {"requests"}, "ostm one\nostm two\n", {}, "", 0, with_local({"one", "two"})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove("requests");
        if (r.requests) write("requests", r.requests);
        for (const auto& [name, text] : r.fixtures) fixture(name, text);
        // Without the stand-in nothing named ostm is in PATH.
        const bool no_ostm = !r.fixtures.empty() && r.fixtures[0].first == "no-ostm";
        // Replaces PATH completely, since a real ostm further along it would be found otherwise.
        if (no_ostm) setenv("PATH", "/nonexistent", 1);
        const auto res = run(r.args);
        if (no_ostm) setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.code, r.code);
        EXPECT_EQ(res.ostm, r.ostm);
        // A leftover ".rc" file would make the following rows fail too. Rows may also have
        // overwritten a default listing, hence the defaults are written again after the removal.
        for (const auto& f : r.fixtures) fs::remove(root_ + "/fixtures/" + f.first);
        default_fixtures();
    }
}

TEST_F(zelgdput_run, line_ends_and_long_lines) {
    const std::string long_word(700, 'w');
    const std::string lf = "ostm addtg T1 -n REF1 -d one\nostm " + long_word + "\nostm last";
    std::string crlf;
    // Turns each line feed into carriage return and line feed. Both texts must give the same
    // calls; a carriage return left on a line would reach ostm as part of its last argument.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const lines want = with_local({"lstg|T1", "addtg|T1|-d|one", long_word, "last"});
    for (const auto& text : {lf, crlf}) {
        const auto r = run_requests(text);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.ostm, want);   // the long line whole, the last line without its line end too
    }
    // A single line without a line end still counts as a request, not as an empty file.
    const auto only = run_requests("ostm only");
    EXPECT_EQ(only.ostm, with_local({"only"}));
}

}  // namespace
