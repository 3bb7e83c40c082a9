// Secure queues under kill -9: writer programs add, rewrite and delete
// self-checking elements and are killed at random moments, one or two at a
// time. After every kill each element that a writer reported written must be
// there with its last reported contents (or the rewrite that was under way),
// nothing must come back that was deleted, and no element, read then or while
// the writers ran, may be torn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/zelco/tests/child_process.h"
#include "platform/zelco/tests/secq_element.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"
#include "zel_node.h"
#include "zel_records.h"
#include "zelco.h"

namespace {

using key8 = std::array<uint8_t, 8>;
using clock_type = std::chrono::steady_clock;
constexpr const char* QUEUE = "ZELNGSEQ";
constexpr uint16_t SCAN_IDS = 1024;  // far above what the writers ever hold at once

struct element {
    uint32_t tag = 0;
    uint32_t version = 0;
    key8 key{};
};

// What one writer reported on its output.
struct writer_log {
    uint32_t tag = 0;
    std::map<uint16_t, element> live;  // reported written and not deleted
    char pending = 0;                  // 'a', 'u' or 'd': under way when it died
    uint16_t pending_id = 0;
    uint32_t pending_version = 0;
    size_t parsed = 0;
    bool ready = false;
    unsigned done = 0;
};

bool parse_key(const char* hex, key8& key) {
    for (int i = 0; i < 8; ++i) {
        unsigned v = 0;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
        key[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    }
    return true;
}

void follow(writer_log& w, const std::string& out) {
    for (size_t nl; (nl = out.find('\n', w.parsed)) != std::string::npos; w.parsed = nl + 1) {
        const std::string line = out.substr(w.parsed, nl - w.parsed);
        char op = 0;
        unsigned a = 0, b = 0;
        char hex[17] = {};
        sscanf(line.c_str(), "%c %u %u %16s", &op, &a, &b, hex);
        const auto id = static_cast<uint16_t>(a);
        switch (op) {
        case 'R': w.ready = true; break;
        case 'a':
            w.pending = 'a';
            w.pending_version = a;
            break;
        case 'u':
            w.pending = 'u';
            w.pending_id = id;
            w.pending_version = b;
            break;
        case 'd':
            w.pending = 'd';
            w.pending_id = id;
            break;
        case 'A': {
            element e{w.tag, b, {}};
            EXPECT_TRUE(parse_key(hex, e.key)) << line;
            EXPECT_FALSE(w.live.count(id)) << "id handed out twice: " << line;
            w.live[id] = e;
            w.pending = 0;
            ++w.done;
            break;
        }
        case 'U':
            EXPECT_TRUE(w.live.count(id)) << line;
            w.live[id].version = b;
            w.pending = 0;
            ++w.done;
            break;
        case 'D':
            w.live.erase(id);
            w.pending = 0;
            ++w.done;
            break;
        default: ADD_FAILURE() << "writer " << w.tag << " said: " << line;
        }
    }
}

// Every element of the queue; any element that does not check fails the test.
std::map<uint16_t, element> scan(co_secq_handle q, const char* when) {
    std::map<uint16_t, element> found;
    std::vector<uint8_t> buf(CO_SECQ_MAX_ELEMENT);
    for (uint32_t id = 0; id < SCAN_IDS; ++id) {
        uint32_t length = static_cast<uint32_t>(buf.size());
        element e;
        const uint16_t rc = co_getelt_secq(nullptr, q, buf.data(), &length, static_cast<uint16_t>(id), e.key.data());
        if (rc == CO_SECQ_NOT_FOUND) continue;
        secq_element::info info;
        if (rc != 0 || !secq_element::check(buf.data(), length, &info)) {
            ADD_FAILURE() << when << ": element " << id << " unreadable or torn, rc " << rc << ", length " << length;
            continue;
        }
        e.tag = info.tag;
        e.version = info.version;
        found[static_cast<uint16_t>(id)] = e;
    }
    return found;
}

struct kill_stats {
    unsigned rounds = 0, two_writer_rounds = 0, reported = 0, killed_mid_operation = 0;
    unsigned unreported_adds_found = 0, unreported_rewrites_found = 0, scans_while_writing = 0;
};

// Checks the queue after the round's writers died against what they and the
// rounds before reported; returns what the queue now holds.
std::map<uint16_t, element> verify(co_secq_handle q, const std::map<uint16_t, element>& kept,
                                   const std::vector<writer_log>& writers, kill_stats& stats, unsigned round) {
    const std::string when = "after round " + std::to_string(round);
    auto present = scan(q, when.c_str());
    for (const auto& [id, e] : kept) {
        auto it = present.find(id);
        if (it == present.end()) {
            ADD_FAILURE() << when << ": element " << id << " of an earlier round lost";
            continue;
        }
        EXPECT_EQ(it->second.tag, e.tag) << when << ", id " << id;
        EXPECT_EQ(it->second.version, e.version) << when << ", id " << id;
        EXPECT_EQ(it->second.key, e.key) << when << ", id " << id;
    }
    for (const auto& w : writers) {
        if (w.pending) ++stats.killed_mid_operation;
        for (const auto& [id, e] : w.live) {
            auto it = present.find(id);
            const bool own = it != present.end() && it->second.tag == w.tag;
            if (w.pending == 'd' && w.pending_id == id) {
                // Deleted or not; if still there, unchanged.
                if (own) {
                    EXPECT_EQ(it->second.version, e.version) << when << ", id " << id;
                }
                continue;
            }
            if (!own) {
                ADD_FAILURE() << when << ": writer " << w.tag << " lost element " << id << " version "
                              << e.version;
                continue;
            }
            EXPECT_EQ(it->second.key, e.key) << when << ", id " << id;
            if (w.pending == 'u' && w.pending_id == id && it->second.version == w.pending_version) {
                ++stats.unreported_rewrites_found;
                continue;
            }
            EXPECT_EQ(it->second.version, e.version) << when << ", writer " << w.tag << ", id " << id;
        }
    }
    for (const auto& [id, p] : present) {
        if (kept.count(id)) continue;
        const writer_log* owner = nullptr;
        for (const auto& w : writers)
            if (w.tag == p.tag) owner = &w;
        if (!owner) {
            ADD_FAILURE() << when << ": element " << id << " of unknown writer " << p.tag;
            continue;
        }
        if (owner->live.count(id)) continue;
        // Only the add under way at the kill may have left an unreported element.
        if (owner->pending == 'a' && p.version == owner->pending_version)
            ++stats.unreported_adds_found;
        else
            ADD_FAILURE() << when << ": element " << id << " version " << p.version << " of writer " << p.tag
                          << " was never reported or was deleted";
    }
    return present;
}

TEST(co_secq_kill, reported_elements_survive_kill_9_and_none_is_torn) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_secure_queue(node.dir(), QUEUE), 0);
    co_secq_handle q = 0;
    ASSERT_EQ(co_open_secq(nullptr, QUEUE, &q, 100, 512, "DX"), 0);

    std::mt19937 rng(zeltest::test_seed());
    const auto start = clock_type::now();
    constexpr unsigned MIN_ROUNDS = 10;
    constexpr unsigned MAX_ROUNDS = 48;
    constexpr auto BUDGET = std::chrono::seconds(10);  // for the rounds beyond the first MIN_ROUNDS
    kill_stats stats;
    std::map<uint16_t, element> kept;  // elements no running writer touches

    for (unsigned round = 1; round <= MAX_ROUNDS && (round <= MIN_ROUNDS || clock_type::now() - start < BUDGET);
         ++round) {
        const unsigned count = round % 2 ? 1 : 2;
        std::vector<writer_log> logs(count);
        std::vector<std::unique_ptr<zeltest::child_process>> writers;
        std::vector<clock_type::time_point> deadline(count);
        std::vector<bool> dead(count, false);
        // Writes a writer must report before its kill window opens. A slow
        // disk (fsync under load) must not let every kill land before the
        // first write is done: the first writer of a round always completes
        // one, the second may be killed in its very first write.
        std::vector<unsigned> arm_after(count);
        bool never_ready = false;
        for (unsigned k = 0; k < count; ++k) {
            logs[k].tag = round * 2 + k;
            writers.push_back(std::make_unique<zeltest::child_process>(std::vector<std::string>{
                zeltest::bin_path("secq_writer"), QUEUE, std::to_string(logs[k].tag), std::to_string(rng())}));
            ASSERT_TRUE(writers[k]->started());
            // Now and then during start-up and opening, otherwise while it works.
            deadline[k] = rng() % 8 == 0 ? clock_type::now() + std::chrono::microseconds(rng() % 5000)
                                         : clock_type::time_point::max();
            arm_after[k] = k == 0 ? 1 : rng() % 2;
        }
        const auto give_up = clock_type::now() + std::chrono::seconds(5);
        for (unsigned alive = count; alive > 0;) {
            for (unsigned k = 0; k < count; ++k) {
                if (dead[k]) continue;
                writers[k]->read_some(0);
                follow(logs[k], writers[k]->output());
                if (logs[k].ready && logs[k].done >= arm_after[k] && deadline[k] == clock_type::time_point::max())
                    deadline[k] = clock_type::now() + std::chrono::microseconds(rng() % 40000);
                if (clock_type::now() >= deadline[k] || clock_type::now() > give_up) {
                    const bool at_deadline = clock_type::now() >= deadline[k];
                    const int status = writers[k]->kill_and_wait();
                    follow(logs[k], writers[k]->output());
                    if (!logs[k].ready && !at_deadline) never_ready = true;
                    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                        << "writer ended by itself, status " << status << ": " << writers[k]->output();
                    dead[k] = true;
                    --alive;
                }
            }
            if (alive && count == 2) {
                scan(q, "while writing");
                ++stats.scans_while_writing;
            } else if (alive) {
                writers[0]->read_some(1);
            }
        }
        ASSERT_FALSE(never_ready) << "a writer never got ready";
        for (const auto& w : logs) stats.reported += w.done;
        ++stats.rounds;
        if (count == 2) ++stats.two_writer_rounds;
        if (::testing::Test::HasFailure()) break;

        kept = verify(q, kept, logs, stats, round);
        if (::testing::Test::HasFailure()) break;
        // Keep half for later rounds, so that they are checked again after
        // further kills; drop the rest so that the queue stays small.
        for (auto it = kept.begin(); it != kept.end();) {
            if (rng() % 2) {
                ASSERT_EQ(co_delelt_secq(nullptr, q, it->first), 0);
                it = kept.erase(it);
            } else {
                ++it;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::cout << "kill test: " << stats.rounds << " rounds (" << stats.two_writer_rounds << " with two writers) in "
              << seconds << " s; " << stats.reported << " writes reported; " << stats.killed_mid_operation
              << " kills during an operation; unreported adds found " << stats.unreported_adds_found
              << ", unreported rewrites found " << stats.unreported_rewrites_found << "; "
              << stats.scans_while_writing << " scans while writing\n";
    EXPECT_GE(stats.rounds, MIN_ROUNDS);
    // Loose bounds: a loaded machine slows the writers, but a run that
    // hardly wrote or never killed a writer mid-operation proves nothing.
    EXPECT_GE(stats.reported, stats.rounds / 4) << "the writers hardly wrote anything";
    EXPECT_GE(stats.killed_mid_operation, stats.rounds / 8);

    // The killed writers left nothing half-written: the node's records pass
    // their check in a fresh process.
    const pid_t checker = fork();
    if (checker == 0) {
        zel::records::forget(node.dir());
        co_secq_handle again = 0;
        _exit(co_open_secq(nullptr, QUEUE, &again, 100, 512, "DX"));
    }
    int status = -1;
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(co_close_secq(nullptr, q), 0);
}

}  // namespace
