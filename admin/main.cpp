// zelnode [--node DIR] COMMAND ARGS...: the node administration program.
// The node folder is DIR, else OSTMBASE. A command is one row of the table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/listener.h"
#include "admin/zelnode.h"

namespace {

using namespace zelnode;

struct command {
    const char* name;
    const char* args;        // for the usage text
    size_t min_args;
    size_t max_args;
    int (*run)(const std::string& node, const std::vector<std::string>& args);
};

const command COMMANDS[] = {
    {"init", "CONFIG", 1, 1, cmd_init},
    {"show", "", 0, 0, cmd_show},
    {"exit-flag", "0|1|2", 1, 1, cmd_exit_flag},
    {"shutdown", "set|clear", 1, 1, cmd_shutdown},
    {"queue",
     "CONN [--priority HEX] [--agent FILE] [--server FILE [--server-name NAME]]\n"
     "                 [--dest RGN.REN[.DGN.DEN]]... [--origin-agent NAME] [--dest-agent NAME] [--report]",
     1, SIZE_MAX, cmd_queue},
    {"tokens", "[--reclaim]", 0, 1, cmd_tokens},
    {"check", "[--repair]", 0, 1, cmd_check},
    {"listen", "[--once] PROGRAM [ARGS]", 1, SIZE_MAX, cmd_listen},
};

int usage() {
    std::fprintf(stderr, "usage: zelnode [--node DIR] COMMAND [ARGS]\n");
    std::fprintf(stderr, "  the node folder is DIR, else $OSTMBASE\n");
    for (const command& c : COMMANDS) std::fprintf(stderr, "  zelnode %s %s\n", c.name, c.args);
    return EXIT_USAGE;
}

// Absolute, without "." parts or a trailing "/".
std::string node_folder(const std::string& given) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(given, ec);
    if (ec) p = given;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string node;
    const char* base = std::getenv("OSTMBASE");
    if (base && *base) node = base;
    size_t at = 0;
    while (at < words.size() && words[at] == "--node") {
        if (at + 1 >= words.size() || words[at + 1].empty()) return usage();
        node = words[at + 1];
        at += 2;
    }
    if (at >= words.size()) return usage();

    const std::string& name = words[at];
    const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    for (const command& c : COMMANDS) {
        if (name != c.name) continue;
        if (args.size() < c.min_args || args.size() > c.max_args) return usage();
        if (node.empty()) {
            std::fprintf(stderr, "zelnode: no node folder: set OSTMBASE or give --node DIR\n");
            return EXIT_FAILED;
        }
        node = node_folder(node);
        // Every command but init works on an existing node.
        std::error_code ec;
        if (c.run != cmd_init && !std::filesystem::is_directory(node, ec)) {
            std::fprintf(stderr, "zelnode: node folder %s does not exist\n", node.c_str());
            return EXIT_FAILED;
        }
        return c.run(node, args);
    }
    std::fprintf(stderr, "zelnode: unknown command '%s'\n", name.c_str());
    return usage();
}
