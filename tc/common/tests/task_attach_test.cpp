// The test task's attach and detach: a test program that attaches and
// detaches many tasks in one process must not run out of descriptors.
#include <dirent.h>

#include <gtest/gtest.h>

#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace {

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(task_attach, detach_gives_back_every_descriptor_of_the_attach) {
    zeltest::temp_node node;
    ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
    // The first attach may open what the process keeps for good (the log).
    tws* ws = zeltest::attach_task(0, 0);
    ASSERT_NE(ws, nullptr);
    zeltest::detach_task(ws);
    const int before = open_descriptors();
    for (int i = 0; i < 50; ++i) {
        ws = zeltest::attach_task(static_cast<uint16_t>(i % 2), 0);
        ASSERT_NE(ws, nullptr) << "attach " << i;
        zeltest::detach_task(ws);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
