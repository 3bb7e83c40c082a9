// Every text input of the programs fed what never ends or does not fit: a
// folder, /dev/zero, a line one character over the format's limit and, where
// the format holds a count, a huge count. Each program ends at once with a
// clear message and a non-zero exit, and changes nothing it keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/node_fixture.h"

// A refusal comes at once, not after reading an endless input: a second,
// or a few where the sanitizers' runtime slows every start.
#ifdef ZEL_SANITIZED_PROGRAMS
constexpr auto kPromptly = std::chrono::seconds(5);
#else
constexpr auto kPromptly = std::chrono::seconds(1);
#endif

namespace {

namespace fs = std::filesystem;
using env_list = std::vector<std::pair<std::string, std::string>>;

// The raw wait status and the text of one run. The test checks WIFEXITED first, since WEXITSTATUS
// means nothing for a program killed by a signal.
struct outcome {
    int status = 0;
    std::string output;
};

// Every file under a folder with its size and contents: what a run must leave as it was.
std::string snapshot(const std::string& dir) {
    std::string out;
    // A missing folder gets a text of its own, so a run that creates the folder, even an empty
    // one, shows as a change.
    if (!fs::exists(dir)) return "(none)";
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out += e.path().string();
        // is_regular_file follows links, so a link to /dev/zero adds only its path here. Reading
        // it would never end, and the last case does take a snapshot of a folder holding such a
        // link.
        if (e.is_regular_file()) out += " " + zeltest::read_file(e.path().string());
        out += "\n";
    }
    return out;
}

// Runs a program in `cwd`, standard input from `stdin_path` when given.
outcome run_in(const std::string& cwd, const std::vector<std::string>& argv, const env_list& env = {},
               const std::string& stdin_path = "") {
    // With exec the program replaces the shell, so the wait status is the program's own and death
    // by a signal is not turned into an exit code by sh. Arguments stand in single quotes and so
    // must not contain one.
    std::string command = "cd '" + cwd + "' && exec";
    for (const std::string& a : argv) command += " '" + a + "'";
    // Without a given input the program sees end of file at once rather than waiting on the
    // terminal of whoever runs the tests.
    command += stdin_path.empty() ? " </dev/null" : " <'" + stdin_path + "'";
    outcome o;
    o.status = zeltest::run_program({"/bin/sh", "-c", command}, &o.output, 10000, "", env);
    return o;
}

// One program with one input it reads. `run` and `kept` are called later and many times, and they
// capture the test's locals by reference, so a case must not outlive the test body that built it.
struct reader_case {
    const char* program;
    std::string input;                       // the path the program reads
    std::size_t limit;                       // characters of a line (bytes of a --record)
    std::string line_prefix;                 // what comes before the over-long line
    std::string huge_count;                  // a file with a count that cannot be right; empty: no count
    std::function<outcome()> run;
    std::function<std::string()> kept;       // what the run must not change
    bool names_path = true;                  // the message names the input's path
    // An agent logs what it cannot do and ends as it does for any connection
    // it cannot serve: this message in the node log, its usual exit code 0.
    std::string logged_instead;
};

class bounded_inputs : public ::testing::Test {
protected:
    zeltest::temp_node node;
    zeltest::temp_dir work;
    std::string at(const std::string& name) const { return work.dir() + "/" + name; }
};

// First builds the table of cases, then feeds each case's input every kind of bad content and
// compares what is kept before and after the run. The set-up commands between the push_back calls
// run while the table is built, so all of them are done before the first feed, whereas the lambdas
// run only in the loop.
TEST_F(bounded_inputs, every_reader_refuses_a_folder_an_endless_file_a_long_line_and_a_huge_count) {
    const std::string w = work.dir();
    fs::create_directories(at("cfg"));
    fs::create_directories(at("progman"));
    fs::create_directories(at("fresh"));
    const env_list pg_env{{"ZELCFG", at("cfg")}, {"ZEL_PROGMAN_DIR", at("progman")}};
    const std::string zelswadm = zeltest::bin_path("zelswadm");
    ASSERT_EQ(run_in(w, {zelswadm, "create"}).status, 0);
    const std::string db = node.path("db/connections");
    ASSERT_EQ(run_in(w, {zelswadm, "conn", "PARTNER1", "--rb", "RB.ONE"}).status, 0);
    const std::vector<std::string> tp_args{zeltest::bin_path("zeltpset"), "--name", "T", "--command-line", "/bin/tp",
                                           "--security", "--user", "ann"};
    const env_list tp_env{{"ZEL_REGISTRY", at("registry")}};

    std::vector<reader_case> cases;
    cases.push_back({"zelnode init", at("node.cfg"), 4096, "# a node\n", "",
                     [&] { return run_in(w, {zeltest::bin_path("zelnode"), "init", at("node.cfg")},
                                         {{"OSTMBASE", at("fresh")}}); },
                     [&] { return snapshot(at("fresh")); }});
    // `kept` returns a constant here, so the comparison after the run holds trivially and the case
    // rests on the exit, the time and the message.
    cases.push_back({"zelsnasrv", node.path("cpic/server.addr"), 512, "", "",
                     [&] { return run_in(w, {zeltest::bin_path("zelsnasrv")}); }, [] { return std::string(); }});
    // The count 2000000000 is below 2147483647 and so fits a 32-bit int: it cannot be refused for
    // overflow, only for being out of proportion to the file.
    cases.push_back({"pgcreate", at("cfg/FOLDER.INI"), 1024, "[Common]\n",
                     "[Common]\nGroupName=G\nNumofItem=2000000000\n[Item1]\nProgram=a\n",
                     [&] { return run_in(w, {zeltest::bin_path("pgcreate")}, pg_env); },
                     [&] { return snapshot(at("progman")); }});
    cases.push_back({"pgdelete", at("cfg/FOLDER.INI"), 1024, "[Common]\n",
                     "[Common]\nGroupName=G\nNumofItem=2000000000\n",
                     [&] { return run_in(w, {zeltest::bin_path("pgdelete"), at("cfg")}, pg_env); },
                     [&] { return snapshot(at("progman")); }});
    cases.push_back({"pgcreate315", at("cfg/FOLDER315.INI"), 1024, "[Common]\n",
                     "[Common]\nGroupName=G\nNumofItem=2000000000\n",
                     [&] {
                         env_list env = pg_env;
                         env.emplace_back("WINDIR", "X:\\WINNT");
                         return run_in(w, {zeltest::bin_path("pgcreate315")}, env);
                     },
                     [&] { return snapshot(at("progman")); }});
    cases.push_back({"pgdelete315 D", at("cfg/FOLDER315.INI"), 1024, "[Common]\n", "",
                     [&] { return run_in(w, {zeltest::bin_path("pgdelete315"), "D"}, pg_env); },
                     [&] { return snapshot(at("progman")); }});
    cases.push_back({"osvercheck", at("osversion"), 255, "platform WIN32_NT\n", "",
                     [&] { return run_in(w, {zeltest::bin_path("osvercheck")}, {{"ZEL_OSVERSION", at("osversion")}}); },
                     [] { return std::string(); }});
    cases.push_back({"zelgdput", at("requests"), 8192, "ostm lstg\n", "",
                     [&] { return run_in(w, {zeltest::bin_path("zelgdput"), at("requests")}); },
                     [&] { return snapshot(w + "/progman"); }});
    // The option is added to a copy, because the next case runs the plain tp_args to make the same
    // program read standard input.
    cases.push_back({"zeltpset --password-file", at("passwords"), 32, "", "",
                     [&] {
                         std::vector<std::string> args = tp_args;
                         args.insert(args.end(), {"--password-file", at("passwords")});
                         return run_in(w, args, tp_env);
                     },
                     [&] { return snapshot(at("registry")); }});
    // The shell opens the file and the program gets only a descriptor, so its message cannot be
    // asked to name the path.
    cases.push_back({"zeltpset from standard input", at("stdin"), 32, "", "",
                     [&] { return run_in(w, tp_args, tp_env, at("stdin")); },
                     [&] { return snapshot(at("registry")); }, false});
    // The limit counts the bytes of a whole record. The long feed writes 33713 characters and a
    // newline, 33714 bytes in all.
    cases.push_back({"zelswadm schedule --record", at("record"), 33712, "", "",
                     [&] { return run_in(w, {zelswadm, "schedule", "PARTNER1", "max", "--record", at("record")}); },
                     [&] {
                         // Takes the id and bytes of each queue element as well as the listing, so
                         // a request left in the queue is noticed even if the listing stays the
                         // same.
                         std::string queue;
                         for (const uint16_t id : zeltest::queue_ids(node.dir(), "ZELSHSCH")) {
                             const std::vector<uint8_t> e = zeltest::queue_element(node.dir(), "ZELSHSCH", id);
                             queue += std::to_string(id) + ":" + std::string(e.begin(), e.end()) + "\n";
                         }
                         return queue + run_in(w, {zelswadm, "show"}).output;
                     }});
    // Gives PARTNER1 an entry before any feed runs, so the listing compared for zelsts has
    // something in it to lose.
    ASSERT_EQ(run_in(w, {zelswadm, "schedule", "PARTNER1", "high", "--correl", "R1"}).status, 0);
    const auto entries = [&] {
        const std::string shown = run_in(w, {zelswadm, "show"}).output;
        // If the connection is not listed, find returns npos and substr throws, which fails the
        // test instead of comparing two empty texts.
        return shown.substr(shown.find("connection PARTNER1"));
    };
    // Cases that use db/connections as their input must stay behind those that need PARTNER1
    // there: the loop deletes the input after each feed and does not put the valid file back.
    cases.push_back({"zelsts (db/connections)", db, 255, "OTHER RB.OTHER\n", "",
                     [&] { return run_in(w, {zeltest::bin_path("zelsts")}); }, entries, true, "35351"});
    const std::string lu62_node = at("lu62node");
    std::ofstream(at("lu62.cfg")) << "local RGN=NETA REN=NODEA\n"
                                     "connection NAME=CONN1 RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYM1 "
                                     "PARTNER_LU=NETC.LU1 MODE=MODE1\n";
    ASSERT_EQ(run_in(w, {zeltest::bin_path("zelnode"), "--node", lu62_node, "init", at("lu62.cfg")}).status, 0);
    // The feeds create the input itself but not its parent folder, so this folder has to exist
    // before the loop.
    fs::create_directories(lu62_node + "/cpic");
    // The good first line is for SYM0 while CONN1 asks for SYM1, so a search by name has to go on
    // to the over-long line.
    cases.push_back({"zeltr allocating (cpic/sideinfo)", lu62_node + "/cpic/sideinfo", 512, "SYM0 NETC.LU0 MODE1 SNAD007 /x\n",
                     "",
                     [&] {
                         return run_in(w, {zeltest::bin_path("zelnode"), "start", zeltest::bin_path("zeltr"), "CONN1"},
                                       {{"OSTMBASE", lu62_node}});
                     },
                     [] { return std::string(); }, true, "40568"});
    // The snapshot covers the folder that holds the bad input too, and the listing would show
    // PARTNER2 if the refused command had added it.
    cases.push_back({"zelswadm conn (db/connections)", db, 255, "PARTNER1 RB.ONE\n", "",
                     [&] { return run_in(w, {zelswadm, "conn", "PARTNER2", "--rb", "RB.TWO"}); },
                     [&] { return snapshot(node.path("db")) + run_in(w, {zelswadm, "show"}).output; }});

    for (const reader_case& c : cases) {
        struct feed {
            const char* what;
            std::function<void()> make;
        };
        // The feeds are rebuilt for each case because they refer to `c`. The long line is one
        // character too many: for a limit of 512 it has 513 of them, after any valid prefix.
        std::vector<feed> feeds{
            {"a folder", [&] { fs::create_directories(c.input); }},
            {"/dev/zero", [&] { fs::create_symlink("/dev/zero", c.input); }},
            {"a line one over the limit",
             [&] { std::ofstream(c.input, std::ios::binary) << c.line_prefix << std::string(c.limit + 1, 'x') << "\n"; }},
        };
        if (!c.huge_count.empty())
            feeds.push_back({"a huge count", [&] { std::ofstream(c.input, std::ios::binary) << c.huge_count; }});
        for (const feed& f : feeds) {
            SCOPED_TRACE(std::string(c.program) + " fed " + f.what);
            // Clears the valid file or an earlier feed. create_symlink fails on an existing path,
            // and for a link remove_all deletes the link and not its target.
            fs::remove_all(c.input);
            f.make();
            // Taken after the bad input is in place, since that input can lie inside the watched
            // folder and would otherwise count as a change made by the program.
            const std::string before = c.kept();
            const auto started = std::chrono::steady_clock::now();
            const outcome o = c.run();
            const auto took = std::chrono::steady_clock::now() - started;
            // A failed ASSERT leaves the whole test, so later feeds and cases do not run; the
            // EXPECT checks below let the loop go on.
            ASSERT_TRUE(WIFEXITED(o.status)) << o.output;
            if (c.logged_instead.empty()) {
                EXPECT_NE(WEXITSTATUS(o.status), 0) << o.output;
            } else {
                // The logged cases work on two different nodes, so both logs are searched. The
                // bracket before the number and the space after it keep the same digits elsewhere
                // in a line from matching.
                const std::string log =
                    zeltest::read_file(lu62_node + "/log/node.log") + zeltest::read_file(node.path("log/node.log"));
                EXPECT_NE(log.find("] " + c.logged_instead + " "), std::string::npos) << log;
                // Both logs go after each feed, or the message of an earlier feed would satisfy
                // the check for the next one. Removing a file that does not exist is no error
                // here.
                fs::remove(lu62_node + "/log/node.log");
                fs::remove(node.path("log/node.log"));
            }
            EXPECT_LT(took, kPromptly) << o.output;
            if (c.names_path) {
                EXPECT_NE(o.output.find(c.input), std::string::npos) << o.output;
            }
            // 33712 singles out the --record case, whose limit is not one of line characters.
            // Another case with that same limit would silently skip this check. For zelnode init
            // the text sought is "longer than 4096 characters".
            if (std::string(f.what) == "a line one over the limit" && c.limit != 33712) {
                EXPECT_NE(o.output.find("longer than " + std::to_string(c.limit) + " characters"), std::string::npos)
                    << o.output;
            }
            // Each huge count in the table stands in a NumofItem entry; a case with a count of
            // another name would need its own text here.
            if (std::string(f.what) == "a huge count") {
                EXPECT_NE(o.output.find("NumofItem"), std::string::npos) << o.output;
            }
            // Compared while the bad input is still in place, as it was for `before`; removing it
            // first would itself change some snapshots.
            EXPECT_EQ(c.kept(), before);
            fs::remove_all(c.input);
        }
    }
}

}  // namespace
