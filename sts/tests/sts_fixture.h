// A node with the scheduled-work memory for the STS sender's tests: requests
// scheduled through zelswadm, zelsts run as a real program (with the scripted
// RB back end and whatever environment a test adds), and readers of what it
// left behind: the log's message numbers, the RB calls, the request records
// and the shared memory.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zelsw/sw_admin.h"
#include "platform/zelsw/tests/sw_lock_holder.h"
#include "sts/moxsvmln.h"
#include "tests/support/node_fixture.h"
#include "zelco.h"
#include "zelsw.h"

namespace ststest {

using env_list = std::vector<std::pair<std::string, std::string>>;

// A run of zelsts after a setup, with environment additions, and the message
// that the run is to log.
struct run_case {
    const char* what;
    std::function<void()> setup;
    env_list env;
    const char* message;
};

struct rb_call {
    std::string kind;
    uint16_t result = 0;
    std::string bytes;
};

// A request record of `size` bytes: a byte pattern with the correlator
// `tag`, status 1 and four bytes of correlation data.
inline std::string make_record(size_t size, const std::string& tag) {
    std::string r(size, '\0');
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<char>(i * 7 + tag.size());
    auto put16 = [&](size_t at, uint16_t v) {
        if (at + 2 > size) return;
        r[at] = static_cast<char>(v & 0xFF);
        r[at + 1] = static_cast<char>(v >> 8);
    };
    if (size >= RR_OFF_CORRELATOR + 88) {
        std::memset(r.data() + RR_OFF_CORRELATOR, 0, 88);
        std::memcpy(r.data() + RR_OFF_CORRELATOR, tag.data(), std::min<size_t>(tag.size(), 88));
    }
    put16(RR_OFF_STATUS, 1);
    put16(RR_OFF_DATA_LENGTH, 4);
    if (size >= RR_OFF_DATA + 4) std::memcpy(r.data() + RR_OFF_DATA, "DATA", 4);
    return r;
}

inline std::string hex_text(const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char ch : s) {
        std::snprintf(b, sizeof b, "%02X", ch);
        out += b;
    }
    return out;
}

struct sts_node : ::testing::Test {
    zeltest::temp_node node;
    env_list common_env;                // added to every run of zelsts and zelswadm

    // Runs a program with the environment additions; its wait status.
    int run(const std::vector<std::string>& argv, const env_list& env, std::string* out = nullptr) {
        env_list all = common_env;
        all.insert(all.end(), env.begin(), env.end());
        return zeltest::run_program(argv, out, 30000, "", all);
    }

    void admin(const std::vector<std::string>& args) {
        std::vector<std::string> argv{zeltest::bin_path("zelswadm")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int status = run(argv, {}, &out);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }

    // The scheduled-work memory with the connections PARTNER1 (RB name
    // `rb_one`) and PARTNER2 (RB.TWO), and an empty RB script.
    void make_node(const std::string& entries, const std::string& max_tasks, const std::string& rb_one) {
        admin({"create", "--queues", "8", "--entries", entries, "--max-tasks", max_tasks, "--lock-wait", "30"});
        admin({"conn", "PARTNER1", "--rb", rb_one});
        admin({"conn", "PARTNER2", "--rb", "RB.TWO"});
        script("");
    }

    // Schedules a record; its element id in ZELSHSCH.
    uint16_t schedule(const std::string& conn, const std::string& priority, const std::string& record,
                      const std::vector<std::string>& more = {}) {
        static int n = 0;
        const std::string file = node.path("record." + std::to_string(++n));
        std::ofstream(file, std::ios::binary) << record;
        std::vector<std::string> argv{zeltest::bin_path("zelswadm"), "schedule", conn, priority, "--record", file};
        argv.insert(argv.end(), more.begin(), more.end());
        std::string out;
        int status = run(argv, {}, &out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        unsigned work = 0, rid = 0;
        EXPECT_EQ(std::sscanf(out.c_str(), "work %u record %u", &work, &rid), 2) << out;
        return static_cast<uint16_t>(rid);
    }

    // Schedules a record as a scheduler outside the system could, past
    // zelswadm's checks: written to ZELSHSCH and chained with its window.
    uint16_t schedule_raw(const std::string& conn, uint16_t chain_id, const std::string& record,
                          const sw_exec_window& window = {}) {
        void* ws = co_init_task("ststest", 16, 0);
        co_secq_handle q = 0;
        uint16_t rid = 0;
        uint8_t key[8];
        EXPECT_EQ(co_open_secq(ws, "ZELSHSCH", &q, 128, 512, "D "), 0);
        EXPECT_EQ(co_add_secq(ws, q, record.data(), static_cast<uint32_t>(record.size()), &rid, key), 0);
        EXPECT_EQ(co_close_secq(ws, q), 0);
        EXPECT_EQ(coi_term_task(ws, 0), 0);
        with_sw([&](sw_context& c) {
            uint16_t work = SW_NONE;
            EXPECT_EQ(zelsw::schedule(&c, conn, chain_id, rid, window, &work), 0);
        });
        return rid;
    }

    // The RB script for the next runs.
    void script(const std::string& lines) {
        std::ofstream(node.path("rb.script")) << lines;
        std::remove(node.path("rb.script.calls").c_str());
    }

    // Runs zelsts [args] with the scripted RB API; its exit code.
    int sts(const env_list& env = {}, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{zeltest::bin_path("zelsts")};
        argv.insert(argv.end(), args.begin(), args.end());
        env_list all{{"ZEL_RB_SCRIPT", node.path("rb.script")}};
        all.insert(all.end(), env.begin(), env.end());
        int status = run(argv, all, &last_output);
        EXPECT_TRUE(WIFEXITED(status)) << last_output;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string last_output;

    std::string log() { return zeltest::read_file(node.path("log/node.log")); }

    // The message numbers of the log, in hex ("8A01"), with the insert of
    // the connection messages ("8A08 A").
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string date, time, who, number;
            words >> date >> time >> who >> number;
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04lX", std::strtoul(number.c_str(), nullptr, 10));
            std::string m = hex;
            const bool named = m == "8A08" || m == "8A09" || m == "8A16" || m == "8A17" || m == "8A18" ||
                               m == "8A1A";
            for (const char* key : {"Connection name ", "connection "}) {
                if (!named) break;
                std::size_t at = line.find(key);
                if (at == std::string::npos) continue;
                at += std::strlen(key);
                if (line.compare(at, 19, "<queue disappeared>") == 0)
                    m += " <gone>";
                else
                    m += " " + line.substr(at, line.find_first_of(" .", at) - at);
                break;
            }
            out.push_back(m);
        }
        return out;
    }
    size_t count_message(const std::string& hex) {
        size_t n = 0;
        for (const auto& m : messages()) n += m.rfind(hex, 0) == 0;
        return n;
    }

    std::vector<rb_call> rb_calls() {
        std::vector<rb_call> out;
        std::istringstream in(zeltest::read_file(node.path("rb.script.calls")));
        std::string kind, result, hex;
        while (in >> kind >> result >> hex) {
            rb_call c{kind, static_cast<uint16_t>(std::strtoul(result.c_str(), nullptr, 16)), ""};
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                c.bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
            out.push_back(c);
        }
        return out;
    }
    std::string rb_kinds() {
        std::string s;
        for (const auto& c : rb_calls()) s += (s.empty() ? "" : " ") + c.kind;
        return s;
    }

    // A request record as ZELSHSCH holds it now.
    std::string record(uint16_t rid) {
        void* ws = co_init_task("ststest", 16, 0);
        co_secq_handle q = 0;
        std::string out;
        if (co_open_secq(ws, "ZELSHSCH", &q, 128, 512, "D ") == 0) {
            std::string buf(CO_SECQ_MAX_ELEMENT, '\0');
            uint32_t length = static_cast<uint32_t>(buf.size());
            uint8_t key[8];
            if (co_getelt_secq(ws, q, buf.data(), &length, rid, key) == 0) out = buf.substr(0, length);
            EXPECT_EQ(co_close_secq(ws, q), 0);
        }
        EXPECT_EQ(coi_term_task(ws, 0), 0);
        return out;
    }
    static uint16_t status_of(const std::string& record) {
        return static_cast<uint16_t>(static_cast<uint8_t>(record.at(RR_OFF_STATUS)) |
                                     static_cast<uint8_t>(record.at(RR_OFF_STATUS + 1)) << 8);
    }

    // Runs fn on the shared memory under its lock.
    void with_sw(const std::function<void(sw_context&)>& fn) {
        void* ws = co_init_task("ststest", 16, 0);
        sw_context c{};
        ASSERT_EQ(sw_open(ws, &c), SW_OK);
        ASSERT_EQ(sw_lock(ws, &c), SW_OK);
        fn(c);
        EXPECT_EQ(sw_unlock(ws, &c), SW_OK);
        EXPECT_EQ(coi_term_task(ws, 0), 0);
    }
    sw_conn_queue queue(const std::string& name) {
        sw_conn_queue out{};
        with_sw([&](sw_context& c) {
            sw_conn_id id{};
            std::memcpy(id.name, name.data(), name.size());
            id.index = SW_NONE;
            if (sw_conn_queue* q = sw_get_q_ptr(nullptr, &c, &id)) out = *q;
        });
        return out;
    }
    // Record ids and flags along a chain ("rid:flags" in hex).
    std::string chain(const std::string& conn, int which) {
        std::string out;
        with_sw([&](sw_context& c) {
            const sw_chain_head* head = &c.header->completed;
            if (which < 3) {
                sw_conn_id id{};
                std::memcpy(id.name, conn.data(), conn.size());
                id.index = SW_NONE;
                sw_conn_queue* q = sw_get_q_ptr(nullptr, &c, &id);
                ASSERT_NE(q, nullptr);
                head = &q->chain[which];
            }
            for (uint16_t w = sw_get_head(nullptr, &c, head); w != SW_NONE; w = sw_get_next(nullptr, &c, head, w)) {
                const sw_work_entry* e = sw_get_ptr(nullptr, &c, 0, w);
                char b[16];
                std::snprintf(b, sizeof b, "%u:%X", e->recptr, e->flags);
                out += (out.empty() ? "" : " ") + std::string(b);
            }
        });
        return out;
    }
    sw_sts_header header() {
        sw_sts_header out{};
        with_sw([&](sw_context& c) { out = *c.header; });
        return out;
    }
};

constexpr int MAX = 0, HIGH = 1, LOW = 2, COMPLETED = 3;

}  // namespace ststest
