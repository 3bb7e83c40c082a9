// The claim of test ports through lock files in one folder that every user
// of the machine shares, as /tmp is shared.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tc/tcpip/tests/support/conv_support.h"

namespace {

TEST(port_claim, the_shared_folder_is_open_to_every_user_like_tmp) {
    const mode_t old_mask = umask(077);   // the most private umask a user may have
    const int port = tcptest::free_port();
    umask(old_mask);
    ASSERT_GT(port, 0);
    struct stat folder {};
    ASSERT_EQ(lstat(tcptest::kPortFolder, &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 01777u);
    struct stat lock {};
    ASSERT_EQ(stat((std::string(tcptest::kPortFolder) + "/" + std::to_string(port)).c_str(), &lock), 0);
    if (lock.st_uid == geteuid()) {   // another user's file stays as it is
        EXPECT_EQ(lock.st_mode & 0777, 0666u);
    }

    // Another user claims a port beside this one.
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to be played";
    const pid_t child = fork();
    if (child == 0) {
        umask(022);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(tcptest::free_port() > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
