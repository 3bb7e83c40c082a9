// The four program-group tools run as programs against the Program Manager
// stand-in: the command texts it logged, the boxes shown, the exit code and
// the groups left in its store.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/progman.h"
#include "setup/pgcommon/pg_common.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

using lines = std::vector<std::string>;

// Two items; [Item2] is handled first.
const char* const kTwoItems =
    "[Common]\r\nGroupName=Tools\r\nNumofItem=2\r\nNewGroup=1\r\n"
    "[Item1]\r\nProgram=c:/bin/a.exe -x\r\nItemName=Alpha\r\nWorkDir=c:/work\r\n"
    "[Item2]\r\nProgram=c:/bin/b.exe\r\nItemName=Beta\r\nWorkDir=c:/work2\r\n";
const char* const kCreateBeta = "[CreateGroup(Tools)][AddItem(c:/bin/b.exe,\"Beta\",,,-1,-1,c:/work2)]";
const char* const kCreateAlpha = "[CreateGroup(Tools)][AddItem(c:/bin/a.exe -x,\"Alpha\",,,-1,-1,c:/work)]";
const char* const kNoItems = "[Common]\nGroupName=Tools\nNumofItem=0\n";
const char* const kKeepGroup =
    "[Common]\nGroupName=Tools\nNumofItem=2\nNewGroup=0\n[Item1]\nProgram=a\nItemName=Alpha\n[Item2]\nProgram=b\nItemName=Beta\n";
const char* const kEmptyName = "[Common]\nGroupName=Tools\n[Item1]\nProgram=c:/bin/tool.exe\n";
const char* const kClosingGroup = "[Common]\nGroupName=Tools)][DeleteGroup(Other\nNumofItem=1\n[Item1]\nProgram=a\n";
const char* const kCommaItem =
    "[Common]\nGroupName=Tools\nNumofItem=2\n[Item1]\nProgram=a,b\nItemName=A\n[Item2]\nProgram=c\nItemName=C\n";
const char* const kQuoteName = "[Common]\nGroupName=Tools\n[Item1]\nProgram=a\nItemName=x\"y\n";
// Programs that could not be created through these tools, yet can be removed:
// the delete sequences send only group and item names.
const char* const kOddPrograms =
    "[Common]\nGroupName=Tools\nNumofItem=2\n[Item1]\nProgram=c:/Program Files (x86)/a.exe\nItemName=Alpha\n"
    "[Item2]\nProgram=b,c\nItemName=Beta\nWorkDir=[x]\n";
const char* const kManyItems = "[Common]\nGroupName=Tools\nNumofItem=2000000000\n";
const char* const kMissing = nullptr;
const lines kToolsBoth = {kCreateBeta, kCreateAlpha};   // preset: the group with both items
const char* const kBoxExecute = "Error|DDEML DdeClientTransaction Failure";
const char* const kBoxQuote =
    "Error|ItemName in [Item1] holds a \" or ], which cannot be sent between quotes; the item is left out: x\"y";

struct scenario {
    const char* program;
    lines args;
    const char* ini;        // FOLDER.INI / FOLDER315.INI in the ZELCFG folder; nullptr: none
    lines preset;           // texts sent to Program Manager before the run
    const char* fail;       // ZEL_DDE_FAIL
    bool zelcfg;            // ZELCFG set
    lines log;              // "done TEXT" / "refused TEXT"
    lines boxes;            // "Caption|text"
    int exit;
    const char* groups;     // the store after: "Group: item, item; ..."
};

class pg_tools : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(root_ + "/progman");
        std::filesystem::create_directory(root_ + "/cfg");
        setenv("ZEL_PROGMAN_DIR", (root_ + "/progman").c_str(), 1);
        setenv("ZEL_MSGBOX_LOG", (root_ + "/boxes").c_str(), 1);
        unsetenv("ZEL_DDE_FAIL");
        unsetenv("WINDIR");
    }

    std::string cfg() const { return root_ + "/cfg"; }

    void preset(const lines& texts) {
        for (const auto& t : texts) EXPECT_TRUE(progman::execute(root_ + "/progman", t)) << t;
        std::filesystem::remove(progman::log_path(root_ + "/progman"));
    }

    static std::string unescape(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                const char c = s[++i];
                out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
            } else {
                out += s[i];
            }
        }
        return out;
    }

    // The lines of a log whose records are tab-separated fields, as "a b" or "a|b".
    lines read_records(const std::string& path, std::size_t from, std::size_t count, const char* join) {
        lines out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::size_t start = 0;
            for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
                f.push_back(line.substr(start, tab - start));
            f.push_back(line.substr(start));
            std::string joined;
            for (std::size_t i = from; i < from + count && i < f.size(); ++i)
                joined += (i > from ? join : "") + unescape(f[i]);
            out.push_back(joined);
        }
        return out;
    }

    std::string groups() {
        progman::store s;
        EXPECT_TRUE(progman::load(root_ + "/progman", s));
        std::string out;
        for (const auto& g : s.groups) {
            out += (out.empty() ? "" : "; ") + g.name + ":";
            for (std::size_t i = 0; i < g.items.size(); ++i) out += (i ? ", " : " ") + g.items[i].name;
        }
        return out;
    }

    void run(const scenario& sc) {
        SCOPED_TRACE(std::string(sc.program) + (sc.args.empty() ? "" : " " + sc.args[0]));
        std::filesystem::remove(root_ + "/boxes");
        std::filesystem::remove(progman::log_path(root_ + "/progman"));
        std::filesystem::remove(root_ + "/progman/groups");
        std::filesystem::remove(cfg() + "/FOLDER.INI");
        std::filesystem::remove(cfg() + "/FOLDER315.INI");
        if (sc.ini) {
            const bool is_315 = std::string(sc.program).ends_with("315");
            std::ofstream(cfg() + (is_315 ? "/FOLDER315.INI" : "/FOLDER.INI"), std::ios::binary) << sc.ini;
        }
        preset(sc.preset);
        if (sc.zelcfg)
            setenv("ZELCFG", cfg().c_str(), 1);
        else
            unsetenv("ZELCFG");
        setenv("ZEL_DDE_FAIL", sc.fail, 1);
        lines argv{zeltest::bin_path(sc.program)};
        for (const auto& a : sc.args) argv.push_back(a == "$CFG" ? cfg() : a);
        std::string out;
        const int status = zeltest::run_program(argv, &out);
        unsetenv("ZEL_DDE_FAIL");
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), sc.exit) << out;
        EXPECT_EQ(read_records(progman::log_path(root_ + "/progman"), 0, 2, " "), sc.log);
        EXPECT_EQ(read_records(root_ + "/boxes", 1, 2, "|"), sc.boxes);
        EXPECT_EQ(groups(), sc.groups);
    }

    zeltest::temp_dir tmp_;
    const std::string root_ = tmp_.dir();
};

TEST_F(pg_tools, pgcreate) {
    const scenario rows[] = {
        // Items from the last section down, each with its own CreateGroup.
        {"pgcreate", {}, kTwoItems, {}, "", true, {std::string("done ") + kCreateBeta, std::string("done ") + kCreateAlpha}, {}, 1, "Tools: Beta, Alpha"},
        {"pgcreate", {"delete"}, kTwoItems, kToolsBoth, "", true,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Beta\")]", "done [DeleteItem(\"Alpha\")]", "done [DeleteGroup(Tools)]"}, {}, 1, ""},
        {"pgcreate", {"d"}, kTwoItems, {"[CreateGroup(Tools)][AddItem(a,\"Alpha\")]"}, "", true,   // a failed DeleteItem stops nothing
         {"done [ShowGroup(Tools,1)]", "refused [DeleteItem(\"Beta\")]", "done [DeleteItem(\"Alpha\")]", "done [DeleteGroup(Tools)]"}, {}, 1, ""},
        {"pgcreate", {"x"}, kNoItems, {}, "", true, {}, {}, 1, ""},
        {"pgcreate", {"D"}, kNoItems, {}, "", true, {"refused [ShowGroup(Tools,1)]", "refused [DeleteGroup(Tools)]"}, {}, 1, ""},
        {"pgcreate", {"D"}, kKeepGroup, {"[CreateGroup(Tools)][AddItem(a,\"Alpha\")][AddItem(b,\"Beta\")]"}, "", true,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Beta\")]", "done [DeleteItem(\"Alpha\")]"}, {}, 1, "Tools:"},
        {"pgcreate", {"D"}, kTwoItems, {}, "", true,   // ShowGroup fails: no DeleteItem, DeleteGroup still sent
         {"refused [ShowGroup(Tools,1)]", "refused [DeleteGroup(Tools)]"}, {}, 1, ""},
        {"pgcreate", {}, kEmptyName, {}, "", true,
         {"done [CreateGroup(Tools)][AddItem(c:/bin/tool.exe,\"\",,,-1,-1,)]"}, {}, 1, "Tools: tool"},
        {"pgcreate", {}, kMissing, {}, "", true, {"refused [CreateGroup()][AddItem(,\"\",,,-1,-1,)]"},
         {kBoxExecute, "Error|[CreateGroup()][AddItem(,\"\",,,-1,-1,)]"}, 1, ""},
        {"pgcreate", {}, kTwoItems, {}, "", false, {}, {"Warning|The environment variable ZELCFG is not set"}, 1, ""},
        {"pgcreate", {}, kTwoItems, {}, "initialize", true, {}, {"Error|DDEML Initialization Failure"}, 0, ""},
        {"pgcreate", {}, kTwoItems, {}, "string-handle", true, {}, {"Error|DDEML DdeCreateStringHandle Failure"}, 0, ""},
        {"pgcreate", {}, kTwoItems, {}, "connect", true, {}, {"Error|DDEML DdeConnect Failure"}, 0, ""},
        {"pgcreate", {}, kTwoItems, {}, "uninitialize", true, {std::string("done ") + kCreateBeta, std::string("done ") + kCreateAlpha}, {}, 0, "Tools: Beta, Alpha"},
        {"pgcreate", {}, kTwoItems, {}, "execute:1", true, {std::string("done ") + kCreateAlpha},
         {kBoxExecute, std::string("Error|") + kCreateBeta}, 1, "Tools: Alpha"},
        // Values that would end or add a command: refused before anything is sent.
        {"pgcreate", {}, kClosingGroup, {"[CreateGroup(Other)]"}, "", true, {},
         {"Error|GroupName in [Common] holds one of the characters [ ] ( ) , \" that would change the DDE command: Tools)][DeleteGroup(Other"}, 1, "Other:"},
        {"pgcreate", {}, kCommaItem, {}, "", true, {},
         {"Error|Program in [Item1] holds one of the characters [ ] ( ) , \" that would change the DDE command: a,b"}, 1, ""},
        // A name that cannot be quoted leaves out its own item only.
        {"pgcreate", {}, kQuoteName, {}, "", true, {}, {kBoxQuote}, 1, ""},
        {"pgcreate", {"D"}, kQuoteName, {"[CreateGroup(Tools)]"}, "", true,
         {"done [ShowGroup(Tools,1)]", "done [DeleteGroup(Tools)]"}, {kBoxQuote}, 1, ""},
    };
    for (const auto& r : rows) run(r);
}

TEST_F(pg_tools, pgdelete) {
    const scenario rows[] = {
        // The folder comes from the command line; ZELCFG is not read.
        {"pgdelete", {"$CFG"}, kTwoItems, kToolsBoth, "", false,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Beta\")]", "done [DeleteItem(\"Alpha\")]", "done [DeleteGroup(Tools)]"}, {}, 1, ""},
        {"pgdelete", {"$CFG"}, kKeepGroup, {"[CreateGroup(Tools)][AddItem(a,\"Alpha\")][AddItem(b,\"Beta\")]"}, "", true,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Beta\")]", "done [DeleteItem(\"Alpha\")]"}, {}, 1, "Tools:"},
        // An empty tail reads /FOLDER.INI, which holds nothing: defaults.
        {"pgdelete", {}, kTwoItems, {}, "", true, {"refused [ShowGroup(,1)]", "refused [DeleteGroup()]"}, {}, 1, ""},
        {"pgdelete", {"$CFG"}, kTwoItems, {}, "connect", true, {}, {"Error|DDEML DdeConnect Failure"}, 0, ""},
        {"pgdelete", {"$CFG"}, kOddPrograms, kToolsBoth, "", false,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Beta\")]", "done [DeleteItem(\"Alpha\")]", "done [DeleteGroup(Tools)]"}, {}, 1, ""},
    };
    for (const auto& r : rows) run(r);
}

TEST_F(pg_tools, pgdelete315) {
    const scenario rows[] = {
        {"pgdelete315", {}, kTwoItems, kToolsBoth, "", true, {"done [DeleteGroup(Tools)]"}, {}, 1, ""},
        {"pgdelete315", {}, kTwoItems, {}, "", true, {"refused [DeleteGroup(Tools)]"},
         {kBoxExecute, "Error|[DeleteGroup(Tools)]"}, 1, ""},
        {"pgdelete315", {}, kNoItems, kToolsBoth, "", true, {}, {}, 1, "Tools: Beta, Alpha"},
        // The short removal takes only the item of the last section.
        {"pgdelete315", {"D"}, kTwoItems, kToolsBoth, "", true,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Beta\")]", "done [DeleteGroup(Tools)]"}, {}, 1, ""},
        {"pgdelete315", {"d"}, kKeepGroup, {"[CreateGroup(Tools)][AddItem(a,\"Alpha\")][AddItem(b,\"Beta\")]"}, "", true,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Beta\")]"}, {}, 1, "Tools: Alpha"},
        {"pgdelete315", {"D"}, kTwoItems, {}, "", false, {}, {"Warning|The environment variable ZELCFG is not set"}, 1, ""},
        {"pgdelete315", {}, kOddPrograms, kToolsBoth, "", true, {"done [DeleteGroup(Tools)]"}, {}, 1, ""},
        {"pgdelete315", {"D"}, kOddPrograms, kToolsBoth, "", true,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Beta\")]", "done [DeleteGroup(Tools)]"}, {}, 1, ""},
        // Only the one command this removal sends is checked, not every item section.
        {"pgdelete315", {}, kManyItems, {"[CreateGroup(Tools)]"}, "", true, {"done [DeleteGroup(Tools)]"}, {}, 1, ""},
    };
    for (const auto& r : rows) run(r);
}

TEST_F(pg_tools, pgcreate315) {
    setenv("WINDIR", "X:\\WINNT", 1);
    const std::string c = cfg();
    const std::string ini = "[Common]\nGroupName=Tools\nNumofItem=2\n"
                            "[Item1]\nProgram=\\notepad.exe \\readme.txt\nItemName=Read me\nWorkDir=\\ignored\n"
                            "[Item2]\nProgram=\\bin\\tool.exe\nItemName=Tool\nWorkDir=\\bin\n";
    const std::string item2 = "[CreateGroup(Tools)][AddItem(" + c + "\\bin\\tool.exe,\"Tool\",,,-1,-1," + c + "\\bin)]";
    const std::string item1 = "[CreateGroup(Tools)][AddItem(X:\\WINNT\\notepad.exe " + c + "\\readme.txt,\"Read me\",,,-1,-1,X:\\WINNT)]";
    run({"pgcreate315", {}, ini.c_str(), {}, "", true, {"done " + item2, "done " + item1}, {}, 1, "Tools: Tool, Read me"});
    run({"pgcreate315", {"Delete"}, ini.c_str(), {}, "", true, {"refused [ShowGroup(Tools,1)]", "refused [DeleteGroup(Tools)]"}, {}, 1, ""});
    // Without WINDIR no item is added, and the removal, which sends item names
    // only, still removes every item.
    unsetenv("WINDIR");
    const lines both = {"[CreateGroup(Tools)][AddItem(a,\"Tool\")][AddItem(b,\"Read me\")]"};
    run({"pgcreate315", {}, ini.c_str(), both, "", true, {}, {"Warning|The environment variable WINDIR is not set"}, 1,
         "Tools: Tool, Read me"});
    run({"pgcreate315", {"D"}, ini.c_str(), both, "", true,
         {"done [ShowGroup(Tools,1)]", "done [DeleteItem(\"Tool\")]", "done [DeleteItem(\"Read me\")]",
          "done [DeleteGroup(Tools)]"}, {}, 1, ""});
    // An item longer than 255 characters once ZELCFG is in front: nothing is sent.
    setenv("WINDIR", "X:\\WINNT", 1);
    std::string long_ini = ini + "[Item3]\nProgram=\\" + std::string(250, 'p') + "\nItemName=Long\n";
    long_ini.replace(long_ini.find("NumofItem=2"), 11, "NumofItem=3");
    run({"pgcreate315", {}, long_ini.c_str(), {}, "", true, {},
         {"Error|The program line or working directory of [Item3] is longer than 255 characters"}, 1, ""});
    // A folder that would change the command is refused before anything is sent.
    setenv("WINDIR", "C:\\WIN (x86)", 1);
    run({"pgcreate315", {}, ini.c_str(), {}, "", true, {},
         {"Error|The environment variable WINDIR holds one of the characters [ ] ( ) , \" that would change the DDE command: C:\\WIN (x86)"}, 1, ""});
}

// A count of items that is negative or beyond 32 bits would be read wrapped
// (to no items, or to any number): each tool that reads the items refuses it
// with a box naming the value as written, and sends nothing.
TEST_F(pg_tools, item_counts_as_written) {
    struct row {
        const char* written;
        const char* reason;   // the box's text after the value
    };
    const row rows[] = {
        {"-3", ": a count of items is not negative"},
        {"-2147483648", ": a count of items is not negative"},
        {"2147483648", ": the file has 3 lines, and a group takes at most 1000 items"},
        {"4294967297", ": the file has 3 lines, and a group takes at most 1000 items"},
        {"99999999999999999999", ": the file has 3 lines, and a group takes at most 1000 items"},
        {"0x100000001", ": the file has 3 lines, and a group takes at most 1000 items"},
        {"2000000000", ": the file has 3 lines, and a group takes at most 1000 items"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.written);
        const std::string ini = std::string("[Common]\nGroupName=Tools\nNumofItem=") + r.written + "\n";
        for (const char* program : {"pgcreate", "pgdelete", "pgcreate315"}) {
            const bool is_315 = std::string(program).ends_with("315");
            if (is_315) setenv("WINDIR", "X:\\WINNT", 1);
            const std::string box = std::string("Error|NumofItem in [Common] of ") + cfg() +
                                    (is_315 ? "/FOLDER315.INI" : "/FOLDER.INI") + " is " + r.written + r.reason;
            for (const lines& args : {lines{}, lines{"D"}}) {
                if (std::string(program) == "pgdelete" && args.empty()) continue;   // pgdelete takes the folder
                run({program, std::string(program) == "pgdelete" ? lines{"$CFG"} : args, ini.c_str(),
                     {"[CreateGroup(Tools)]"}, "", true, {}, {box}, 1, "Tools:"});
            }
            unsetenv("WINDIR");
        }
    }
    // Zero and the plain counts are read as they stand.
    run({"pgcreate", {}, "[Common]\nGroupName=Tools\nNumofItem=-0\n", {}, "", true, {}, {}, 1, ""});
    run({"pgcreate", {}, kTwoItems, {}, "", true, {std::string("done ") + kCreateBeta, std::string("done ") + kCreateAlpha},
         {}, 1, "Tools: Beta, Alpha"});
}

// Item names travel between double quotes: brackets, commas and blanks reach
// Program Manager as they are, through create and delete alike, up to the 253
// characters taken; only a quote or a closing bracket, which would end the
// name or the command, leaves out that one item, with its box.
TEST_F(pg_tools, item_names_between_quotes) {
    const std::string longest(253, 'n');
    struct row {
        std::string name;        // ItemName in [Item2]
        std::string sent;        // as it reaches Program Manager; empty: refused
    };
    const row rows[] = {
        {"Notes (English)", "Notes (English)"},
        {"Notes, v2", "Notes, v2"},
        {"[Draft (a,b)", "[Draft (a,b)"},
        {"x)]", ""},
        {"Say \"hi\"", ""},
        {"a]b", ""},
        {"", "b"},                              // no name: Program Manager names it after the program
        {"n", "n"},
        {longest, longest},
        {longest + "cut", longest},             // cut to the 253 characters taken
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string ini = "[Common]\nGroupName=Tools\nNumofItem=2\n[Item1]\nProgram=a.exe\nItemName=Alpha\n"
                                "[Item2]\nProgram=b.exe\nItemName=" + r.name + "\n";
        const std::string taken = r.name.substr(0, 253);
        const std::string create2 = "[CreateGroup(Tools)][AddItem(b.exe,\"" + taken + "\",,,-1,-1,)]";
        const std::string create1 = "[CreateGroup(Tools)][AddItem(a.exe,\"Alpha\",,,-1,-1,)]";
        const lines refused = r.sent.empty() ? lines{"Error|ItemName in [Item2] holds a \" or ], which cannot be sent "
                                                     "between quotes; the item is left out: " + taken}
                                             : lines{};
        lines created = {"done " + create1};
        if (!r.sent.empty()) created.insert(created.begin(), "done " + create2);
        const std::string both = r.sent.empty() ? "Tools: Alpha" : "Tools: " + r.sent + ", Alpha";
        run({"pgcreate", {}, ini.c_str(), {}, "", true, created, refused, 1, both.c_str()});

        // The removal sends the same quoted name and finds the item.
        const lines preset = r.sent.empty() ? lines{create1} : lines{create2, create1};
        // An empty name is sent as two quotes, which name no item.
        const std::string delete2 =
            std::string(r.name.empty() ? "refused" : "done") + " [DeleteItem(\"" + taken + "\")]";
        lines removed = {"done [ShowGroup(Tools,1)]"};
        if (!r.sent.empty()) removed.push_back(delete2);
        removed.push_back("done [DeleteItem(\"Alpha\")]");
        removed.push_back("done [DeleteGroup(Tools)]");
        run({"pgdelete", {"$CFG"}, ini.c_str(), preset, "", false, removed, refused, 1, ""});
        // The short removal takes [Item2] alone: a refused name leaves the group to DeleteGroup.
        lines short_removal = {"done [ShowGroup(Tools,1)]"};
        if (!r.sent.empty()) short_removal.push_back(delete2);
        short_removal.push_back("done [DeleteGroup(Tools)]");
        run({"pgdelete315", {"D"}, ini.c_str(), preset, "", true, short_removal, refused, 1, ""});
    }
}

// Program Manager's store is replaced whole: a tool killed at any moment
// leaves the groups as they were before or after one of its commands.
TEST_F(pg_tools, store_survives_killed_tools) {
    std::ofstream(cfg() + "/FOLDER.INI") << "[Common]\nGroupName=Tools\nNumofItem=3\n"
                                         << "[Item1]\nProgram=a\nItemName=A\n[Item2]\nProgram=b\nItemName=B\n"
                                         << "[Item3]\nProgram=c\nItemName=C\n";
    setenv("ZELCFG", cfg().c_str(), 1);
    const lines states = {"", "Tools: C", "Tools: C, B", "Tools: C, B, A"};
    std::mt19937 random(zeltest::test_seed());
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove(root_ + "/progman/groups");
        const std::string program = zeltest::bin_path("pgcreate");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(std::uniform_int_distribution<useconds_t>(0, 400000)(random));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string after = groups();
        EXPECT_NE(std::find(states.begin(), states.end(), after), states.end()) << "round " << round << ": " << after;
    }
}

// The program line and working directory that pgcreate315 builds for an item.
TEST_F(pg_tools, pgcreate315_item_paths) {
    struct row {
        int number;
        const char* program;
        const char* work_dir;
        const char* windir;
        const char* line;
        const char* dir;
    };
    const row rows[] = {
        {1, "\\notepad.exe \\readme.txt", "\\w", "X:\\WINNT", "X:\\WINNT\\notepad.exe Y:\\CFG\\readme.txt", "X:\\WINNT"},
        {1, "\\a\\b\\c.exe", "", "X:\\W", "X:\\W\\aY:\\CFG\\b\\c.exe", "X:\\W"},
        {1, "\\notepad.exe", "", "X:\\W", "X:\\W\\notepad.exeY:\\CFG", "X:\\W"},   // one backslash: all of it first
        {1, "notepad.exe", "", "X:\\W", "X:\\Wnotepad.exeY:\\CFG", "X:\\W"},
        {2, "\\bin\\tool.exe", "\\bin", "X:\\W", "Y:\\CFG\\bin\\tool.exe", "Y:\\CFG\\bin"},
    };
    setenv("ZELCFG", "Y:\\CFG", 1);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.program);
        std::ofstream(root_ + "/FOLDER315.INI")
            << "[Item" << r.number << "]\nProgram=" << r.program << "\nWorkDir=" << r.work_dir << "\n";
        setenv("WINDIR", r.windir, 1);
        pg_group_config config;
        config.ini_path = root_ + "/FOLDER315.INI";
        config.folder_known = true;
        config.remaining_items = r.number;
        pg_item item;
        ASSERT_TRUE(pg_read_item(pg_tool::pgcreate315, config, item));
        EXPECT_EQ(item.program_line, r.line);
        EXPECT_EQ(item.working_directory, r.dir);
        EXPECT_EQ(config.remaining_items, r.number - 1);
    }
}

}  // namespace
