// The node administration program, run for real on nodes in temporary
// folders.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
#include "zel_node.h"

namespace {

namespace fs = std::filesystem;
using zeltest::temp_node;

using result = zeltest::zelnode_result;
using zeltest::zelnode;

// Puts the text in node.cfg inside the node folder, the name that the expected "node.cfg:N:"
// messages rely on. Binary mode keeps CR LF line ends as given. A second call for the same node
// overwrites the first file, which is why a test that needs two configurations writes the other
// one itself.
std::string write_config(const temp_node& node, const std::string& text) {
    const std::string path = node.path("node.cfg");
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The file is read afresh on each call, so a value written by a zelnode process that has just
// ended is seen. The offset counts bytes from the start of the file.
uint16_t u16_at(const std::string& file, size_t at) {
    return zeltest::raw{zeltest::read_file(file)}.u16(at);
}

// Anything a creation could leave behind: segments, semaphores, queues,
// token locks, the services file, or a staging folder beside the node.
std::vector<std::string> leftovers(const std::string& node) {
    std::vector<std::string> found;
    std::error_code ec;
    // A folder that is missing sets ec and yields the end iterator, so it counts as empty instead
    // of throwing. The next constructor call resets ec, so one missing folder does not hide what
    // is in the others.
    for (const char* sub : {"shm", "sema", "secq", "token"})
        for (fs::directory_iterator it(fs::path(node) / sub, ec), end; !ec && it != end; it.increment(ec))
            found.push_back(it->path().string());
    if (fs::exists(fs::path(node) / "services", ec)) found.push_back("services");
    const fs::path p(node);
    // For a node folder named "fresh" the prefix is ".fresh.init-". Such a folder would stand
    // beside the node, not in it, so the parent folder is searched.
    const std::string stage_prefix = "." + p.filename().string() + ".init-";
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(stage_prefix, 0) == 0) found.push_back(it->path().string());
    return found;
}

// Several tests depend on these values: the ports appear in the services file, tx=4 sets the size
// of the transaction segment, and show must print the 20 second timeout. Change them together with
// those expectations.
const char GOOD_CONFIG[] =
    "local RGN=NETA REN=NODEA\r\n"   // CR LF lines are read as well
    "services rcv=7001 snd=7002\r\n"
    "pools tx=4 muid=4 cmuq=4   # small\r\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=TCPIP HOST=127.0.0.1 SELECT_TIMEOUT=20\r\n";

TEST(zelnode_config, each_bad_line_is_refused_with_one_message_naming_line_and_field) {
    const std::string good_conn = "connection NAME=C1 RGN=A REN=B TYPE=tcpip HOST=h\n";
    struct bad_case {
        std::string lines;     // after "local ..." on line 1
        std::string at;        // expected "node.cfg:N:"
        std::string mentions;  // the field or keyword named
    } cases[] = {
        {"connection NAME=C1 RGN=TOOLONGNAME REN=B TYPE=tcpip HOST=h\n", "node.cfg:2:",
         "RGN 'TOOLONGNAME' is longer than 8 characters"},
        {"connection NAME=NAME_OF_17_CHARS_ RGN=A REN=B TYPE=tcpip HOST=h\n", "node.cfg:2:", "NAME"},
        {"connection NAME=C1 RGN=A REN=B TYPE=tcpip\n", "node.cfg:2:", "HOST"},
        {"connection NAME=C1 RGN=A REN=B TYPE=tcpip HOST=" + std::string(64, 'h') + "\n", "node.cfg:2:", "HOST"},
        {"connection NAME=C1 RGN=A REN=B TYPE=x25 HOST=h\n", "node.cfg:2:", "TYPE 'x25'"},
        {"connection NAME=C1 RGN=A REN=B TYPE=lu62 HOST=h\n", "node.cfg:2:", "HOST"},
        {"connection NAME=C1 RGN=A REN=B TYPE=lu62 MODE=NINECHARS\n", "node.cfg:2:", "MODE"},
        {"connection NAME=C1 RGN=A REN=B TYPE=lu62 SYMDEST=SYMDEST01\n", "node.cfg:2:", "SYMDEST"},
        {"connection NAME=C1 REN=B TYPE=tcpip HOST=h\n", "node.cfg:2:", "RGN is missing"},
        {"connection NAME=C1 RGN=A REN=B TYPE=tcpip HOST=h COLOUR=red\n", "node.cfg:2:", "COLOUR"},
        {"connection NAME=C1 RGN=A REN=B TYPE=tcpip HOST=h RETRY_LIMIT=70000\n", "node.cfg:2:", "RETRY_LIMIT"},
        {good_conn + "\n# comment\n" + good_conn, "node.cfg:5:", "NAME 'C1' is already used on line 2"},
        {"frobnicate x=1\n", "node.cfg:2:", "frobnicate"},
        {"pools tx=12x\n", "node.cfg:2:", "TX '12x' is not a number"},
        {"pools muid=0\n", "node.cfg:2:", "MUID 0 is out of range"},
        {"select_timeout soon\n", "node.cfg:2:", "seconds"},
        {"services rcv=65536\n", "node.cfg:2:", "RCV"},
        {"local RGN=C REN=D\n", "node.cfg:2:", "given twice"},
    };
    for (const bad_case& c : cases) {
        // Each case gets a new node, so a file left by one case can neither be blamed on another
        // nor make its init fail.
        temp_node node;
        const std::string cfg = write_config(node, "local RGN=NETA REN=NODEA\n" + c.lines);
        const result r = zelnode({"--node", node.dir(), "init", cfg});
        EXPECT_EQ(r.code, 2) << c.lines << r.out;
        EXPECT_NE(r.out.find(c.at), std::string::npos) << c.lines << r.out;
        EXPECT_NE(r.out.find(c.mentions), std::string::npos) << c.lines << r.out;
        // Exactly one line end means one message: the first error must not bring further ones
        // after it.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(leftovers(node.dir()), std::vector<std::string>{}) << c.lines;
    }
}

TEST(zelnode_config, a_file_without_local_names_or_that_cannot_be_read_is_refused) {
    temp_node node;
    // The connection line is valid, so the missing local line is the only thing to refuse.
    const std::string cfg = write_config(node, "connection NAME=C1 RGN=A REN=B TYPE=tcpip HOST=h\n");
    result r = zelnode({"--node", node.dir(), "init", cfg});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("local"), std::string::npos) << r.out;
    r = zelnode({"--node", node.dir(), "init", node.path("missing.cfg")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("missing.cfg"), std::string::npos) << r.out;
    EXPECT_EQ(leftovers(node.dir()), std::vector<std::string>{});
}

// An endless line (a device, a file without line ends) is refused once it
// passes the limit, not read whole first: run under a memory limit that
// reading it whole would break (not in the sanitizer build, whose
// shadow memory alone passes any such limit).
TEST(zelnode_config, an_endless_or_overlong_line_is_refused_at_the_limit) {
#ifdef ZEL_SANITIZED_PROGRAMS
    const std::string limit = "";
#else
    // The shell counts this limit in units of 1024 bytes: 262144 of them are 256 MiB of address
    // space.
    const std::string limit = "ulimit -v 262144; ";
#endif
    temp_node node;
    // The 5000 characters have no line end but do come to an end, so this covers a finite line
    // over the limit of 4096, while /dev/zero covers one that never ends.
    const std::string overlong = write_config(node, "local RGN=NETA REN=NODEA\n" + std::string(5000, 'x'));
    for (const std::string& cfg : {std::string("/dev/zero"), overlong}) {
        std::string out;
        // The arguments after the script become $0, $1 and $2, so the paths need no quoting of
        // their own. The limit survives exec, and because exec replaces the shell, the status is
        // that of zelnode itself.
        const int status = zeltest::run_program(
            {"/bin/sh", "-c", limit + "exec \"$0\" --node \"$1\" init \"$2\"", zeltest::bin_path("zelnode"),
             node.dir(), cfg},
            &out);
        // A program killed by a signal does not pass: it has to end by itself with 2.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << cfg << ": " << out;
        EXPECT_NE(out.find("line is longer than 4096 characters"), std::string::npos) << cfg << ": " << out;
    }
    EXPECT_EQ(leftovers(node.dir()), std::vector<std::string>{});
}

TEST(zelnode_init, creates_a_node_folder_that_did_not_exist_and_leaves_nothing_beside_it) {
    temp_node base;
    const std::string cfg = write_config(base, GOOD_CONFIG);
    // The node is a folder below the temporary one and does not exist yet. The configuration lies
    // in the parent, where a staging folder would also appear, so both can be checked without
    // touching the new node.
    const std::string node = base.path("fresh");
    const result r = zelnode({"--node", node, "init", cfg});
    ASSERT_EQ(r.code, 0) << r.out;
    for (const char* f : {"shm/MOXNGCTL", "shm/MOXTCTXS", "shm/MOXTCMUS", "shm/MOXTCCQS", "shm/MOXTCMLO",
                          "sema/MOXNGSSS", "sema/MOXNGSND", "sema/MOXNGRCV", "sema/MOXNGFRS", "records.db", "log",
                          "token"})
        EXPECT_TRUE(fs::exists(node + "/" + f)) << f;
    for (const char* q : {"ZELTCMUI", "ZELNGSEQ", "ZELNGRTQ", "ZELTCHLD"})
        EXPECT_NO_THROW(zeltest::queue_ids(node, q)) << q;
    // The whole text is compared: one line for each service, with a tab before the port from the
    // configuration.
    EXPECT_EQ(zeltest::read_file(node + "/services"), "Ostrel-rcv\t7001/tcp\nOstrel-snd\t7002/tcp\n");
    for (const auto& e : fs::directory_iterator(base.dir()))
        EXPECT_EQ(e.path().filename().string().find(".fresh.init-"), std::string::npos) << e.path();
}

TEST(zelnode_init, refuses_a_node_that_has_state_and_leaves_it_unchanged) {
    temp_node node;
    const std::string cfg = write_config(node, GOOD_CONFIG);
    ASSERT_EQ(zelnode({"init", cfg}).code, 0);   // OSTMBASE names the node
    ASSERT_EQ(zelnode({"exit-flag", "1"}).code, 0);
    // Taken after exit-flag has written to the segment, so the comparison below covers state
    // changed since the creation as well as what init wrote.
    const std::string before = zeltest::read_file(node.path("shm/MOXNGCTL"));

    const std::string other = node.path("other.cfg");
    // Names and pool size both differ from the first configuration, so writing either segment
    // again would show.
    std::ofstream(other) << "local RGN=OTHER REN=OTHER\npools tx=9\n";
    const result r = zelnode({"init", other});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("already has state"), std::string::npos) << r.out;
    EXPECT_EQ(zeltest::read_file(node.path("shm/MOXNGCTL")), before);
    // With tx=4 the entries take 4 * 48 = 192 bytes, so the segment is 179404 bytes plus the
    // trailer. Had the second init applied tx=9, they would take 432.
    EXPECT_EQ(zeltest::read_file(node.path("shm/MOXTCTXS")).size(), 179212u + 4 * 48 + zelco::SEGMENT_TRAILER_SIZE);
}

TEST(zelnode_show, prints_names_flags_pools_and_each_connection) {
    temp_node node;
    ASSERT_EQ(zelnode({"init", write_config(node, GOOD_CONFIG)}).code, 0);
    const result r = zelnode({"show"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Pieces of the output in no checked order. The connection is listed with index 0, and the
    // registry and token values are those of a node on which no task has run yet.
    for (const char* s : {"RGN NETA REN NODEA", "shutdown 0", "ready 1", "0 PARTNER1", "RGN NETB REN NODEB",
                          "host 127.0.0.1, select timeout 20 s", "registry send: flags 0x1 (never reset), next MU_ID 1",
                          "registry receive: flags 0x1", "token slots claimed: 0"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

TEST(zelnode_flags, exit_flag_and_shutdown_write_their_words_of_the_control_segment) {
    temp_node node;
    ASSERT_EQ(zelnode({"init", write_config(node, GOOD_CONFIG)}).code, 0);
    // The offsets used below are byte positions in this segment: 52 is the exit flag, 56 the ready
    // word and 58 the shutdown word. A change to the segment's layout has to be followed here.
    const std::string ctl = node.path("shm/MOXNGCTL");

    EXPECT_EQ(zelnode({"exit-flag", "2"}).code, 0);
    EXPECT_EQ(u16_at(ctl, 52), 2);
    // The flag is 2 at this point, so the check that follows shows that a refused value leaves the
    // earlier one in place.
    EXPECT_EQ(zelnode({"exit-flag", "3"}).code, 2);   // not a TC_EXIT_FLAG value
    EXPECT_EQ(u16_at(ctl, 52), 2);
    EXPECT_EQ(zelnode({"exit-flag", "0"}).code, 0);
    EXPECT_EQ(u16_at(ctl, 52), 0);

    EXPECT_EQ(zelnode({"shutdown", "set"}).code, 0);
    EXPECT_EQ(u16_at(ctl, 58), 1);
    EXPECT_EQ(zelnode({"shutdown", "clear"}).code, 0);
    EXPECT_EQ(u16_at(ctl, 58), 0);
    EXPECT_NE(u16_at(ctl, 56), 0);   // ready untouched
}

TEST(zelnode_flags, two_nodes_side_by_side_do_not_see_each_other) {
    temp_node a;
    temp_node b;   // OSTMBASE now names b: a is reached only through --node
    ASSERT_EQ(zelnode({"--node", a.dir(), "init", write_config(a, GOOD_CONFIG)}).code, 0);
    ASSERT_EQ(zelnode({"init", write_config(b, GOOD_CONFIG)}).code, 0);

    // OSTMBASE names b while --node names a, so this also shows that the option wins over the
    // environment.
    ASSERT_EQ(zelnode({"--node", a.dir(), "shutdown", "set"}).code, 0);
    EXPECT_EQ(u16_at(a.path("shm/MOXNGCTL"), 58), 1);
    EXPECT_EQ(u16_at(b.path("shm/MOXNGCTL"), 58), 0);
    const result show_b = zelnode({"show"});
    EXPECT_NE(show_b.out.find("shutdown 0"), std::string::npos) << show_b.out;
}

TEST(zelnode_usage, a_missing_node_or_command_is_refused_clearly) {
    temp_node node;   // folders only, no state
    result r = zelnode({"show"});
    // The exit codes tell two kinds of failure apart: 1 when the node is missing or has no state,
    // 2 when the command line itself is wrong.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("MOXNGCTL"), std::string::npos) << r.out;
    r = zelnode({"--node", node.path("nowhere"), "shutdown", "set"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("does not exist"), std::string::npos) << r.out;
    EXPECT_EQ(zelnode({"launch"}).code, 2);
    EXPECT_EQ(zelnode({"show", "extra"}).code, 2);
    EXPECT_EQ(zelnode({}).code, 2);

    // Copied into a string because the pointer from getenv need not stay valid once unsetenv has
    // run. The variable is put back right after the one call that must do without it.
    const std::string saved = std::getenv("OSTMBASE");
    unsetenv("OSTMBASE");
    r = zelnode({"show"});
    setenv("OSTMBASE", saved.c_str(), 1);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("OSTMBASE"), std::string::npos) << r.out;
}

// The commands of the usage text, each with the line that describes it.
std::vector<std::pair<std::string, std::string>> listed_commands(const std::string& usage) {
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<std::string> lines;
    std::istringstream in(usage);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // If there is no "commands:" line, i stops at the end, the step past the heading goes beyond
    // it and the result is empty, which the comparison of names in the caller then reports.
    size_t i = 0;
    while (i < lines.size() && lines[i] != "commands:") ++i;
    // Up to the blank line that ends the list; a line that starts with more
    // than two blanks continues the one before it.
    for (++i; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string& l = lines[i];
        // Searching backwards from position 0 can only match there, so this tests whether the line
        // starts with three blanks.
        if (l.rfind("   ", 0) == 0) continue;
        // The description follows the syntax after a gap, or on the next line.
        const size_t gap = l.find("  ", 2);
        // The search for the gap starts at column 2, behind the indent. In "  show  Print the
        // node" the gap is at 6 and the description starts at 8. Without a gap the next line is
        // taken, or nothing if there is none.
        std::string what = gap != std::string::npos ? l.substr(l.find_first_not_of(' ', gap))
                                                    : i + 1 < lines.size() ? lines[i + 1] : "";
        // If only blanks are left, the search returns npos and erase empties the string, so a
        // command without a description has no words to count.
        what.erase(0, what.find_first_not_of(' '));
        // The name runs from column 2 to the next blank. In the example above that blank is at 6,
        // so 6 - 2 = 4 characters give "show". If the line has no further blank, the count is
        // larger than the rest and substr stops at the end.
        found.emplace_back(l.substr(2, l.find(' ', 2) - 2), what);
    }
    return found;
}

TEST(zelnode_usage, help_lists_every_command_on_standard_output_and_no_command_fails_on_standard_error) {
    temp_node node;
    const std::string node_dir = node.dir();
    struct usage_case {
        std::vector<std::string> args;
        int code;
        bool on_stdout;        // the usage text: on stdout (asked for) or stderr (a mistake)
        std::string says;      // on stderr before the usage text
    } cases[] = {
        {{"--help"}, 0, true, ""},
        {{"-h"}, 0, true, ""},
        {{"help"}, 0, true, ""},
        {{"--node", node_dir, "--help"}, 0, true, ""},
        {{}, 2, false, ""},
    };
    for (const usage_case& c : cases) {
        const std::string label = c.args.empty() ? "(no arguments)" : c.args.back();
        const zeltest::zelnode_streams r = zeltest::zelnode_apart(node, c.args);
        EXPECT_EQ(r.code, c.code) << label;
        const std::string& usage = c.on_stdout ? r.out : r.err;
        // The stream that does not carry the usage text must be empty, so the text can neither be
        // split over both nor printed twice.
        EXPECT_EQ(c.on_stdout ? r.err : r.out, "") << label;
        EXPECT_EQ(usage.find(c.says), 0u) << label << "\n" << usage;
        EXPECT_NE(usage.find("usage: zelnode [--node DIR] COMMAND"), std::string::npos) << label << "\n" << usage;

        // Every command, each with a line of its own that says what it does.
        const auto listed = listed_commands(usage);
        std::vector<std::string> names;
        for (const auto& [name, what] : listed) {
            names.push_back(name);
            // Three blanks mean about four words, enough to tell a description from a bare name or
            // an empty line.
            EXPECT_GE(std::count(what.begin(), what.end(), ' '), 3) << name << ": '" << what << "'";
        }
        // The comparison covers order as well as content, so a command that is added, removed or
        // moved in the usage text needs the same change here.
        EXPECT_EQ(names, (std::vector<std::string>{"init", "show", "check", "exit-flag", "shutdown", "queue", "tokens",
                                                   "listen", "start", "routing", "recover", "release"}))
            << usage;
    }
    // Each command listed is one the program knows.
    for (const auto& [name, what] : listed_commands(zelnode({"--help"}).out)) {
        // Run without arguments on a node that has no state, many of these commands fail. That is
        // accepted: the exit code is left unchecked, and only the answer that the name is unknown
        // counts as an error.
        const result r = zelnode({name});
        EXPECT_EQ(r.out.find("unknown command"), std::string::npos) << name << ": " << r.out;
    }
}

// A command line wrong in one point is answered with that point and the one
// usage line it concerns, not with the whole usage text.
TEST(zelnode_usage, a_wrong_command_line_names_what_was_wrong) {
    temp_node node;
    // The pieces follow the parts of an answer: the point that is wrong, with the number of
    // arguments given, and then the usage of that command alone. For queue this includes its
    // options.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> says;   // on standard error
    } cases[] = {
        {{"--hlep"}, {"zelnode: unknown command '--hlep' (the commands: init, show, check,", "release)"}},
        {{"launch"}, {"zelnode: unknown command 'launch'"}},
        {{"start", "zeltcps"},
         {"zelnode: start: too few arguments (1 given)", "usage: zelnode [--node DIR] start PROGRAM CONNECTION"}},
        {{"show", "extra"}, {"zelnode: show: too many arguments (1 given)", "usage: zelnode [--node DIR] show\n"}},
        {{"queue"}, {"zelnode: queue: too few arguments (none given)", "queue CONN [OPTIONS]", "--priority HEX"}},
        {{"--node"}, {"zelnode: --node needs a folder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const zeltest::zelnode_streams r = zeltest::zelnode_apart(node, c.args);
        EXPECT_EQ(r.code, 2);
        // Standard output stays empty on a mistake, so a script that captures it never takes an
        // error message for a result.
        EXPECT_EQ(r.out, "");
        for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
        EXPECT_EQ(r.err.find("commands:\n"), std::string::npos) << r.err;   // not the whole usage
    }
}

}  // namespace
