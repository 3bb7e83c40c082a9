// A stand-in for the command-line program ostm, for the tests of zelgdput.
// It appends its arguments, joined by "|", as one line to the file that
// OSTM_STANDIN_LOG names; then, for the arguments joined by blanks (KEY),
// it copies the fixture file "KEY.out" of the folder OSTM_STANDIN_DIR to
// its standard output and exits with the number in "KEY.rc" (0 without one).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    std::string logged;
    std::string key;
    for (int i = 1; i < argc; ++i) {
        logged += (i > 1 ? "|" : "") + std::string(argv[i]);
        key += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    if (const char* log = std::getenv("OSTM_STANDIN_LOG")) std::ofstream(log, std::ios::app) << logged << "\n";
    const char* dir = std::getenv("OSTM_STANDIN_DIR");
    if (!dir) return 0;
    const std::string base = std::string(dir) + "/" + key;
    if (std::ifstream out(base + ".out", std::ios::binary); out) std::cout << out.rdbuf();
    int rc = 0;
    if (std::ifstream code(base + ".rc"); code) code >> rc;
    return rc;
}
