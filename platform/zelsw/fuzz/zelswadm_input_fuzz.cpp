// libFuzzer target: zelswadm's input, read by the program's own functions
// (its source is compiled into this target, its main renamed) against a
// node of its own with the scheduled-work memory. The input's first line
// holds the arguments, separated by blanks; the rest is the request record
// that a --record option names (whatever file the line names, the option
// reads this one). Nothing may read past the bytes or the segment.
//
//   zelswadm_input_fuzz -max_total_time=60 NEW-DIR platform/zelsw/fuzz/corpus/zelswadm_input_fuzz
#define main zelswadm_main
#include "platform/zelsw/zelswadm.cpp"
#undef main

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/zelsw/sw_admin.h"
#include "tc/common/tests/support/fuzz_node.h"

namespace {

const std::string& record_path() {
    static const std::string path = [] {
        fuzz_node::create({}, {});
        const std::string dir = fuzz_node::folder();
        if (zelsw::create(dir, 4, 16, 2, 1) != 0) fuzz_node::give_up("scheduled-work memory");
        return dir + "/record";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string first = input.substr(0, end);
    std::ofstream(record_path(), std::ios::binary | std::ios::trunc)
        << (end == std::string::npos ? std::string() : input.substr(end + 1));
    std::vector<std::string> words{"zelswadm"};
    std::istringstream line(first);
    for (std::string w; line >> w && words.size() < 16;)
        words.push_back(words.back() == "--record" ? record_path() : w);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    (void)zelswadm_main(static_cast<int>(words.size()), argv.data());
    return 0;
}
