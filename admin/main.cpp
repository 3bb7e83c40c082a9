// zelnode [--node DIR] COMMAND ARGS...: the node administration program.
// The node folder is DIR, else OSTMBASE. A command is one row of the table;
// zelnode --help prints the table as the usage text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/listener.h"
#include "admin/zelnode.h"
#include "zel_shown.h"

namespace {

using namespace zelnode;

// Turns a command line into one call of a command function. One table drives everything: main
// looks the command word up in it, checks the argument count against the row's bounds and calls
// the row's function with the node folder and the remaining words, while the usage text and the
// error messages are built from the same rows. The node folder is checked and made absolute only
// after the command and its argument count are accepted, so a mistyped command is reported even
// where no node is set. The function's return value becomes the exit status of the program.
struct command {
    const char* name;
    const char* args;        // for the usage text
    const char* what;        // one line for the usage text
    // Both bounds are inclusive and count the words after the command name. SIZE_MAX as the upper
    // one means no limit, and the command then judges its own words.
    size_t min_args;
    size_t max_args;
    // Null for a command the usage text lists that this build lacks.
    int (*run)(const std::string& node, const std::vector<std::string>& args);
};

// Row order is the order of the help text and of the list in the unknown-command message. The
// lookup takes the first row whose name matches, so names must stay unique.
const command COMMANDS[] = {
    {"init", "CONFIG", "create the node folder and its shared state from a configuration file", 1, 1, cmd_init},
    {"show", "", "print the node's state: pools, connections, queued distributions, lists", 0, 0, cmd_show},
    {"check", "[--repair]", "verify the node's shared state; repair it from the durable records", 0, 1, cmd_check},
    {"exit-flag", "0|1|2", "set the exit flag the tasks poll: 0 run, 1 quiesce, 2 stop now", 1, 1, cmd_exit_flag},
    {"shutdown", "set|clear", "set or clear the flag that ends every transmission task", 1, 1, cmd_shutdown},
    {"queue", "CONN [OPTIONS]", "queue a distribution for connection CONN; prints its secure-list id", 1, SIZE_MAX,
     cmd_queue},
    {"tokens", "[--reclaim]", "list the claimed token slots; --reclaim frees those of ended tasks", 0, 1, cmd_tokens},
    {"listen", "[--once] PROGRAM [ARGS]", "act as the TCP listener: start PROGRAM for each partner connection", 1,
     SIZE_MAX, cmd_listen},
    {"start", "PROGRAM CONNECTION", "act as the router: count the task, then start PROGRAM for CONNECTION", 2, 2,
     cmd_start},
    {"routing", "", "print the routing notices and the entries they hand over, with their objects", 0, 0,
     cmd_routing},
    {"recover", "", "give back what ended tasks held (tokens, counts, entries, locks), then repair", 0, 0,
     cmd_recover},
    {"release", "CONNECTION", "release the connection's transmission hold: new distributions go again", 1, 1,
     cmd_release},
};

// Kept apart from the table because the queue row says only [OPTIONS]; both the full usage text
// and a usage error of queue print it.
const char QUEUE_OPTIONS[] =
    "queue options:\n"
    "  --priority HEX              SNA/DS priority byte, F0 (the default) down to 08\n"
    "  --agent FILE                the agent object\n"
    "  --server FILE               the server object; --server-name NAME names its server\n"
    "  --dest RGN.REN[.DGN.DEN]    a destination, repeatable (default: the connection's partner)\n"
    "  --origin-agent NAME         the agents' TP names, as text or X'hex'\n"
    "  --dest-agent NAME\n"
    "  --report                    ask for a report when the distribution ends\n";

// Plain text that nothing ties to the EXIT_ constants or to what the commands return: a changed
// code has to be changed here too.
const char EXIT_CODES[] =
    "exit status:\n"
    "  0   done; for start: every distribution the agent took went, or the partner answered it\n"
    "  1   refused or failed (no node, state already there, I/O)\n"
    "  2   bad command line or configuration file\n"
    "  3   check --repair: faults were found and all repaired\n"
    "  4   show: the state was shown as it is, but the node is refused for use (records older than\n"
    "      the segments, ...): the cause and the commands that mend it are on standard error\n"
    "start, when its agent ran (first of 14, 12, 15, 11, then 128 + a signal that ended it, 10, 13;\n"
    "the agent's own non-zero code when none holds):\n"
    "  10  a conversation failed after it opened: the next start resumes it\n"
    "  11  no conversation could be opened\n"
    "  12  the node is stopped, or the agent stopped it: zelnode shutdown clear; zelnode recover\n"
    "  13  the agent terminated distributions (for good; their reports: zelnode routing)\n"
    "  14  the exit flag refused or ended the agent: zelnode exit-flag 0\n"
    "  15  the connection is held: zelnode release CONNECTION\n";

void print_usage(FILE* to) {
    std::fprintf(to, "usage: zelnode [--node DIR] COMMAND [ARGS]\n");
    std::fprintf(to, "Administers a node: the folder DIR, else $OSTMBASE.\n\ncommands:\n");
    for (const command& c : COMMANDS) {
        // The blank is added only when there are arguments, so that it does not count towards the
        // width of a bare name.
        const std::string syntax = std::string(c.name) + (*c.args ? " " : "") + c.args;
        // 26 is the width of the syntax column. "start PROGRAM CONNECTION" has 24 characters and
        // shares a line with its description; "listen [--once] PROGRAM [ARGS]" has 30, so its
        // description goes on the next line, indented to the same column.
        if (syntax.size() <= 26)
            std::fprintf(to, "  %-26s  %s\n", syntax.c_str(), c.what);
        else
            std::fprintf(to, "  %s\n  %-26s  %s\n", syntax.c_str(), "", c.what);
    }
    std::fprintf(to, "\n%s\n%s", QUEUE_OPTIONS, EXIT_CODES);
}

int usage() {
    print_usage(stderr);
    return EXIT_USAGE;
}

// A command line that is wrong in one point: that point, the one usage line
// it concerns, and where the rest is.
int usage_error(const std::string& what, const command* c = nullptr) {
    std::fprintf(stderr, "zelnode: %s\n", what.c_str());
    // Without a row, as for an unknown command or a bad --node, only the message and the pointer
    // to --help are printed.
    if (c) std::fprintf(stderr, "usage: zelnode [--node DIR] %s%s%s\n", c->name, *c->args ? " " : "", c->args);
    if (c && std::strcmp(c->name, "queue") == 0) std::fputs(QUEUE_OPTIONS, stderr);
    std::fprintf(stderr, "(zelnode --help lists every command)\n");
    return EXIT_USAGE;
}

std::string command_names() {
    std::string names;
    for (const command& c : COMMANDS) names += (names.empty() ? "" : ", ") + std::string(c.name);
    return names;
}

// Absolute, without "." parts or a trailing "/".
std::string node_folder(const std::string& given) {
    std::error_code ec;
    // The error_code form reports a failure instead of throwing; the folder is then used as given.
    std::filesystem::path p = std::filesystem::absolute(given, ec);
    if (ec) p = given;
    // Works on the text alone: symbolic links are not resolved and the folder need not exist yet,
    // which init relies on. With /srv as the current folder, "n1/./" becomes "/srv/n1/" here and
    // "/srv/n1" after the loop below, which leaves a lone "/" as it is.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string node;
    const char* base = std::getenv("OSTMBASE");
    // An empty OSTMBASE counts as not set.
    if (base && *base) node = base;
    size_t at = 0;
    // Only options before the command word are taken here; a later --node is passed to the command
    // as an argument. When it is repeated, the last folder wins and replaces OSTMBASE.
    while (at < words.size() && words[at] == "--node") {
        if (at + 1 >= words.size() || words[at + 1].empty()) return usage_error("--node needs a folder");
        node = words[at + 1];
        at += 2;
    }
    if (at >= words.size()) return usage();

    const std::string& name = words[at];
    // Answered before any node is looked for, on standard output with success, whereas a missing
    // command prints the same text on standard error as a usage error.
    if (name == "--help" || name == "-h" || name == "help") {
        print_usage(stdout);
        return EXIT_DONE;
    }
    const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    for (const command& c : COMMANDS) {
        if (name != c.name) continue;
        // For example "show x" has one argument where the row allows none: "show: too many
        // arguments (1 given)".
        if (args.size() < c.min_args || args.size() > c.max_args) {
            const std::string got = args.empty() ? "none" : std::to_string(args.size());
            return usage_error(std::string(c.name) + ": " +
                                   (args.size() < c.min_args ? "too few arguments" : "too many arguments") + " (" +
                                   got + " given)",
                               &c);
        }
        // Applies to init as well, which needs to know where to create the folder.
        if (node.empty()) {
            std::fprintf(stderr, "zelnode: no node folder: set OSTMBASE or give --node DIR\n");
            return EXIT_FAILED;
        }
        // Every message names the node's folder on one line: a name that
        // would split it is refused, shown escaped.
        if (zel::has_control_chars(node)) {
            std::fprintf(stderr, "zelnode: node folder %s has a control character in its name: give a folder whose "
                                 "name has none\n",
                         zel::shown(node).c_str());
            return EXIT_FAILED;
        }
        node = node_folder(node);
        // Every command but init works on an existing node.
        std::error_code ec;
        // The row's function tells init apart, not its name. With the error_code form a folder
        // that cannot be examined gives false rather than an exception, and a path that is not a
        // folder is refused too.
        if (c.run != cmd_init && !std::filesystem::is_directory(node, ec)) {
            std::fprintf(stderr, "zelnode: node folder %s does not exist\n", node.c_str());
            return EXIT_FAILED;
        }
        return c.run(node, args);
    }
    // Reached only when no row has the name, since a matching row returns on every path.
    return usage_error("unknown command '" + name + "' (the commands: " + command_names() + ")");
}
