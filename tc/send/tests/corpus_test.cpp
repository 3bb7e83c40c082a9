// The seed corpora of the parser fuzzers are the hand-written units of the
// parser tests, one file each under tc/send/fuzz/corpus/<fuzzer>/. This test
// keeps them in step: every seed must be there byte for byte. Run with
// ZEL_WRITE_CORPUS=1 it (re)writes the files instead, adding the builders'
// golden control MUs and condition reports as further seeds.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tc/send/tests/cmu_units.h"
#include "tc/send/tests/golden_units.h"
#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

// Built from the source directory fixed at compile time, so the working directory doesn't matter
// and a writing run changes the source tree itself.
const fs::path kCorpus = fs::path(ZEL_SOURCE_DIR) / "tc" / "send" / "fuzz" / "corpus";

struct corpus_file {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The units are kept as hex text and decoded here to raw bytes. Seed names must be unique within a
// list, since each becomes a file name.
std::vector<corpus_file> own_seeds(const std::vector<cmu_units::seed>& seeds) {
    std::vector<corpus_file> files;
    for (const cmu_units::seed& s : seeds) files.push_back({s.name + ".bin", cmu_units::hex(s.unit)});
    return files;
}

// Only the exact value "1" selects writing; unset, empty or "0" leaves the test checking. The null
// test must come first, as std::string can't be built from a null pointer.
bool writing() {
    const char* w = std::getenv("ZEL_WRITE_CORPUS");
    return w && std::string(w) == "1";
}

// Takes `files` by value because writing appends `extra` to it. A checking run never looks at
// `extra`, nor at other files in the folder.
void check_or_write(const std::string& fuzzer, std::vector<corpus_file> files,
                    const std::vector<corpus_file>& extra) {
    const fs::path dir = kCorpus / fuzzer;
    if (writing()) {
        files.insert(files.end(), extra.begin(), extra.end());
        fs::create_directories(dir);
        for (const corpus_file& f : files) {
            // Truncation keeps the tail of a longer old seed from surviving behind a shorter new
            // one.
            std::ofstream out(dir / f.name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
            ASSERT_TRUE(out.good()) << (dir / f.name);
        }
        return;
    }
    for (const corpus_file& f : files) {
        const std::string got = zeltest::read_file((dir / f.name).string());
        // Converting to uint8_t makes bytes from 0x80 up compare equal where char is signed: 0xC3
        // read as -61 becomes 195 again. EXPECT lets one run name every stale file.
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), f.bytes)
            << (dir / f.name) << " is stale or missing: run this test with ZEL_WRITE_CORPUS=1";
    }
}

TEST(fuzz_corpus, control_mu_seeds_are_the_test_units) {
    std::vector<corpus_file> extra = {{"golden_cqmu.bin", golden::kCqmu},
                                      {"golden_prmu.bin", golden::kPrmu},
                                      {"golden_rrmu.bin", golden::kRrmuZone},
                                      {"golden_semu.bin", golden::kSemu}};
    for (const cmu_units::malformed& m : cmu_units::kMalformed) {
        std::string name = "malformed_";
        // Turns a descriptive name into a file name: "a-b c" gives malformed_a_b_c.bin. Names must
        // still differ after this. The cast is needed because isalnum is undefined for negative
        // values.
        for (const char* p = m.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        extra.push_back({name + ".bin", cmu_units::hex(m.unit)});
    }
    check_or_write("tc_send_parse_cmu_fuzz", own_seeds(cmu_units::kCmuSeeds), extra);
}

TEST(fuzz_corpus, condition_report_seeds_are_the_test_units) {
    check_or_write("tc_send_parse_snacr_fuzz", own_seeds(cmu_units::kSnacrSeeds),
                   {{"golden_stored_snacr.bin", golden::kStoredSnacr},
                    {"golden_drmu.bin", golden::kDrmuSameNames},
                    {"golden_semu.bin", golden::kSemu}});
}

}  // namespace
