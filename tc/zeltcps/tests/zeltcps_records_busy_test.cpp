// A program stopped inside its write transaction on the node's records (a
// zelnode command under Ctrl-Z or a debugger) while zeltcps sends: the
// agent's next records change fails once the wait's bound has passed, and
// that ends its conversation as a lost one does, never the node. Once the
// program goes on, plain starts deliver every distribution, each once.
//
// The bound is ZEL_RECORDS_WAIT_MS (this test: ZEL_RECORDS_BUSY_BOUND_MS,
// default 1000); the pause ZEL_RECORDS_BUSY_PAUSE_MS (default three bounds).
// By hand: ZEL_RECORDS_BUSY_BOUND_MS=10000 ZEL_RECORDS_BUSY_PAUSE_MS=60000.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tc/common/moxtucm2_services.h"
#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

long env_ms(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

struct zeltcps_records_busy : zeltcpstest::zeltcps_node {};

TEST_F(zeltcps_records_busy, a_writer_stopped_in_its_transaction_ends_the_conversation_never_the_node) {
    const long bound_ms = env_ms("ZEL_RECORDS_BUSY_BOUND_MS", 1000);
    // The writer stays stopped until the start has ended, for at most this
    // long (a sanitizer build starts its programs slowly).
    const long pause_ms = env_ms("ZEL_RECORDS_BUSY_PAUSE_MS", 15 * bound_ms);
    setenv("ZEL_RECORDS_WAIT_MS", std::to_string(bound_ms).c_str(), 1);   // for every program started here
    constexpr int kDistributions = 3;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < kDistributions; ++i) {
        sent.push_back(sendtest::pattern(5000 + static_cast<size_t>(i) * 700, 30 + i));
        queue({"--server", write_file("server" + std::to_string(i), sent.back())});
    }
    const std::string state = path("partner.state");
    std::ofstream(state) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
    ASSERT_TRUE(start_partner({"--state", state, "--repeat", "0", "node"}));

    // The writer, stopped inside its transaction with the write lock.
    const std::string mark = path("held");
    const pid_t holder = fork();
    if (holder == 0) {
        execl(tcptest::bin("records_tool").c_str(), "records_tool", "hold", node.dir().c_str(), mark.c_str(), nullptr);
        _exit(98);
    }
    for (int i = 0; i < 5000 && access(mark.c_str(), F_OK) != 0; ++i) usleep(1000);
    ASSERT_EQ(access(mark.c_str(), F_OK), 0);

    const auto begin = std::chrono::steady_clock::now();
    auto router = router_start();
    // Waits for the start's end while the writer is still stopped (a start
    // still running at the pause's end is killed: the agent waited too long).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        begin + std::chrono::milliseconds(pause_ms) - std::chrono::steady_clock::now());
    const bool ended_in_pause = router->wait(static_cast<int>(std::max<long>(left.count(), 0))) >= 0;
    kill(holder, SIGCONT);
    int st = 0;
    waitpid(holder, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the writer, continued, commits";
    const int code = exit_code(*router);
    const std::string first_start = zelnode_output;
    EXPECT_TRUE(ended_in_pause) << "the agent waited past the bound: " << first_start << log();
    // zelnode start says the conversation failed after it opened (10) and
    // that the next start resumes it.
    EXPECT_EQ(code, 10) << first_start << log();
    EXPECT_NE(first_start.find("the next start resumes it"), std::string::npos) << first_start;
    EXPECT_EQ(tc_get_shutdown(t->ctl), 0) << log();
    EXPECT_EQ(logged(TC_MSG_SHUTDOWN), 0u) << log();
    EXPECT_GE(logged(TC_MSG_RECORDS_BUSY), 1u) << log();

    // Plain starts finish what the first one left.
    for (int i = 0; i < 5 && !secure_list().empty(); ++i)
        EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
    EXPECT_TRUE(secure_list().empty()) << log();
    partner.reset();
    const std::vector<std::string> delivered = record_of("delivered ");
    EXPECT_EQ(delivered.size(), static_cast<size_t>(kDistributions)) << log();
    std::vector<int> times(sent.size(), 0);
    for (int k = 1; k <= kDistributions; ++k) {
        const std::vector<uint8_t> got = read_bytes(objects() + "/dist-" + std::to_string(k) + ".server");
        for (size_t n = 0; n < sent.size(); ++n) times[n] += got == sent[n];
    }
    for (size_t n = 0; n < sent.size(); ++n) EXPECT_EQ(times[n], 1) << "distribution " << n;
    expect_consistent();
    expect_all_given_back();
}

}  // namespace
