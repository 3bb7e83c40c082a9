// Every program's answer to "--help" or "-h" as its first argument: its
// usage on standard output, and nothing else done (no file written, no task
// run), so that a person may ask any program what it takes.
#pragma once

#include <cstdio>
#include <cstring>

// True, after printing `usage` on standard output, when the first argument
// asks for it; the caller then ends with exit code 0.
inline bool zel_help_asked(int argc, char** argv, const char* usage) {
    if (argc < 2 || !argv[1] || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0))
        return false;
    std::fputs(usage, stdout);
    return true;
}
