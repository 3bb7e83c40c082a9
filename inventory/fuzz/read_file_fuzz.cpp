// libFuzzer target: read_file on any keyword file. A run must end with 0 or
// -1; after 0 the inventory file is lines that each end in CR LF and hold no
// double quote.
//
//   inv_read_file_fuzz -max_total_time=60 -max_len=8192 [corpus-dir]
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "inventory/inv_reader.h"

namespace {

std::string temp_file() {
    char name[] = "/tmp/inv_fuzz.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = temp_file();
    static const std::string output = temp_file();
    std::ofstream(input, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    int rc = read_file(input.c_str(), output.c_str());
    if (rc != 0 && rc != -1) std::abort();
    if (rc != 0) return 0;
    std::ifstream in(output, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string report = s.str();
    if (report.find('"') != std::string::npos) std::abort();
    for (std::size_t at = 0; at < report.size();) {
        std::size_t end = report.find("\r\n", at);
        if (end == std::string::npos) std::abort();
        at = end + 2;
    }
    return 0;
}
