// A program that refuses a file it needs names the file and the system's
// reason (or what is wrong with it), beside the product's own message or
// code: a person can act on what it says.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

// One row of the table: what to plant, what to run, and what the program must say and return. Rows
// are filled in by position, so a new field belongs at the end or in every row.
struct refusal {
    const char* what;
    // The first word also decides whether the row gets a node made by init: it is compared with
    // the full path of zelnode.
    std::vector<std::string> argv;                              // "$W" is the work folder; run there
    // Names and texts are used as they stand, with no "$W" replaced in them. The text beside a
    // folder's name is ignored.
    std::vector<std::pair<std::string, std::string>> files;     // written in the work folder first ("/" ends a folder)
    // These are added to the test's own environment. An empty value sets the variable to an empty
    // string; it does not remove it.
    std::vector<std::pair<std::string, std::string>> env;       // "$W" replaced
    // Looked for anywhere in standard output and standard error taken together, so a row may quote
    // just a part. A text that ends in a newline also pins where the message stops.
    std::string said;                                           // in the output; "$W" replaced
    // Compared with WEXITSTATUS, so it lies in 0 to 255. A refusal need not be a failure: the
    // zelsts row expects 0.
    int code;                                                   // the exit code
};

// Puts the work folder in place of each "$W": "$W/facts" with /tmp/zeltest.ab12CD becomes
// /tmp/zeltest.ab12CD/facts. The search starts again from the front after each replacement, so
// `work` must not itself contain "$W", or the loop would not end.
std::string with_work(std::string text, const std::string& work) {
    for (size_t at; (at = text.find("$W")) != std::string::npos;) text.replace(at, 2, work);
    return text;
}

// A failed EXPECT lets the remaining rows run, while a failed ASSERT ends the whole test at that
// row.
TEST(refusals, each_names_the_file_and_the_reason) {
    // 5 + 150 = 155 characters, more than the 108 bytes Linux has for a socket's path, yet short
    // enough to be an ordinary file name. The refusal must therefore come from the listening step.
    const std::string long_socket = "/tmp/" + std::string(150, 's');
    const refusal rows[] = {
        {"osvercheck: a version-facts line it cannot use",
         {zeltest::bin_path("osvercheck")},
         {{"facts", "platform WIN32_NT\nmajor nine\n"}},
         {{"ZEL_OSVERSION", "$W/facts"}},
         "ZEL_OSVERSION: $W/facts:2: cannot use \"major nine\"",
         255},
        {"osvercheck: RETOSVER cannot be written",
         {zeltest::bin_path("osvercheck")},
         {{"facts", "platform WIN32_NT\nmajor 4\nminor 0\nextended no\n"}, {"RETOSVER/", ""}},
         {{"ZEL_OSVERSION", "$W/facts"}},
         "Versione n: 11\nosvercheck: the version is not written: Is a directory: $W/RETOSVER",
         11},
        {"the registry stand-in: a store that is not one",
         {zeltest::bin_path("zelreg"), "dump"},
         {{"registry", "not a registry at all"}},
         {{"ZEL_REGISTRY", "$W/registry"}},
         "registry: is not a registry store (damaged or another file): $W/registry",
         1},
        {"the registry stand-in: a folder in the store's place",
         {zeltest::bin_path("zelreg"), "dump"},
         {{"registry/", ""}},
         {{"ZEL_REGISTRY", "$W/registry"}},
         "registry: is a folder, not a regular file: $W/registry",
         1},
        {"zelnode listen: the node's services file is a folder",
         {zeltest::bin_path("zelnode"), "--node", "$W/node", "listen", "--once", "zeltcps"},
         {{"node/services/", ""}},
         {},
         "zelnode: TCP service Ostrel-snd not found: is a folder, not a regular file: $W/node/services",
         1},
        {"zelnode listen: the node's services file has no line for it",
         {zeltest::bin_path("zelnode"), "--node", "$W/node", "listen", "--once", "zeltcps"},
         {{"node/services", "\x01\x02 garbage\nOstrel-rcv nonsense\n"}},
         {},
         "zelnode: TCP service Ostrel-snd not found: no line names it as name port/tcp: $W/node/services",
         1},
        {"zelsnasrv: an address it cannot listen at",
         {zeltest::bin_path("zelsnasrv")},
         {{"node/cpic/server.addr", long_socket + "\n"}},
         {{"OSTMBASE", "$W/node"}},
         "zelsnasrv: cannot listen at " + long_socket + " (named in $W/node/cpic/server.addr): File name too long",
         1},
        // A node named by nothing: the variable that names it is named.
        {"zeltr: OSTMBASE unset", {zeltest::bin_path("zeltr"), "AZ09", "1"}, {}, {{"OSTMBASE", ""}},
         "shared segments missing or not ready. | no node folder: set OSTMBASE", 50},
        {"zeltcps: OSTMBASE unset", {zeltest::bin_path("zeltcps"), "YI81", "0"}, {}, {{"OSTMBASE", ""}},
         "a shared segment is missing. | no node folder: set OSTMBASE", 50},
        {"zelsts: OSTMBASE unset", {zeltest::bin_path("zelsts")}, {}, {{"OSTMBASE", ""}},
         "cannot be opened; the task ends. | no node folder: set OSTMBASE", 0},
        {"zelsnasrv: OSTMBASE unset", {zeltest::bin_path("zelsnasrv")}, {}, {{"OSTMBASE", ""}},
         "zelsnasrv: OSTMBASE is not set: it names the node's folder", 2},
        // A control character in the address file's line or in the node's
        // path: the refusal shows it escaped, on one line.
        {"zelsnasrv: an address with a control character",
         {zeltest::bin_path("zelsnasrv")},
         {{"node/cpic/server.addr", "\x1b[2Jhost:99999\n"}},
         {{"OSTMBASE", "$W/node"}},
         "zelsnasrv: bad address \\x1B[2Jhost:99999 in $W/node/cpic/server.addr (a port is",
         2},
        {"zelsnasrv: a node folder whose name holds a newline",
         {zeltest::bin_path("zelsnasrv")},
         {{"a\nnode/", ""}},
         {{"OSTMBASE", "$W/a\nnode"}},
         "zelsnasrv: no address in $W/a\\nnode/cpic/server.addr (is OSTMBASE set?)\n",
         2},
        // A node path with a newline: the refusal shows it escaped, on one line.
        {"zelnode: a node folder whose name holds a newline",
         {zeltest::bin_path("zelnode"), "--node", "$W/a\nnode", "show"},
         {{"a\nnode/", ""}},
         {},
         "zelnode: node folder $W/a\\nnode has a control character in its name: give a folder whose name has none\n",
         1},
    };
    for (const refusal& r : rows) {
        // All rows share the same checks, so the row's name is added to each failure message.
        SCOPED_TRACE(r.what);
        zeltest::temp_dir work;
        const std::string& w = work.dir();
        for (const auto& [name, text] : r.files) {
            const fs::path p = w + "/" + name;
            // "registry/" makes that folder itself; "node/cpic/server.addr" makes node/cpic for
            // the file to go into. A folder that already exists is no error.
            fs::create_directories(name.back() == '/' ? p : p.parent_path());
            // The unnamed stream closes at the end of this statement, so the text is on file
            // before the program starts.
            if (name.back() != '/') std::ofstream(p, std::ios::binary) << text;
        }
        // A node folder for the commands that want one, made by init.
        if (fs::exists(w + "/node") && r.argv[0] == zeltest::bin_path("zelnode")) {
            // Rows for other programs keep just the planted files, and the row with a newline in
            // its node's name comes past here too, as its folder is not called "node".
            std::ofstream(w + "/node.cfg") << "local RGN=NETA REN=NODEA\n";
            // The planted folder steps aside so that init finds nothing at the node's path; its
            // entries go into the finished node afterwards.
            fs::rename(w + "/node", w + "/planted");
            std::string out;
            ASSERT_EQ(zeltest::run_program({zeltest::bin_path("zelnode"), "--node", w + "/node", "init", w + "/node.cfg"},
                                           &out),
                      0)
                << out;
            // A planted file takes the place of one that init made under the same name. Both
            // folders are in the work folder, so the rename stays within one file system; one that
            // fails throws and fails the test.
            for (const auto& e : fs::directory_iterator(w + "/planted")) fs::rename(e.path(), fs::path(w + "/node") / e.path().filename());
        }
        // The word after the script is the shell's $0, here the work folder, and "$@" is the row's
        // command with its words kept whole. With exec the program replaces the shell, so the
        // status read below is the program's own.
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", w};
        for (const std::string& a : r.argv) argv.push_back(with_work(a, w));
        std::vector<std::pair<std::string, std::string>> env;
        for (const auto& [name, value] : r.env) env.emplace_back(name, with_work(value, w));
        std::string out;
        const int status = zeltest::run_program(argv, &out, 10000, "", env);
        // A program killed at the time limit ended by a signal and has no exit code to compare.
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), r.code) << out;
        EXPECT_NE(out.find(with_work(r.said, w)), std::string::npos) << out;
    }
}

}  // namespace
