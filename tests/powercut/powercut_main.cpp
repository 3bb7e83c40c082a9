// powercut: reads a power-cut run's record, or builds a disk state from it,
// for a person replaying a round the tests reported.
//   powercut dump RECORD
//   powercut build BEFORE RECORD CUT SEED ordered|unordered OUT
// CUT is the index of the first operation lost, or "all" (a record that a
// cut run ended).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/powercut/disk_state.h"
#include "tests/powercut/op_record.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "dump" && argc == 3) || (mode == "build" && argc == 8))) {
        std::fprintf(stderr,
                     "usage: powercut dump RECORD\n"
                     "       powercut build BEFORE RECORD CUT|all SEED ordered|unordered OUT\n");
        return 2;
    }
    std::vector<powercut::op> ops;
    std::string why;
    if (!powercut::read_record(argv[mode == "dump" ? 2 : 3], &ops, &why)) {
        std::fprintf(stderr, "powercut: %s\n", why.c_str());
        return 1;
    }
    if (mode == "dump") {
        for (const powercut::op& o : ops)
            std::printf("%llu pid %u %s %s%s%s a=%lld b=%lld ino=%llu bytes=%zu\n", (unsigned long long)o.seq, o.pid,
                        powercut::kind_name(o.kind), o.path.c_str(), o.path2.empty() ? "" : " -> ",
                        o.path2.c_str(), (long long)o.a, (long long)o.b, (unsigned long long)o.ino, o.data.size());
        return 0;
    }
    powercut::build_options opt;
    opt.cut = std::string(argv[4]) == "all" ? UINT64_MAX : std::strtoull(argv[4], nullptr, 10);
    opt.seed = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    opt.ordered = std::string(argv[6]) == "ordered";
    const powercut::build_result r = powercut::build_disk_state(argv[2], ops, opt, argv[7]);
    for (const std::string& w : r.warnings) std::fprintf(stderr, "powercut: warning: %s\n", w.c_str());
    if (!r.ok) {
        std::fprintf(stderr, "powercut: %s\n", r.why.c_str());
        return 1;
    }
    std::printf("%s\n", r.summary.c_str());
    return 0;
}
