// The receive fuzzers start from the golden units of the parser tests: one
// seed file per unit under tc/receive/fuzz/corpus/<fuzzer>/ (the first
// record for the preparse; the whole unit as records, once uncut and once
// cut at every byte, for the unit parse). This test keeps the files in step
// with the units; run with ZEL_WRITE_CORPUS=1 it writes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tc/receive/tests/support/golden_units.h"
#include "tests/support/node_fixture.h"

namespace {

using namespace rcv_feed;
namespace fs = std::filesystem;

bytes concatenated(const std::vector<bytes>& recs) {
    bytes out;
    for (const bytes& r : recs) out.insert(out.end(), r.begin(), r.end());
    return out;
}

void keep_in_step(const std::string& fuzzer, const std::vector<std::pair<std::string, bytes>>& seeds) {
    const fs::path dir = fs::path(ZEL_SOURCE_DIR) / "tc" / "receive" / "fuzz" / "corpus" / fuzzer;
    const char* w = std::getenv("ZEL_WRITE_CORPUS");
    const bool write = w && std::string(w) == "1";
    if (write) fs::create_directories(dir);
    for (const auto& [name, seed] : seeds) {
        const fs::path file = dir / (name + ".bin");
        if (write) {
            std::ofstream(file, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
            continue;
        }
        const std::string got = zeltest::read_file(file.string());
        EXPECT_EQ(bytes(got.begin(), got.end()), seed) << file << " is stale: run with ZEL_WRITE_CORPUS=1";
    }
}

TEST(rcv_fuzz_corpus, seeds_are_the_golden_units) {
    std::vector<std::pair<std::string, bytes>> first_records, units;
    for (const named_unit& g : all_golden_units()) {
        first_records.emplace_back(g.name, g.u.front());
        units.emplace_back(g.name, concatenated(records(g.u, whole())));
        if (g.u.size() > 1)
            units.emplace_back(std::string(g.name) + "_every_byte", concatenated(records(g.u, every_byte())));
    }
    keep_in_step("tc_receive_preparse_fuzz", first_records);
    keep_in_step("tc_receive_parse_unit_fuzz", units);
}

}  // namespace
