// ./build.sh test ends with each skipped test and the reason it gave, read
// from ctest's log by tests/support/skipped_tests.awk (ctest says only
// "(Skipped)"). The log below has the form ctest writes.
#include <sys/wait.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace {

// One test's entry in ctest's LastTest.log.
std::string entry(int n, const std::string& name, const std::string& output, bool skipped) {
    // `output` must end with a newline, since the end mark follows it directly. The "/3" is fixed:
    // the log built below has three tests. `skipped` changes just the reason block after the
    // output, so the caller must put the "[  SKIPPED ]" line into `output` itself.
    return std::to_string(n) + "/3 Testing: " + name + "\n" + std::to_string(n) + "/3 Test: " + name +
           "\nCommand: \"/b/bin/x_tests\" \"--gtest_filter=" + name + "\"\nDirectory: /b\n\"" + name +
           "\" start time: Dec 17 16:33 UTC\nOutput:\n----------------------------------------------------------\n"
           "[ RUN      ] " + name + "\n" + output + "<end of output>\nTest time =   1.98 sec\n"
           "----------------------------------------------------------\n" +
           (skipped ? "Test Pass Reason:\nSkip regular expression found in output. Regex=[\\[  SKIPPED \\]]\n"
                    : "Test Passed.\n") +
           "\"" + name + "\" end time: Dec 17 16:33 UTC\n\n";
}

// Covers three cases: a skip with a reason, a pass, and a skip that printed no reason.
TEST(skipped_list, each_skipped_test_is_listed_with_its_reason) {
    zeltest::temp_dir dir;
    const std::string log = dir.dir() + "/LastTest.log";
    // The stream lives until the end of this whole statement and then closes, so awk reads a
    // complete log.
    std::ofstream(log) << "Start testing: Dec 17 16:26 UTC\n----------------------------------------------------------\n"
                       << entry(1, "suite.needs_root", "../a_test.cpp:31: Skipped\na second user needs root to be played\n"
                                "[  SKIPPED ] suite.needs_root (0 ms)\n", true)
                       << entry(2, "suite.passes", "[       OK ] suite.passes (3 ms)\n", false)
                       << entry(3, "p/suite.quiet/1", "[  SKIPPED ] p/suite.quiet/1 (0 ms)\n", true);
    std::string out;
    const int status = zeltest::run_program(
        {"/usr/bin/awk", "-f", std::string(ZEL_SOURCE_DIR) + "/tests/support/skipped_tests.awk", log}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The comparison is exact: the passing test gives no line, the "a_test.cpp:31: Skipped" line
    // is not taken for the reason, and the order is the log's. Standard error is captured too, so
    // a warning from awk would also fail here.
    EXPECT_EQ(out, "  suite.needs_root: a second user needs root to be played\n"
                   "  p/suite.quiet/1: (no reason given)\n");
}

}  // namespace
