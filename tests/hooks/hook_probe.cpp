// Asks each test hook of the library once and prints what it answered: built
// twice, with the hooks compiled in and without them (release_hooks_test).
// The kill point comes last: a build with hooks dies there.
#include <cstdio>
#include <string>

#include "platform/zelco/faults.h"
#include "zel_durable.h"

int main() {
    std::printf("boot %s\n", zel::boot_id().c_str());
    std::printf("full disk %s\n", zelco::disk_full() ? "yes" : "no");
    std::printf("allocation fails %s\n", zelco::malloc_fault("probe") ? "yes" : "no");
    long result = 0;
    std::printf("call fails %s\n", zelco::call_fault("probe_call", &result) ? std::to_string(result).c_str() : "no");
    std::fflush(stdout);
    zelco::die_after("probe_point");
    std::printf("lived on\n");
    return 0;
}
