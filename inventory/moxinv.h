// The inventory task: runs the outside scanners, then converts the keyword
// file the hardware scanner leaves into the node's inventory file ZELHWINV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The inventory file's path and the scanners' argument vectors (program path
// first), as the task builds them from the environment.
struct inv_scanner_commands {
    std::string inventory_path;
    std::vector<std::string> base;       // the software scanner's base program, left running
    std::vector<std::string> software;   // the software scan
    std::vector<std::string> hardware;   // the hardware discovery, which writes the keyword file
};

// From the base folder (OSTMBASE) and the scanner folders PLOVBASE and
// PLOVGUI (null or empty: not set, the base folder's "bin" instead). Paths
// grow as long as their parts are; a folder with blanks stays one argument.
[[nodiscard]] inv_scanner_commands inv_build_commands(const char* base, const char* plovbase, const char* plovgui);

// The task body of zelinv: 0 after a conversion; -1 when the error or trace
// file cannot be made, OSTMBASE is not set, or the conversion fails; the
// start code (2 to 31) when the base program cannot be started.
[[nodiscard]] int16_t moxinv(void* ws, const char* task_name, int argc, char** argv);
