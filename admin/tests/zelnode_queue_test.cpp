// zelnode queue and the lists that zelnode show prints, run for real on
// nodes in temporary folders. The records are read back as raw bytes at the
// offsets of their layouts, not through the structs that wrote them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "platform/zelfs/fs_store.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
#include "zelco.h"
#include "zelfs.h"

namespace {

namespace fs = std::filesystem;
using zeltest::temp_node;
using zeltest::zelnode;

using zeltest::raw;

// Twelve raw bytes become a UFID just as they are stored. If the text that comes back has any
// other length, the UFID stays all zero and nothing is copied.
fs_ufid ufid_at(const raw& r, size_t at) {
    fs_ufid u{};
    const std::string t = r.text(at, 12);
    if (t.size() == 12) std::memcpy(u.bytes, t.data(), 12);
    return u;
}

// The text must be no longer than n: the subtraction is unsigned, so a longer one would wrap to a
// huge count instead of being cut. padded("NETA", 8) gives the four letters and four zero bytes.
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), '\0'); }

// The words of the first line of `text` that starts with `start`.
std::vector<std::string> line_words(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Leading blanks in `start` count, which keeps an indented pool row apart from a heading
        // with the same name.
        if (l.rfind(start, 0) != 0) continue;
        std::istringstream in(l);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        return words;
    }
    // No such line gives no words. Callers check the size or use at() before they pick a word, so
    // a missing line fails the test instead of reading past the end.
    return {};
}

// What show prints for secure-list entry `id`: its line and the indented
// lines under it.
std::string sl_block(const std::string& show, uint16_t id) {
    std::istringstream lines(show);
    std::string block;
    for (std::string l; std::getline(lines, l);) {
        // Once the entry's own line is in the block, the first line with fewer than six leading
        // blanks ends it. The next entry's line has two blanks, so it is never taken in.
        if (!block.empty() && l.rfind("      ", 0) != 0) break;
        // The colon after the number is part of the match, so entry 1 does not pick up the line of
        // entry 12.
        if (!block.empty() || l.rfind("  entry " + std::to_string(id) + ": ", 0) == 0) block += l + "\n";
    }
    return block;
}

// A UFID as show prints it: its three little-endian words in hexadecimal.
std::string ufid_words(const raw& r, size_t at) {
    // Three words of eight digits, two blanks and the closing zero take 27 bytes, so 32 is enough.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08X %08X %08X", r.u32(at), r.u32(at + 4), r.u32(at + 8));
    return buf;
}

// The order of the connections matters: PARTNER1 is connection 0 and PARTNER2 is connection 1, and
// the raw offsets in the tests are worked out from these indexes. The small pools let three
// distributions fill the transmission pool and make any link of 4 or more fall outside every pool.
const char CONFIG[] =
    "local RGN=NETA REN=NODEA\n"
    "pools tx=3 muid=4 cmuq=4\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n"
    "connection NAME=PARTNER2 RGN=NETC REN=NODEC TYPE=tcpip HOST=127.0.0.1\n";

// Raw offsets of MOXTCTXS.
constexpr size_t TX_CONN = 224, TX_PRTY = 12, TX_POOL = 179200, TX_ENTRIES = 179212, TX_ENTRY = 48;

// Each test gets a new node. The commands change it from outside, while the test process is a task
// of the same node, so that it can read the secure list and add elements to it without going
// through zelnode.
struct queue_node : ::testing::Test {
    temp_node node;
    void* ws = nullptr;
    co_secq_handle seq = 0;

    // The order is fixed: init must have made the node before this process can join it as a task,
    // and the secure list can be opened only with that task's workspace.
    void SetUp() override {
        const std::string cfg = node.path("node.cfg");
        std::ofstream(cfg) << CONFIG;
        const auto r = zelnode({"init", cfg});
        ASSERT_EQ(r.code, 0) << r.out;
        ws = co_init_task("zelnode_queue_test", 16, 0);
        ASSERT_NE(ws, nullptr);
        ASSERT_EQ(co_open_secq(ws, "ZELNGSEQ", &seq, 100, 512, "DX"), 0);
    }
    // gtest calls this even when an ASSERT in SetUp has failed, so ws may still be null here.
    void TearDown() override {
        if (ws) (void)coi_term_task(ws, 0);  // the test is over
    }

    // The file is placed in the node's own folder and goes away with it. A second call with the
    // same name writes over the first file.
    std::string file(const std::string& name, size_t size, char fill) {
        const std::string path = node.path(name);
        std::ofstream(path, std::ios::binary) << std::string(size, fill);
        return path;
    }
    // The element of the secure list; empty when it cannot be read.
    raw element(uint16_t id) {
        // Room for the fixed 944 bytes and 1024 destinations of 32 bytes, which is more than the
        // 1000 destinations that queue accepts.
        std::string buf(33712, '\0');
        // In and out: the call is given the room in the buffer and leaves the element's real
        // length, to which the buffer is then cut.
        uint32_t length = static_cast<uint32_t>(buf.size());
        uint8_t key[8];
        if (co_getelt_secq(ws, seq, buf.data(), &length, id, key) != 0) return {};
        buf.resize(length);
        return {buf};
    }
    // A copy of the segment as it is at this moment. Commands run later do not show in it, so a
    // test that queues more has to call this again.
    raw txlist() { return {zeltest::read_file(node.path("shm/MOXTCTXS"))}; }
    size_t files_in(const std::string& folder, const std::string& suffix) {
        size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(node.path(folder), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string f = it->path().filename().string();
            if (f.size() >= suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                f[0] != '.')
                ++n;
        }
        return n;
    }
    size_t elements() { return zeltest::queue_ids(node.dir(), "ZELNGSEQ").size(); }
    size_t objects() { return zeltest::object_numbers(node.dir()).size(); }
    // The object's record, as the file server keeps it.
    zelfs::object_record object(const fs_ufid& u) {
        // A failed load is reported but does not stop the test; the caller then compares a record
        // that was not filled in, and those checks may fail as well.
        zelfs::object_record rec;
        EXPECT_EQ(zelfs::load(node.path("objects"), u, &rec), zelfs::found::yes);
        return rec;
    }
    // Runs the command with `args` and takes the entry id from the start of its output. A failed
    // command is reported here and gives 0xFFFF, the value the records use for no entry, so the
    // caller can stop before reading an element.
    uint16_t queue(const std::vector<std::string>& args) {
        std::vector<std::string> all{"queue"};
        all.insert(all.end(), args.begin(), args.end());
        const auto r = zelnode(all);
        EXPECT_EQ(r.code, 0) << r.out;
        return r.code == 0 ? static_cast<uint16_t>(std::stoul(r.out)) : 0xFFFF;
    }
};

// One distribution with every optional part but a server name is followed through all three places
// that keep it: the secure-list element, the two objects, and the transmission entry that points
// back to the element by its id.
TEST_F(queue_node, a_distribution_is_stored_as_the_services_store_it) {
    const std::string agent_file = file("agent.bin", 32763, 'a');    // the largest agent object
    const std::string server_file = file("server.bin", 5000, 's');
    const uint16_t id = queue({"PARTNER2", "--priority", "80", "--agent", agent_file, "--server", server_file,
                               "--dest", "NETX.NODEX", "--dest", "NETY.NODEY.GRP.USER", "--origin-agent", "AGT1",
                               "--dest-agent", "X'21F0F0F8'", "--report"});
    ASSERT_NE(id, 0xFFFF);
    const raw cb = element(id);
    // 944 fixed bytes and two destinations of 32 bytes make 1008. The length is asserted first
    // because the offsets below mean nothing in an element of another size.
    ASSERT_EQ(cb.bytes.size(), 944u + 2 * 32);
    EXPECT_EQ(cb.u16(0x000), 1);            // entry word
    EXPECT_EQ(cb.u16(0x002), 0);            // not held by transmission control
    EXPECT_EQ(cb.u32(0x008), 0xFFFFFFFFu);  // no other object
    EXPECT_EQ(cb.u16(0x038), 1);            // originated here
    EXPECT_EQ(cb.u16(0x03A), 0xFFFF);       // no related entry
    EXPECT_EQ(cb.u16(0x048), 0);            // no discard mark
    EXPECT_EQ(cb.text(0x04C, 16), std::string(16, '\0'));
    EXPECT_EQ(cb.i32(0x05C), 0);            // no MU_ID yet
    EXPECT_EQ(cb.u16(0x060), 0xFFFF);
    EXPECT_EQ(cb.u16(0x062), 0);            // a new distribution: no restart point
    EXPECT_EQ(cb.u32(0x064), 0u);
    EXPECT_EQ(cb.u32(0x080), 0xFFFFFFFFu);  // no data object
    EXPECT_EQ(cb.u16(0x08C), 1);            // a distribution
    EXPECT_EQ(cb.u16(0x08E), 0x1 | 0x2 | 0x4);   // flags, server, destination agent; no report agent
    EXPECT_EQ(cb.i16(0x090), 16);
    EXPECT_EQ(cb.text(0x094, 4), std::string("\x80\x10\x00\x01", 4));
    EXPECT_EQ(cb.text(0x098, 32), padded("NETA", 8) + padded("NODEA", 8) + std::string(16, '\0'));
    EXPECT_EQ(cb.u16(0x0B8), 4);            // origin agent, in the code set of SNA/DS names
    // The name is translated on its way in: AGT1 is C1 C7 E3 F1 in EBCDIC. The field has eight
    // bytes, and the four left over are zero.
    EXPECT_EQ(cb.text(0x0BC, 8), std::string("\xC1\xC7\xE3\xF1\0\0\0\0", 8));
    EXPECT_GT(cb.i32(0x0C4), 0);            // sequence number
    tm utc{};
    const time_t now = time(nullptr);
    gmtime_r(&now, &utc);
    // The clock is read again after the command has run, so the year may have turned in between; a
    // difference of one is accepted.
    EXPECT_NEAR(cb.u16(0x0C8), utc.tm_year + 1900, 1);
    EXPECT_GE(cb.u16(0x0CA), 1);
    EXPECT_LE(cb.u16(0x0CA), 12);
    EXPECT_LT(cb.u16(0x0D4), 100);          // hundredths
    EXPECT_EQ(cb.u16(0x0DC), 0);            // no agent correlation
    EXPECT_EQ(cb.u16(0x160), 4);            // destination agent as given
    // A name given as X'..' is stored as those very bytes, with no translation, unlike the origin
    // agent above.
    EXPECT_EQ(cb.text(0x164, 4), "\x21\xF0\xF0\xF8");
    EXPECT_EQ(cb.u8(0x310), 0x80);          // report on termination
    EXPECT_EQ(cb.text(0x313, 3), "\xF0\x10\x01");
    EXPECT_EQ(cb.u16(0x318), 4);            // the default server
    EXPECT_EQ(cb.text(0x31C, 4), "\x21\xF0\xF0\xF6");
    EXPECT_EQ(cb.u32(0x324), 5000u);
    EXPECT_EQ(cb.u32(0x374), 2u);
    // 0x3B0 is 944, so the destinations begin right where the fixed part ends. Each has four names
    // of eight bytes, and the group and user that were not given for the first are zeros.
    EXPECT_EQ(cb.text(0x3B0, 64), padded("NETX", 8) + padded("NODEX", 8) + std::string(16, '\0') +
                                      padded("NETY", 8) + padded("NODEY", 8) + padded("GRP", 8) + padded("USER", 8));

    // Each object holds its file's bytes and has the one use of this entry.
    const zelfs::object_record agent = object(ufid_at(cb, 0x068));
    EXPECT_EQ(agent.type, zelfs::obj_type::agent);
    EXPECT_EQ(agent.uses, 1u);
    EXPECT_EQ(zeltest::read_file(agent.path), zeltest::read_file(agent_file));
    const zelfs::object_record server = object(ufid_at(cb, 0x074));
    EXPECT_EQ(server.type, zelfs::obj_type::server);
    EXPECT_EQ(server.uses, 1u);
    EXPECT_EQ(server.state, zelfs::svr_state::committed);
    EXPECT_EQ(zeltest::read_file(server.path), zeltest::read_file(server_file));

    // The transmission entry: PARTNER2 is connection 1, X'80' is slot 2.
    const raw t = txlist();
    // The lists are laid out by connection and then by priority slot: 1 * 224 + 2 * 12 = 248 is
    // the header that starts with the first and last entry of this list.
    const size_t q = 1 * TX_CONN + 2 * TX_PRTY;
    const int32_t index = t.i32(q);
    ASSERT_GE(index, 0);
    ASSERT_LT(index, 3);
    // With a single entry, the first and the last are the same.
    EXPECT_EQ(t.i32(q + 4), index);
    EXPECT_EQ(t.u16(q + 8), 1);             // entries
    EXPECT_EQ(t.u16(q + 10), 1);            // ready
    EXPECT_EQ(t.u16(TX_POOL + 2), 1);       // pool_used
    // The header holds indexes into the pool, not offsets. Index 0 is at 179212, index 1 at
    // 179260, and so on in steps of 48.
    const size_t e = TX_ENTRIES + static_cast<size_t>(index) * TX_ENTRY;
    EXPECT_EQ(t.u16(e + 0), 1);             // in use
    EXPECT_EQ(t.u16(e + 8), 0);             // not taken
    // The links to the next and the previous entry; -1 ends the chain on both sides, since nothing
    // else is queued here.
    EXPECT_EQ(t.i32(e + 12), -1);
    EXPECT_EQ(t.i32(e + 16), -1);
    EXPECT_EQ(t.u16(e + 20), 1);            // connection
    EXPECT_EQ(t.u16(e + 22), 2);            // priority slot
    // This id is what ties the transmission entry to its element on the secure list.
    EXPECT_EQ(t.u16(e + 24), id);
    EXPECT_EQ(t.u16(e + 26), 1);            // ready: new
    EXPECT_EQ(t.u16(e + 28), 0);            // attempts
    EXPECT_EQ(t.u32(e + 32), 0u);           // no timer
    EXPECT_EQ(t.i32(e + 44), -1);           // no MU_ID yet
}

TEST_F(queue_node, defaults_go_to_the_partner_at_the_top_priority_and_queue_behind_each_other) {
    const uint16_t first = queue({"PARTNER1"});
    // F0 is also what the first one got by default, so both must land in the same slot and be
    // linked to each other.
    const uint16_t second = queue({"PARTNER1", "--priority", "F0"});
    ASSERT_NE(first, second);
    const raw cb = element(first);
    ASSERT_EQ(cb.bytes.size(), 944u + 32);
    EXPECT_EQ(cb.u16(0x08E), 0);            // nothing optional
    EXPECT_EQ(cb.u32(0x068), 0xFFFFFFFFu);  // no objects
    EXPECT_EQ(cb.u32(0x074), 0xFFFFFFFFu);
    EXPECT_EQ(cb.u8(0x094), 0xF0);
    EXPECT_EQ(cb.u16(0x0B8), 7);            // an origin agent is always named
    EXPECT_EQ(cb.u32(0x374), 1u);
    // With no --dest, the connection's own RGN and REN from the configuration become the one
    // destination.
    EXPECT_EQ(cb.text(0x3B0, 32), padded("NETB", 8) + padded("NODEB", 8) + std::string(16, '\0'));
    EXPECT_EQ(objects(), 0u);

    const raw t = txlist();
    const size_t q = 0 * TX_CONN + 0 * TX_PRTY;
    EXPECT_EQ(t.u16(q + 8), 2);
    EXPECT_EQ(t.u16(q + 10), 2);
    const int32_t head = t.i32(q), tail = t.i32(q + 4);
    // Both indexes are checked against the pool of 3 before they are used to work out offsets.
    // They must differ, because two entries are queued.
    ASSERT_TRUE(head >= 0 && head < 3 && tail >= 0 && tail < 3 && head != tail);
    EXPECT_EQ(t.u16(TX_ENTRIES + static_cast<size_t>(head) * TX_ENTRY + 24), first);
    // The chain is checked from both ends: the head's next link names the tail, and the tail's
    // previous link names the head. The older distribution is at the head, so it comes first.
    EXPECT_EQ(t.i32(TX_ENTRIES + static_cast<size_t>(head) * TX_ENTRY + 12), tail);
    EXPECT_EQ(t.u16(TX_ENTRIES + static_cast<size_t>(tail) * TX_ENTRY + 24), second);
    EXPECT_EQ(t.i32(TX_ENTRIES + static_cast<size_t>(tail) * TX_ENTRY + 16), head);
}

// Every case is a request that is wrong in itself and ends with code 2. A sound request that the
// node cannot take at the moment ends with code 1, as the later tests show.
TEST_F(queue_node, refusals_say_why_and_leave_nothing_behind) {
    // One byte above the largest agent object of 32763 bytes, so the limit is tested at its edge.
    const std::string big = file("big.bin", 32764, 'b');
    const std::string empty = file("empty.bin", 0, 'e');
    std::vector<std::string> many{"PARTNER1"};
    // 1001 destinations are one more than the limit. Each name differs, so it is the count alone
    // that is refused.
    for (int i = 0; i < 1001; ++i) many.insert(many.end(), {"--dest", "NET" + std::to_string(i) + ".NODE"});
    struct refusal {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"NOSUCH"}, 2, "no connection 'NOSUCH'"},
        {{"PARTNER1X"}, 2, "no connection"},
        {{"PARTNER1", "--priority", "F8"}, 2, "X'F8'"},
        {{"PARTNER1", "--priority", "high"}, 2, "hexadecimal"},
        {{"PARTNER1", "--agent", node.path("missing.bin")}, 2, "missing.bin"},
        {{"PARTNER1", "--server", node.path("missing.bin")}, 2, "missing.bin"},
        {{"PARTNER1", "--agent", big}, 2, "32763"},
        {{"PARTNER1", "--server", empty}, 2, "empty"},
        {many, 2, "more than 1000 destinations"},
        {{"PARTNER1", "--dest", "NETONLY"}, 2, "RGN.REN"},
        {{"PARTNER1", "--dest", "NET.NODE.GRP"}, 2, "RGN.REN"},
        {{"PARTNER1", "--dest", "NINECHARS.NODE"}, 2, "1 to 8"},
        {{"PARTNER1", "--origin-agent", "TOOLONGNAME"}, 2, "origin agent"},
        {{"PARTNER1", "--server-name", "SRV"}, 2, "--server-name needs --server"},
        {{"PARTNER1", "--colour", "red"}, 2, "--colour"},
        {{"PARTNER1", "--dest"}, 2, "needs a value"},
    };
    for (const refusal& c : cases) {
        std::vector<std::string> args{"queue"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = zelnode(args);
        // Names the case in a failure: the option when there is one with a value, otherwise the
        // connection.
        EXPECT_EQ(r.code, c.code) << c.args[c.args.size() > 2 ? 1 : 0] << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.says << ": " << r.out;
        EXPECT_NE(r.out.find("nothing queued"), std::string::npos) << r.out;
    }
    // Checked once after all the cases: anything that one of them left behind would still be
    // counted here.
    EXPECT_EQ(elements(), 0u);
    EXPECT_EQ(objects(), 0u);
    EXPECT_EQ(txlist().u16(TX_POOL + 2), 0);
}

// Both refusals end with code 1. The first also shows that the transmission pool is shared:
// PARTNER1 fills all three entries, and PARTNER2 is then refused although its own lists are empty.
TEST_F(queue_node, a_full_transmission_pool_or_a_shut_down_node_queues_nothing) {
    const std::string agent_file = file("agent.bin", 10, 'a');
    for (int i = 0; i < 3; ++i) queue({"PARTNER1", "--agent", agent_file});
    ASSERT_EQ(elements(), 3u);
    ASSERT_EQ(objects(), 3u);
    auto r = zelnode({"queue", "PARTNER2", "--agent", agent_file});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("transmission pool is full"), std::string::npos) << r.out;
    // The refused request came with an agent file, so the counts show that neither its element nor
    // its object stays behind.
    EXPECT_EQ(elements(), 3u);
    EXPECT_EQ(objects(), 3u);

    // A second node is needed because the first one's pool is full, which would be a reason to
    // refuse by itself. In this one only the shutdown flag can be the cause.
    temp_node other;
    const std::string cfg = other.path("node.cfg");
    std::ofstream(cfg) << CONFIG;
    ASSERT_EQ(zelnode({"init", cfg}).code, 0);
    ASSERT_EQ(zelnode({"shutdown", "set"}).code, 0);
    r = zelnode({"queue", "PARTNER1", "--agent", agent_file});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("shutdown flag"), std::string::npos) << r.out;
    EXPECT_EQ(zeltest::read_file(other.path("log/node.log")).find("40520"), std::string::npos);
}

// A disk too full for the objects: the file server's result and the
// system's reason, and nothing queued.
TEST_F(queue_node, a_full_disk_names_the_systems_reason) {
    const std::string server_file = file("server.bin", 5000, 's');
    const std::string full = node.path("full");
    std::ofstream{full};
    // The variable reaches the command through the environment and names the file made above. It
    // is taken away right after the run, so that no later command in this process gets it too.
    setenv("ZEL_CO_FULL_DISK", full.c_str(), 1);
    const auto r = zelnode({"queue", "PARTNER1", "--server", server_file});
    unsetenv("ZEL_CO_FULL_DISK");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("the file server could not store the objects (result "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No space left on device: " + node.dir()), std::string::npos) << r.out;
    EXPECT_EQ(elements(), 0u);
    EXPECT_EQ(objects(), 0u);
}

// The agents' operations end the process with exit code 0 on a broken
// invariant; for zelnode that is a failure, said as one.
TEST_F(queue_node, an_end_inside_the_agents_operations_fails_the_command) {
    const int fd = open(node.path("shm/MOXTCTXS").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Nothing is queued, so all three entries count as free, yet the free list is said to be
    // empty. The two statements contradict each other, which is the broken invariant.
    const int32_t no_free_head = -1;   // while pool_used is below pool_max
    ASSERT_EQ(pwrite(fd, &no_free_head, 4, TX_POOL + 4), 4);
    close(fd);
    const auto r = zelnode({"queue", "PARTNER1"});
    // Code 0 here would tell a script that the distribution was queued.
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("ended the command"), std::string::npos) << r.out;
    EXPECT_NE(zeltest::read_file(node.path("log/node.log")).find("35845"), std::string::npos);
}

TEST_F(queue_node, show_prints_the_lists_of_queued_work) {
    const uint16_t id = queue({"PARTNER2", "--priority", "80"});
    // A send task takes the distribution on: a MU_ID locked for it and a
    // control message unit queued.
    tws* task = zeltest::attach_task(0, 1);
    ASSERT_NE(task, nullptr);
    // The MU_ID state of connection 1 in the send direction is set up before a MU_ID is assigned
    // from it.
    ASSERT_EQ(tu_muid_reset(task, 1, 0, task->table_sema, 1, nullptr), 0);
    const raw t = txlist();
    // The entry's index comes from the head of the list that the command just filled; the
    // assignment below needs it to tie the MU_ID to this distribution.
    const int32_t tx = t.i32(1 * TX_CONN + 2 * TX_PRTY);
    uint8_t key[8] = {};
    int32_t mu_id = 0, muid_index = -1;
    // Gives back both the MU_ID and the index of its entry. The index is then passed on with the
    // control message unit, and show must print it in both lists.
    ASSERT_EQ(tu_muid_assign(task, 1, 0, task->table_sema, tx, id, key, &mu_id, &muid_index), 0);
    const uint8_t unit[] = {0x00, 0x0A, 0x15, 0x7E, 0x06, 0x03, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(tu_cmuq_write(task, 1, 0, task->table_sema, 0, sizeof unit, unit, muid_index), TC_STEP_DONE);

    // Run while the task is still attached, because the MU_ID has to be locked for show to list it
    // with its holder. The holder is this test process, hence getpid() below.
    const auto r = zelnode({"show"});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string pid = std::to_string(getpid());
    for (const std::string& s : std::vector<std::string>{
             "transmission lists:", "connection 1 PARTNER2 priority slot 2 (X'80'): 1 entries, 1 ready",
          "sl " + std::to_string(id) + ", ready 1 (new), taken 0, attempts 0, MU_ID entry " +
              std::to_string(muid_index),
          "MU_ID entries:", "connection 1 PARTNER2 send:",
          "MU_ID 1 IN TRANSIT, instance 1, tx " + std::to_string(tx) + ", sl " + std::to_string(id),
          "locked MU_IDs:", "connection 1 PARTNER2 send: 1 (pid " + pid + ")", "control-MU queues:",
          "connection 1 PARTNER2 send: 1 entries, 1 unread", "length 10, read 0, MU_ID entry " +
              std::to_string(muid_index) + ", 000A157E060300000001"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_EQ(r.out.find("connection 1 PARTNER2 receive:"), std::string::npos) << r.out;   // empty: left out
    // The distribution names the list entries that carry it, and each pool counts its entry.
    const std::string block = sl_block(r.out, id);
    EXPECT_NE(block.find("queued for connection 1 PARTNER2 as transmission entry " + std::to_string(tx)),
              std::string::npos) << block;
    EXPECT_NE(block.find("carried on connection 1 PARTNER2 send by MU_ID 1 (IN TRANSIT)"), std::string::npos) << block;
    // Word 0 is the pool's name, word 1 its size and word 2 the number in use. The two leading
    // blanks keep the row apart from the heading "MU_ID entries:".
    for (const char* pool : {"  MU_ID ", "  control-MU "})
        EXPECT_EQ(line_words(r.out, pool).at(2), "1") << pool << "\n" << r.out;
    zeltest::detach_task(task);
}

// Damage as a task that dies while it writes could leave it: show reports
// it and ends normally.
TEST_F(queue_node, show_survives_damaged_links) {
    queue({"PARTNER1"});
    queue({"PARTNER1"});
    // Writes four bytes straight into a segment's file, past all the checks of the programs. An
    // ASSERT in here leaves only the lambda, not the test.
    const auto poke = [&](const char* segment, size_t at, int32_t value) {
        const int fd = open(node.path(std::string("shm/") + segment).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &value, sizeof value, static_cast<off_t>(at)), 4);
        close(fd);
    };
    const int32_t head = txlist().i32(0);
    // The first entry's next link now names the entry itself, so a walk that did not notice would
    // never end.
    poke("MOXTCTXS", TX_ENTRIES + static_cast<size_t>(head) * TX_ENTRY + 12, head);   // a loop
    // A list that was empty, connection 1 slot 5 at 224 + 60 = 284, gets a head far beyond the
    // three entries.
    poke("MOXTCTXS", 1 * TX_CONN + 5 * TX_PRTY, 70000);                              // outside the pool
    poke("MOXTCMUS", 64000 + 0 * 88 + 0 * 44 + 28, -7);                              // registry list head
    // The pool of 4 has the indexes 0 to 3, so 4 is the smallest one that is too high.
    poke("MOXTCCQS", 1 * 24 + 1 * 12, 4);                                            // one past the pool
    const auto r = zelnode({"show"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("it loops"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("link 70000 is outside the pool of 3 entries"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("link -7 is outside the pool of 4 entries"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("link 4 is outside the pool of 4 entries"), std::string::npos) << r.out;
}

// One distribution has everything and the other nothing optional, so both forms of each line are
// seen, including "none" for the objects.
TEST_F(queue_node, show_lists_each_queued_distribution_with_its_connection_priority_destinations_and_objects) {
    const std::string agent_file = file("agent.bin", 10, 'a');
    const std::string server_file = file("server.bin", 5000, 's');
    const uint16_t full = queue({"PARTNER2", "--priority", "80", "--agent", agent_file, "--server", server_file,
                                 "--dest", "NETX.NODEX", "--dest", "NETY.NODEY.GRP.USER"});
    const uint16_t bare = queue({"PARTNER1"});
    const raw cb = element(full);
    const int32_t tx = txlist().i32(1 * TX_CONN + 2 * TX_PRTY);

    const auto r = zelnode({"show"});
    ASSERT_EQ(r.code, 0) << r.out;
    // The newline in front ties the text to the start of a line.
    EXPECT_NE(r.out.find("\nsecure list (queued distributions and reports): 2 entries\n"), std::string::npos) << r.out;
    struct expected {
        uint16_t id;
        std::vector<std::string> lines;
    } cases[] = {
        {full,
         {"  entry " + std::to_string(full) + ": distribution, priority X'80', origin NETA.NODEA at ",
          "      queued for connection 1 PARTNER2 as transmission entry " + std::to_string(tx) +
              " (priority slot 2, new)\n",
          "      destinations (2): NETX.NODEX NETY.NODEY.GRP.USER\n",
          "      agent object: 10 bytes, UFID " + ufid_words(cb, 0x068) + "\n",
          "      server object: 5000 bytes, UFID " + ufid_words(cb, 0x074) + "\n",
          "      held by no agent, MU_ID none\n"}},
        {bare,
         {"  entry " + std::to_string(bare) + ": distribution, priority X'F0', origin NETA.NODEA at ",
          "      queued for connection 0 PARTNER1 as transmission entry ", "      destinations (1): NETB.NODEB\n",
          "      agent object: none\n", "      server object: none\n"}},
    };
    for (const expected& c : cases) {
        // Each line is looked for only in its own entry's block, so a line of the other
        // distribution cannot satisfy it. The origin line is compared up to "at " because the time
        // after it changes with each run.
        const std::string block = sl_block(r.out, c.id);
        for (const std::string& line : c.lines) EXPECT_NE(block.find(line), std::string::npos) << line << "\n" << block;
    }
}

TEST_F(queue_node, show_counts_each_pool_as_its_header_does) {
    queue({"PARTNER1"});
    queue({"PARTNER2"});
    auto r = zelnode({"show"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(line_words(r.out, "pools:"), (std::vector<std::string>{"pools:", "size", "in", "use", "free"}));
    struct pool_case {
        const char* name;
        std::vector<std::string> size_used_free;
    } cases[] = {
        {"transmission", {"3", "2", "1"}},
        {"MU_ID", {"4", "0", "4"}},
        {"control-MU", {"4", "0", "4"}},
    };
    for (const pool_case& c : cases) {
        // The rows give size, in use and free in that order: two distributions in the pool of 3
        // leave 1. They are on different connections and still count in the same pool.
        const auto words = line_words(r.out, std::string("  ") + c.name + " ");
        ASSERT_GE(words.size(), 4u) << c.name << "\n" << r.out;
        EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.begin() + 4), c.size_used_free) << c.name;
    }

    // A count above the pool's size is shown as damage, not as a free count.
    const int fd = open(node.path("shm/MOXTCTXS").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Two bytes wide like the field, so the write leaves the free list's head, right behind it, as
    // it was. With a size of 3 and 5 in use, a subtraction would give -2, so a dash is expected in
    // its place.
    const uint16_t used = 5;
    ASSERT_EQ(pwrite(fd, &used, sizeof used, TX_POOL + 2), 2);
    close(fd);
    r = zelnode({"show"});
    const auto words = line_words(r.out, "  transmission ");
    ASSERT_GE(words.size(), 4u) << r.out;
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.begin() + 4),
              (std::vector<std::string>{"3", "5", "-"}));
    EXPECT_NE(r.out.find("in use is above the size: damaged"), std::string::npos) << r.out;
}

// Entries as a task that dies between its steps, or a damaged record, leaves
// them, and a report: each is shown for what it is and show ends normally.
TEST_F(queue_node, show_tells_reports_and_entries_that_cannot_be_sent_or_read_for_what_they_are) {
    const uint16_t id = queue({"PARTNER1"});
    const raw cb = element(id);
    // Puts an element on the secure list directly, without the transmission entry that zelnode
    // queue would make. The bytes are taken by value because the call needs a buffer it may write
    // to.
    const auto add = [&](std::string bytes) {
        uint16_t added = 0xFFFF;
        uint8_t key[8];
        EXPECT_EQ(co_add_secq(ws, seq, bytes.data(), static_cast<uint32_t>(bytes.size()), &added, key), 0);
        return added;
    };
    const uint16_t unnamed = add(cb.bytes);   // on the secure list, on no transmission list
    std::string more = cb.bytes;
    // The low byte of the destination count goes from 1 to 3 while the element keeps its 944 + 32
    // bytes, so show has to trust the length and not the count.
    more[0x374] = 3;                          // three destinations, one stored
    const uint16_t cut = add(more);
    const uint16_t short_one = add("too short");
    // Cutting at 944 drops the destination. Nothing follows the fixed part, which is why show is
    // expected to give 0 bytes of condition report.
    std::string report = cb.bytes.substr(0, 944);   // a report on the first entry, no condition report
    report[0x08C] = 2;
    // The related entry's id is stored low byte first: id 0x0102 would be written as 02 and then
    // 01. It replaces the 0xFFFF that a distribution has there.
    report[0x03A] = static_cast<char>(id & 0xFF);
    report[0x03B] = static_cast<char>(id >> 8);
    const uint16_t report_id = add(report);

    const auto r = zelnode({"show"});
    ASSERT_EQ(r.code, 0) << r.out;
    struct damage_case {
        uint16_t id;
        std::string says;
    } cases[] = {
        {id, "queued for connection 0 PARTNER1"},
        {unnamed, "queued nowhere: no transmission entry or MU_ID entry names it"},
        {cut, "destinations (3): NETB.NODEB (only 1 stored: damaged)"},
        {short_one, "entry " + std::to_string(short_one) + ": 9 bytes, shorter than a control block: damaged"},
        {report_id, "report, priority X'F0'"},
        {report_id, "reports on entry " + std::to_string(id) + ", 0 bytes of condition report"},
    };
    // All the damaged entries are on the list in the same run, so this also shows that one of them
    // does not keep show from getting to the next.
    for (const damage_case& c : cases)
        EXPECT_NE(sl_block(r.out, c.id).find(c.says), std::string::npos) << c.says << "\n" << r.out;
}

}  // namespace
