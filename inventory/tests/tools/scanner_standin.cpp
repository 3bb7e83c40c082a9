// A stand-in for the outside inventory scanners, run under their names
// (plovbase.exe, plovgui, ploqe30) through links.
//
// Each appends one line to the file named by INV_STANDIN_LOG: its name and
// its arguments, joined by "|". Run as ploqe30 it copies the keyword file
// named by INV_STANDIN_KEYWORDS (when set) to the path after "/DBNAME:".
// It then prints "<name> done" and ends with 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    std::string name = argv[0];
    name = name.substr(name.find_last_of('/') + 1);
    if (const char* log = std::getenv("INV_STANDIN_LOG")) {
        std::string line = name;
        for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
        line += "\n";
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd >= 0) {
            ssize_t n = write(fd, line.data(), line.size());
            (void)n;
            close(fd);
        }
    }
    const char* keywords = std::getenv("INV_STANDIN_KEYWORDS");
    if (name == "ploqe30" && keywords) {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], "/DBNAME:", 8) == 0) {
                std::ifstream in(keywords, std::ios::binary);
                std::ofstream out(argv[i] + 8, std::ios::binary);
                out << in.rdbuf();
            }
    }
    std::printf("%s done\n", name.c_str());
    return 0;
}
