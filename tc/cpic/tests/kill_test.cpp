// Killed ends of real conversations: a partner or a task killed at a random
// moment ends that one conversation cleanly (a resource failure for the
// survivor, never a hang, a crash or the end of the node), and the
// SNA-server stand-in goes on serving attaches.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tc/cpic/tests/support/cpic_support.h"
#include "tests/support/test_seed.h"

namespace {

using cpictest::joined;

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class cpic_kill : public cpictest::cpic_node {};

TEST_F(cpic_kill, killed_partners_and_tasks_end_only_their_conversation) {
    tcptest::process server({tcptest::bin("zelsnasrv")},
                            {node.path(),
                             {{"ZEL_SNA_TP_PROGRAM", tcptest::bin("cpic_conv_task")},
                              {"CPIC_TASK_STEPS", "- accept recv"},
                              {"CPIC_TASK_OUT", task_out()}},
                             ""});
    ASSERT_NE(server.wait_line("listening", 20000), "");
    std::vector<std::string> script = {tcptest::bin("lu62_sender_partner"), "--connect", address(), "attach:SNAD007"};
    for (int i = 0; i < 150; ++i) {
        script.push_back("rec:" + std::to_string(100 + i));
        script.push_back("send:" + std::to_string(7 + i % 50));
        if (i % 5 == 4) script.push_back("sleep:1");   // the conversation lasts a while
    }
    script.push_back("turn");
    script.push_back("wait-close");

    std::mt19937 random(zeltest::test_seed(20261216));
    const int kRounds = 24;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool kill_partner = round % 2 == 0;
        const size_t ends_before = lines_starting(read_text(task_out()), "end").size();
        long tp = 0;
        {
            tcptest::process partner(script, {node.path(), {}, ""});
            // The round's task, once the stand-in has started it.
            for (int waited = 0; waited < 20000; waited += 20) {
                const auto started = lines_starting(server.output(), "started ");
                if (static_cast<int>(started.size()) >= round) {
                    tp = std::strtol(started[round - 1].substr(started[round - 1].rfind(' ') + 1).c_str(), nullptr, 10);
                    break;
                }
                server.wait_line("no such line", 20);
            }
            ASSERT_GT(tp, 0) << server.output();
            usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(random));
            if (!kill_partner) {
                kill(static_cast<pid_t>(tp), SIGKILL);
                partner.wait(30000);   // the partner sees the end of the socket
            }
            // Leaving the scope kills a partner that still runs (kill -9).
        }
        // The task ends on its own: its receive reports the lost partner.
        for (int waited = 0; waited < 30000 && kill(static_cast<pid_t>(tp), 0) == 0; waited += 10) {
            std::ifstream stat("/proc/" + std::to_string(tp) + "/stat");
            std::string text;
            std::getline(stat, text);
            if (text.empty() || text[text.rfind(')') + 2] == 'Z') break;
            usleep(10000);
        }
        const std::string out = read_text(task_out());
        const size_t ends = lines_starting(out, "end").size();
        if (kill_partner) {
            EXPECT_EQ(ends, ends_before + 1) << out;
            const auto recvs = lines_starting(out, "recv ");
            ASSERT_FALSE(recvs.empty());
            const std::string& last = recvs.back();
            // Killed before its turn-around, or (rarely) after it.
            EXPECT_TRUE((last.find("recv 6 ") == 0 && last.find("allocated=0 sense=10086047") != std::string::npos) ||
                        last.find("recv 225 ") == 0)
                << last;
        }
    }
    const std::string log = node.log();
    EXPECT_EQ(tcptest::count_msg(log, 35845), 0u) << log;
    EXPECT_EQ(tcptest::count_msg(log, 40494), 0u) << log;
    // Every task whose partner was killed ran to its end.
    EXPECT_GE(lines_starting(read_text(task_out()), "end").size(), static_cast<size_t>(kRounds / 2));
}

}  // namespace
