// progman: shows the Program Manager stand-in's groups and items ("show") or
// its command log ("log"), from the folder that ZEL_PROGMAN_DIR names.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/win32/progman.h"
#include "zel_usage.h"

namespace {

// The single argument is checked first, then the folder, and only after that is anything read.
// "log" copies the log file to standard output byte for byte, while "show" loads the whole store
// and prints the text made from it. The exit status is 2 for wrong usage, 1 when the folder is not
// named or the store cannot be read, and otherwise 0.
constexpr const char* USAGE =
    "usage: progman show|log\n"
    "Prints the groups and items, or the command log, of the Program Manager stand-in whose\n"
    "store is the folder ZEL_PROGMAN_DIR names.\n";

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    if (argc != 2 || (std::strcmp(argv[1], "show") != 0 && std::strcmp(argv[1], "log") != 0)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string folder = progman::server_folder();
    if (folder.empty()) {
        std::fprintf(stderr, "progman: ZEL_PROGMAN_DIR does not name a folder\n");
        return 1;
    }
    if (std::strcmp(argv[1], "log") == 0) {
        // With no log file yet, nothing is printed and the status is still 0.
        std::ifstream in(progman::log_path(folder), std::ios::binary);
        std::cout << in.rdbuf();
        return 0;
    }
    progman::store s;
    if (!progman::load(folder, s)) {
        std::fprintf(stderr, "progman: the store in %s cannot be read\n", folder.c_str());
        return 1;
    }
    std::cout << progman::show(s);
    return 0;
}
