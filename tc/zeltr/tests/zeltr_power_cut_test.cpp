// A power cut after zeltr acknowledged distributions. These cases rebuilt
// the disk from the node's journal (its length at each sync), which the
// records database has replaced: there is no journal to cut any more. The
// power-cut simulator (tests/powercut/) builds the disk states from the
// file operations the programs really make, for both engines, and replaces
// them; they stay here, skipped, so that their names say what it covers.
#include <gtest/gtest.h>

namespace {

constexpr const char* kReplaced =
    "built on the node's journal, which the records database replaced: the power-cut simulator's tests "
    "(tests/powercut/) replace this case";

TEST(zeltr_power_cut_test, every_acknowledged_distribution_survives_a_power_cut_through_the_journal) {
    GTEST_SKIP() << kReplaced;
}

TEST(zeltr_power_cut_test, a_power_cut_at_a_random_moment_loses_nothing_acknowledged) { GTEST_SKIP() << kReplaced; }

TEST(zeltr_power_cut_test, an_acknowledged_mu_id_stays_completed_after_a_power_cut) { GTEST_SKIP() << kReplaced; }

}  // namespace
