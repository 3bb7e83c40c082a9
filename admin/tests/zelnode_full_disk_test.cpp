// A node on a small disk that fills up (a tmpfs of its own, mounted in a
// private mount namespace; skipped where the machine cannot mount one): the
// administration program fails with the disk's cause on the terminal and
// exits, never ends by a signal, and stores nothing half.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tests/support/loop_mount.h"
#include "tests/support/node_fixture.h"
#include "zel_records.h"

namespace {

const char CONFIG[] =
    "local RGN=NETA REN=NODEA\n"
    "pools tx=3 muid=4 cmuq=4\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n";

constexpr unsigned kDiskMb = 8;

struct full_disk : ::testing::Test {
    zeltest::loop_mount disk{zeltest::loop_mount::kind::small_tmpfs, kDiskMb};
    std::optional<zeltest::temp_node> node;
    std::string filler;

    void SetUp() override {
        if (!disk.skipped().empty()) GTEST_SKIP() << disk.skipped();
        node.emplace(disk.dir());
        const std::string cfg = node->path("node.cfg");
        std::ofstream(cfg) << CONFIG;
        const auto r = zeltest::zelnode({"init", cfg});
        ASSERT_EQ(r.code, 0) << r.out;
        filler = disk.dir() + "/filler";
    }
    void TearDown() override {
        if (node) zel::records::forget(node->dir());
        node.reset();
    }

    // Fills the disk up to `left` bytes free (0: full to the last byte).
    void fill(size_t left) {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(65536, 'x');
        for (size_t piece : {size_t{65536}, size_t{4096}, size_t{1}})
            while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
            }
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        if (left > 0) std::filesystem::resize_file(filler, static_cast<uintmax_t>(st.st_size) - left);
    }
};

// Where a semaphore's file gets its block at its first use (a node's
// semaphores are made empty), and the records' shared memory is already
// there (another program of the node has them open). Each command that
// opens the semaphores fails naming the disk's cause and the file.
TEST_F(full_disk, commands_that_open_the_semaphores_fail_with_the_disks_cause) {
    struct stat st {};
    ASSERT_EQ(::stat(node->path("sema/MOXNGFRS").c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 0) << "the semaphores are made at init: the case is not shown";
    // The records stay open in this process, as beside a running agent.
    zel::records& records = zel::records::of(node->dir());
    ASSERT_EQ(records.read([](zel::records_tx&) { return 0; }).code, 0);
    fill(0);
    const std::string cause = "No space left on device: " + node->dir() + "/sema/";
    const std::vector<std::vector<std::string>> commands = {
        {"check"}, {"check", "--repair"}, {"recover"}, {"start", zeltest::bin_path("zeltcps"), "PARTNER1"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
        std::vector<std::string> argv{zeltest::bin_path("zelnode")};
        argv.insert(argv.end(), command.begin(), command.end());
        std::string out;
        const int status = zeltest::run_program(argv, &out);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                       << out;
        EXPECT_NE(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find(cause), std::string::npos) << out;
    }
    // Once there is room again, the same commands find a sound node.
    std::filesystem::remove(filler);
    const auto check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 0) << check.out;
}

// A server object larger than the room left: the copy's own failure is
// what queue says, with the file it could not write, and nothing is left.
TEST_F(full_disk, queue_names_the_disks_cause_for_an_object_that_does_not_fit) {
    const auto first = zeltest::zelnode({"check"});   // the semaphores get their blocks
    ASSERT_EQ(first.code, 0) << first.out;
    zeltest::temp_dir outside;
    const std::string server = outside.dir() + "/server.bin";
    std::ofstream(server, std::ios::binary) << zeltest::pattern_bytes(5u << 20, 7);
    fill(3u << 20);
    const auto r = zeltest::zelnode({"queue", "PARTNER1", "--server", server});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("No space left on device: " + node->dir() + "/objects/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing queued"), std::string::npos) << r.out;
    EXPECT_TRUE(zeltest::object_numbers(node->dir()).empty());
    EXPECT_TRUE(zeltest::queue_ids(node->dir(), "ZELNGSEQ").empty());
    for (const auto& e : std::filesystem::directory_iterator(node->path("objects")))
        EXPECT_EQ(e.path().filename().string()[0], '.') << e.path();
    std::filesystem::remove(filler);
    const auto check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 0) << check.out;
}

}  // namespace
