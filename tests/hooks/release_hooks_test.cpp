// A program built without the test hooks (the release build) ignores every
// hook's variable and carries none of their names; the same program built
// with them obeys each, so the probe does reach the hooks.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace {

// Holds the raw wait status, not an exit code: callers test WIFEXITED or WIFSIGNALED before they
// read a code or a signal from it.
struct probe_result {
    int status = 0;
    std::string output;
};

// Both builds get the same variables and the same argument, so a difference in output can come
// only from the build. The path in `trigger` must end in "/now" to match ZEL_FAIL_SYNC_SUFFIX, and
// the probe also takes it as the file to sync.
probe_result run_probe(const std::string& program, const std::string& trigger) {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"ZEL_BOOT_ID", "boot-of-a-test"},
        {"ZEL_CO_DIE_AFTER", "probe_point:" + trigger},
        {"ZEL_CO_FULL_DISK", trigger},
        {"ZEL_CO_MALLOC_FAIL", "probe:1"},
        {"ZEL_CO_CALL_FAIL", "probe_call:7"},
        {"ZEL_FAIL_SYNC_SUFFIX", "/now"},
    };
    probe_result r;
    r.status = zeltest::run_program({zeltest::bin_path(program), trigger}, &r.output, 30000, "", env);
    return r;
}

std::string this_boot() {
    // The kernel ends the id with a newline, which has to go because the expected output is
    // compared byte for byte.
    std::string id = zeltest::read_file("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

TEST(test_hooks, a_release_program_ignores_them_and_a_test_build_obeys) {
    zeltest::temp_dir dir;
    const std::string trigger = dir.dir() + "/now";
    // The probe opens this file without O_CREAT. If it were missing, the child would exit with 2
    // and the release run would print "exit 2" instead of "no".
    std::ofstream(trigger) << "";

    const probe_result release = run_probe("hook_probe_release", trigger);
    ASSERT_TRUE(WIFEXITED(release.status) && WEXITSTATUS(release.status) == 0) << release.output;
    EXPECT_EQ(release.output, "boot " + this_boot() +
                                  "\nfull disk no\nallocation fails no\ncall fails no\nsync fails no\nlived on\n");

    const probe_result tested = run_probe("hook_probe_tested", trigger);
    // SIGKILL cannot be handled, so nothing is flushed at death. The lines before it arrive
    // because the probe flushes stdout just before its kill point, and "lived on" must be absent.
    ASSERT_TRUE(WIFSIGNALED(tested.status) && WTERMSIG(tested.status) == SIGKILL) << tested.output;
    EXPECT_EQ(tested.output,
              "boot boot-of-a-test\nfull disk yes\nallocation fails yes\ncall fails 7\nsync fails exit 74\n");
}

TEST(test_hooks, a_release_program_carries_no_hook_name) {
    const std::string release = zeltest::read_file(zeltest::bin_path("hook_probe_release"));
    const std::string tested = zeltest::read_file(zeltest::bin_path("hook_probe_tested"));
    // A search in an empty string finds nothing, so an unread program would pass the checks for
    // absent names.
    ASSERT_FALSE(release.empty());
    for (const char* name : {"ZEL_BOOT_ID", "ZEL_CO_DIE_AFTER", "ZEL_CO_FULL_DISK", "ZEL_CO_MALLOC_FAIL",
                             "ZEL_CO_CALL_FAIL", "ZEL_FAIL_SYNC_SUFFIX"}) {
        EXPECT_EQ(release.find(name), std::string::npos) << name;
        // The control for the line above: it shows that a compiled-in name can be found as plain
        // bytes in a program.
        EXPECT_NE(tested.find(name), std::string::npos) << name;
    }
}

}  // namespace
