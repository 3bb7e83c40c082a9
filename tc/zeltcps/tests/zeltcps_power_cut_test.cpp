// A power cut while zeltcps sends queued distributions. The case rebuilt the
// disk from the node's journal (its length at each sync), which the records
// database has replaced: there is no journal to cut any more. The power-cut
// simulator (tests/powercut/) builds the disk states from the file
// operations the programs really make, for both engines, and replaces it;
// it stays here, skipped, so that its name says what it covers.
#include <gtest/gtest.h>

namespace {

TEST(zeltcps_power_cut, a_power_cut_at_a_random_moment_loses_and_repeats_no_distribution) {
    GTEST_SKIP() << "built on the node's journal, which the records database replaced: the power-cut simulator's "
                    "tests (tests/powercut/) replace this case";
}

}  // namespace
