// The SNA-server stand-in's start, before it listens: what makers killed
// half way left in the objects (a zelnode queue killed after its object, a
// zeltr killed after the record of the object it was receiving, neither
// named by any secure-list entry) is reclaimed once no maker lives, and a
// maker that lives (the makers' lock held) keeps every object; a segment
// that an earlier build made at its own size is made again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "admin/tests/recover/forged_segment.h"
#include "admin/tests/zelnode_run.h"
#include "tc/common/shared_state.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 30000;

struct stand_in_start_reclaims_test : ::testing::Test {
    zeltest::temp_node node;

    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        fs::create_directories(node.path("cpic"));
        std::ofstream(node.path("cpic/server.addr")) << node.path("sna.sock") << "\n";
        // The TP as the stand-in starts it, ending with 0 whatever became of
        // zeltr: the stand-in that started it sees no TP killed and runs no
        // recovery after it.
        std::ofstream(node.path("zeltr.sh")) << "#!/bin/sh\n\"" << tcptest::bin("zeltr") << "\" &\nwait $!\nexit 0\n";
        ::chmod(node.path("zeltr.sh").c_str(), 0755);
    }
    std::unique_ptr<tcptest::process> stand_in(const std::map<std::string, std::string>& env = {}) {
        auto env_all = env;
        env_all["ZEL_SNA_TP_PROGRAM"] = node.path("zeltr.sh");
        auto sna = std::make_unique<tcptest::process>(std::vector<std::string>{tcptest::bin("zelsnasrv")},
                                                      tcptest::process::options{node.dir(), env_all, ""});
        EXPECT_NE(sna->wait_line("listening", kWaitMs), "") << sna->output();
        return sna;
    }
    // What the objects folder holds beyond the store's own lock files, and
    // the records of objects.
    std::vector<std::string> object_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(node.path("objects")))
            if (e.path().filename().string()[0] != '.') out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(stand_in_start_reclaims_test, of_a_killed_queue_and_a_killed_zeltr_once_no_maker_lives) {
    const std::string armed = node.path("die.armed");
    std::ofstream{armed};
    // zeltr killed once the record of the object it receives is made; its
    // stand-in killed after it, so that nobody ran a recovery.
    {
        auto sna = stand_in({{"ZEL_CO_DIE_AFTER", "zeltr@fs_create:" + armed}});
        tcptest::process partner({tcptest::bin("lu62_sender_partner"), "attach:SNAD007:MODE1", "rrmu:1",
                                  "send:65536:turn", "recv", "dtmu:1:1:pattern=5000:-", "send:65536:turn", "recv"},
                                 tcptest::process::options{node.dir(), {}, ""});
        partner.wait(kWaitMs);
        ASSERT_TRUE(tcptest::first_tp_ended(*sna, kWaitMs)) << sna->output();
        ::kill(sna->pid(), SIGKILL);
        sna->wait(kWaitMs);
    }
    // Then zelnode queue killed once its object's content is stored and
    // counted.
    const std::string agent = node.path("agent.in");
    std::ofstream(agent) << zeltest::pattern_bytes(3000, 7);
    tcptest::process queue(
        {tcptest::bin("zelnode"), "queue", "CONN0", "--agent", agent},
        tcptest::process::options{node.dir(), {{"ZEL_CO_DIE_AFTER", "admin_create.stored:" + armed}}, ""});
    const int status = queue.wait(kWaitMs);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << queue.output();
    ::unlink(armed.c_str());
    const size_t left = zeltest::object_numbers(node.dir()).size();
    ASSERT_EQ(left, 2u) << "the killed makers did not leave what the test is about";

    // A maker that lives: the stand-in's start leaves every object.
    {
        const int makers = ::open(node.path("objects/.makers").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(makers, 0);
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        ASSERT_EQ(fcntl(makers, F_OFD_SETLK, &fl), 0);
        auto sna = stand_in();
        EXPECT_NE(sna->output().find("start recovered 0"), std::string::npos) << sna->output();
        EXPECT_EQ(zeltest::object_numbers(node.dir()).size(), left) << sna->output();
        ::close(makers);
    }

    // None lives: reclaimed before the stand-in listens.
    auto sna = stand_in();
    EXPECT_NE(sna->output().find("start recovered 0"), std::string::npos) << sna->output();
    EXPECT_TRUE(zeltest::object_numbers(node.dir()).empty()) << sna->output();
    EXPECT_TRUE(object_files().empty()) << object_files().front();
    const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
    EXPECT_EQ(checked.code, 0) << checked.out;
}

TEST_F(stand_in_start_reclaims_test, makes_a_segment_of_an_earlier_build_again) {
    ASSERT_TRUE(forgetest::as_made_by_another_build(node.dir(), TC_LOCK_OWNER_SEGMENT, forgetest::kEarlierLockOwners));
    auto sna = stand_in();
    EXPECT_NE(sna->output().find("segment MOXTCMLO had 588800 bytes (made by another build): made again with 630784"),
              std::string::npos)
        << sna->output();
    EXPECT_NE(sna->output().find("start recovered 0"), std::string::npos) << sna->output();
    EXPECT_EQ(fs::file_size(node.path("shm/MOXTCMLO")), sizeof(tc_muid_lock_owners) + forgetest::kTrailer);
    const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
    EXPECT_EQ(checked.code, 0) << checked.out;
}

}  // namespace
