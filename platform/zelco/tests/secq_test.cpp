// Secure queues: element ids, keys, lengths, refusals and damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_records.h"
#include "zelco.h"

namespace {

using bytes = std::vector<uint8_t>;
using key8 = std::array<uint8_t, 8>;

// Byte i is seed + 7i + i/251, cut to eight bits. Without the last term the bytes would repeat
// every 256 positions; with it, seed 1 gives 1 at position 0 but 2 at position 256, so a piece
// read back from the wrong offset shows up. Two patterns of the same length with different seeds
// differ at each position.
bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return b;
}

class co_secq : public ::testing::Test {
protected:
    // The queue has to exist before it is opened, since an open creates nothing and answers
    // CO_SECQ_NO_QUEUE. The open is given no directory: it finds the node through OSTMBASE, which
    // temp_node sets.
    void SetUp() override {
        ASSERT_EQ(zelco::create_secure_queue(node.dir(), "ZELTCMUI"), 0);
        ASSERT_EQ(co_open_secq(nullptr, "ZELTCMUI", &q, 100, 128, "DX"), 0);
    }
    // Runs while the node member still exists, so the handle is closed before its directory goes.
    // A test must therefore leave q open.
    void TearDown() override { EXPECT_EQ(co_close_secq(nullptr, q), 0); }

    // Passes no sync argument, which means the add is durable on return. The key is copied out
    // even when the add is refused, so the caller must look at the result before using it.
    uint16_t add(const bytes& b, uint16_t* id, key8* key = nullptr) {
        key8 k{};
        uint16_t rc = co_add_secq(nullptr, q, b.data(), static_cast<uint32_t>(b.size()), id, k.data());
        if (key) *key = k;
        return rc;
    }
    uint16_t update(const bytes& b, uint16_t id) {
        return co_update_secq(nullptr, q, b.data(), static_cast<uint32_t>(b.size()), id);
    }
    // The element's bytes, empty when the read failed (rc tells why).
    bytes get(uint16_t id, key8* key = nullptr, uint16_t* rc = nullptr) {
        // With room for the longest element the read cannot fail with CO_SECQ_TOO_SMALL. An empty
        // result is a sure sign of failure, because elements of length 0 are refused when written.
        bytes b(CO_SECQ_MAX_ELEMENT);
        uint32_t length = static_cast<uint32_t>(b.size());
        key8 k{};
        uint16_t r = co_getelt_secq(nullptr, q, b.data(), &length, id, k.data());
        if (rc) *rc = r;
        // On failure the caller's key keeps its old value; only rc is set.
        if (r != 0) return {};
        b.resize(length);
        if (key) *key = k;
        return b;
    }
    zeltest::temp_node node;
    co_secq_handle q = 0;
};

TEST_F(co_secq, round_trip_keeps_keys_and_reuses_the_lowest_free_id) {
    const bytes a = pattern(10, 1), b = pattern(100, 2), c = pattern(1000, 3), d = pattern(5000, 4);
    // Starts at a value that is no element id, so that the 0 expected from the first add must have
    // been written by the call.
    uint16_t id = 0xFFFF;
    key8 ka, kb, kc;
    ASSERT_EQ(add(a, &id, &ka), 0);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(add(b, &id, &kb), 0);
    EXPECT_EQ(id, 1);
    ASSERT_EQ(add(c, &id, &kc), 0);
    EXPECT_EQ(id, 2);
    EXPECT_NE(ka, kb);
    EXPECT_NE(kb, kc);

    key8 k;
    EXPECT_EQ(get(0, &k), a);
    EXPECT_EQ(k, ka);
    EXPECT_EQ(get(2, &k), c);
    EXPECT_EQ(k, kc);

    // A rewrite may change the length and keeps the key.
    ASSERT_EQ(update(d, 1), 0);
    EXPECT_EQ(get(1, &k), d);
    EXPECT_EQ(k, kb);

    // Once removed, the id answers CO_SECQ_NOT_FOUND to a read, a second removal and a rewrite
    // alike; a rewrite does not bring an element back.
    ASSERT_EQ(co_delelt_secq(nullptr, q, 1), 0);
    uint16_t rc = 0;
    EXPECT_TRUE(get(1, nullptr, &rc).empty());
    EXPECT_EQ(rc, CO_SECQ_NOT_FOUND);
    EXPECT_EQ(co_delelt_secq(nullptr, q, 1), CO_SECQ_NOT_FOUND);
    EXPECT_EQ(update(a, 1), CO_SECQ_NOT_FOUND);

    // The freed id comes back first, with a key never seen before.
    key8 ke;
    ASSERT_EQ(add(b, &id, &ke), 0);
    EXPECT_EQ(id, 1);
    EXPECT_NE(ke, kb);
    // Id 2 is freed before id 0, so handing out ids in the order they were freed would give 2
    // first. With 1 still in use the adds must get 0, then 2, then the unused 3.
    ASSERT_EQ(co_delelt_secq(nullptr, q, 2), 0);
    ASSERT_EQ(co_delelt_secq(nullptr, q, 0), 0);
    for (uint16_t want : {0, 2, 3}) {
        ASSERT_EQ(add(a, &id), 0);
        EXPECT_EQ(id, want);
    }

    // Holds the four keys captured so far, two of which belonged to elements since removed: a key
    // must not come back even after its element is gone. insert reports false in second when the
    // key was already there.
    std::set<key8> keys{ka, kb, kc, ke};
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(add(a, &id, &k), 0);
        EXPECT_TRUE(keys.insert(k).second) << "key repeated at element " << id;
    }
}

// Whatever adds and removals came before, an add takes the lowest free id
// (the queue keeps a mark below which every id is in use, so as not to walk
// its elements). An element removed behind the queue's back (by hand in the
// database) never makes an add take an id in use.
TEST_F(co_secq, adds_take_the_lowest_free_id_after_any_removals) {
    std::mt19937 random(zeltest::test_seed());
    std::set<uint16_t> used;
    // The plain walk over the test's own record of used ids, against which the queue's quicker
    // answer is compared.
    const auto lowest_free = [&] {
        uint16_t id = 0;
        while (used.count(id)) ++id;
        return id;
    };
    const bytes element = pattern(300, 9);
    for (int round = 0; round < 600; ++round) {
        // Mostly adds while the queue is small, mostly removals once large.
        const bool removing = !used.empty() && random() % 160 < used.size();
        if (removing) {
            auto it = used.begin();
            std::advance(it, random() % used.size());
            ASSERT_EQ(co_delelt_secq(nullptr, q, *it), 0) << "round " << round;
            used.erase(it);
        } else {
            uint16_t id = 0xFFFF;
            ASSERT_EQ(add(element, &id), 0) << "round " << round;
            ASSERT_EQ(id, lowest_free()) << "round " << round;
            used.insert(id);
        }
    }
    for (int round = 0; round < 20 && used.size() > 2; ++round) {
        auto it = used.begin();
        std::advance(it, random() % used.size());
        // Deletes the row by SQL, so the queue's code is not told of the free id. The add that
        // follows may take that id or another free one; the check is just that it is not in use,
        // not that it is the lowest.
        zeltest::records_sql(node.dir(), "DELETE FROM \"secq_ZELTCMUI\" WHERE id = " + std::to_string(*it));
        used.erase(it);
        uint16_t id = 0xFFFF;
        ASSERT_EQ(add(element, &id), 0);
        EXPECT_EQ(used.count(id), 0u) << "id " << id << " was in use";
        used.insert(id);
    }
}

// What each change costs in syncs of the node's records: a change made
// durable now is one sync, which covers every change committed before it; a
// change left for later none, until the task syncs before it tells its
// partner; the same bytes again write nothing and sync only what is not yet
// durable.
TEST_F(co_secq, each_change_syncs_what_it_promises_and_no_more) {
    const bytes a = pattern(100, 1), b = pattern(100, 2);
    uint16_t first = 0xFFFF, second = 0xFFFF;
    key8 key{};
    co_secq_handle other = 0;
    ASSERT_EQ(co_open_secq(nullptr, "ZELTCMUI", &other, 100, 128, "DX"), 0);
    // Makes durable whatever creating and opening the queue left behind, so that the first step is
    // charged for its own sync alone.
    ASSERT_EQ(co_sync_secq(nullptr), 0);
    const auto put = [&](const bytes& data, uint16_t id, co_secq_sync sync) {
        return co_update_secq(nullptr, q, data.data(), static_cast<uint32_t>(data.size()), id, sync);
    };
    // The steps depend on their order, as each starts from what the one before left unsynced. The
    // add left for later costs 0, so repeating its bytes with now costs 1 although nothing is
    // written, and repeating them once more costs 0. The lambdas capture by reference because
    // first and second get their ids only when the first two steps run.
    const struct {
        const char* step;
        std::function<uint16_t()> change;
        uint64_t syncs;
    } steps[] = {
        {"add, synced now", [&] { return co_add_secq(nullptr, q, a.data(), 100, &first, key.data()); }, 1},
        {"add, later",
         [&] { return co_add_secq(nullptr, q, a.data(), 100, &second, key.data(), co_secq_sync::later); }, 0},
        {"the same bytes, now: the add is not durable yet", [&] { return put(a, second, co_secq_sync::now); }, 1},
        {"the same bytes again: nothing left to sync", [&] { return put(a, second, co_secq_sync::now); }, 0},
        {"new bytes, later", [&] { return put(b, first, co_secq_sync::later); }, 0},
        {"the same bytes, later", [&] { return put(b, first, co_secq_sync::later); }, 0},
        {"another element, now, syncs both", [&] { return put(b, second, co_secq_sync::now); }, 1},
        {"so the first needs nothing now", [&] { return put(b, first, co_secq_sync::now); }, 0},
        {"another handle of the process knows as much",
         [&] { return co_update_secq(nullptr, other, b.data(), 100, first, co_secq_sync::now); }, 0},
        {"removal, later", [&] { return co_delelt_secq(nullptr, q, first, co_secq_sync::later); }, 0},
        {"what the task left for later, before it tells its partner", [&] { return co_sync_secq(nullptr); }, 1},
        {"nothing left", [&] { return co_sync_secq(nullptr); }, 0},
        {"removal, now", [&] { return co_delelt_secq(nullptr, q, second); }, 1},
    };
    for (const auto& s : steps) {
        // syncs_made is a running count, so each step is measured as the difference around its
        // call.
        const uint64_t before = zel::syncs_made();
        EXPECT_EQ(s.change(), 0) << s.step;
        EXPECT_EQ(zel::syncs_made() - before, s.syncs) << s.step;
    }
    // Twice the length of the elements used here, so a surviving element would be read with result
    // 0 and not be mistaken for a missing one.
    bytes buffer(200);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(co_getelt_secq(nullptr, q, buffer.data(), &length, first, key.data()), CO_SECQ_NOT_FOUND);
    EXPECT_EQ(co_close_secq(nullptr, other), 0);
}

TEST_F(co_secq, listing_gives_every_element_in_id_order) {
    uint16_t id = 0;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(add(pattern(20, i), &id), 0);
    ASSERT_EQ(co_delelt_secq(nullptr, q, 1), 0);
    ASSERT_EQ(co_delelt_secq(nullptr, q, 3), 0);
    uint16_t ids[3] = {};
    uint32_t count = 0;
    ASSERT_EQ(co_list_secq(nullptr, q, ids, 3, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ((std::vector<uint16_t>(ids, ids + 3)), (std::vector<uint16_t>{0, 2, 4}));
    // Room for two ids where three exist is refused, with the full count reported so that the
    // caller can come back with a large enough array.
    EXPECT_EQ(co_list_secq(nullptr, q, ids, 2, &count), CO_SECQ_TOO_SMALL);
    EXPECT_EQ(count, 3u);
}

TEST_F(co_secq, short_buffer_reports_the_length_needed) {
    const bytes e = pattern(300, 9);
    uint16_t id = 0;
    ASSERT_EQ(add(e, &id), 0);
    bytes buf(300);
    // Size 0 goes with a null buffer, which is the way to ask for the length without reading. At
    // 299 the buffer is one byte short and still refused; the read below shows that exactly 300 is
    // enough.
    for (uint32_t size : {0u, 1u, 299u}) {
        uint32_t length = size;
        EXPECT_EQ(co_getelt_secq(nullptr, q, size ? buf.data() : nullptr, &length, id, nullptr),
                  CO_SECQ_TOO_SMALL);
        EXPECT_EQ(length, 300u);
    }
    uint32_t length = 300;
    ASSERT_EQ(co_getelt_secq(nullptr, q, buf.data(), &length, id, nullptr), 0);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(buf, e);
}

TEST_F(co_secq, element_length_limits) {
    uint16_t id = 0;
    // This element is the target of the rewrites below, so each length is tried both as an add and
    // as an update, and the two must agree on the limits.
    ASSERT_EQ(add(pattern(1, 0), &id), 0);
    const struct {
        uint32_t length;
        uint16_t rc;
    } cases[] = {{0, CO_SECQ_BAD_LENGTH}, {1, 0}, {CO_SECQ_MAX_ELEMENT, 0}, {CO_SECQ_MAX_ELEMENT + 1, CO_SECQ_BAD_LENGTH}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const bytes e = pattern(c.length, static_cast<uint8_t>(c.length));
        uint16_t added = 0xFFFF;
        EXPECT_EQ(co_add_secq(nullptr, q, e.data(), c.length, &added, nullptr), c.rc);
        EXPECT_EQ(update(e, id), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(get(added), e);
            EXPECT_EQ(get(id), e);
        }
    }
    // A null pointer with a nonzero length gets the same refusal as a bad length.
    EXPECT_EQ(co_add_secq(nullptr, q, nullptr, 10, &id, nullptr), CO_SECQ_BAD_LENGTH);
}

TEST_F(co_secq, refusals) {
    co_secq_handle other = 0;
    EXPECT_EQ(co_open_secq(nullptr, "ZELNGSEQ", &other, 100, 512, "DX"), CO_SECQ_NO_QUEUE);
    EXPECT_EQ(co_open_secq(nullptr, "../secq", &other, 100, 512, "DX"), CO_SECQ_NO_QUEUE);
    // The node is looked up at each open, so a queue that exists cannot be found without the
    // variable. It has to be set again before the opens below.
    unsetenv("OSTMBASE");
    EXPECT_EQ(co_open_secq(nullptr, "ZELTCMUI", &other, 100, 128, "DX"), CO_SECQ_NO_QUEUE);
    setenv("OSTMBASE", node.dir().c_str(), 1);

    // Opened and closed at once to get a handle that was valid and no longer is. The loop tries it
    // beside 0 and a number never handed out.
    ASSERT_EQ(co_open_secq(nullptr, "ZELTCMUI", &other, 100, 128, "DX"), 0);
    ASSERT_EQ(co_close_secq(nullptr, other), 0);
    const bytes e = pattern(20, 0);
    uint8_t buf[64];
    for (co_secq_handle bad : {co_secq_handle(0), other, co_secq_handle(999)}) {
        SCOPED_TRACE(bad);
        uint16_t id = 0;
        uint32_t length = sizeof buf;
        EXPECT_EQ(co_add_secq(nullptr, bad, e.data(), 20, &id, nullptr), CO_SECQ_BAD_HANDLE);
        EXPECT_EQ(co_update_secq(nullptr, bad, e.data(), 20, 0), CO_SECQ_BAD_HANDLE);
        EXPECT_EQ(co_getelt_secq(nullptr, bad, buf, &length, 0, nullptr), CO_SECQ_BAD_HANDLE);
        EXPECT_EQ(co_delelt_secq(nullptr, bad, 0), CO_SECQ_BAD_HANDLE);
        EXPECT_EQ(co_close_secq(nullptr, bad), CO_SECQ_BAD_HANDLE);
    }
    // 0xFFFF is "no element" to the callers, never an id.
    uint32_t length = sizeof buf;
    EXPECT_EQ(co_getelt_secq(nullptr, q, buf, &length, 0xFFFF, nullptr), CO_SECQ_NOT_FOUND);
    EXPECT_EQ(update(e, 0xFFFF), CO_SECQ_NOT_FOUND);
    EXPECT_EQ(co_delelt_secq(nullptr, q, 0xFFFF), CO_SECQ_NOT_FOUND);
}

TEST(co_secq_places, queues_and_nodes_do_not_share_elements) {
    zeltest::temp_node a;
    zeltest::temp_node b;  // OSTMBASE now names b
    for (const auto* dir : {&a.dir(), &b.dir()}) {
        ASSERT_EQ(zelco::create_secure_queue(*dir, "ZELTCHLD"), 0);
        ASSERT_EQ(zelco::create_secure_queue(*dir, "ZELNGRTQ"), 0);
    }
    co_secq_handle h[3];
    // An open handle stays with the node that OSTMBASE named when it was opened. So h[0] and h[1]
    // are two queues of node a, while h[2] has the name of h[0] but lies in node b.
    setenv("OSTMBASE", a.dir().c_str(), 1);
    ASSERT_EQ(co_open_secq(nullptr, "ZELTCHLD", &h[0], 100, 64, "DX"), 0);
    ASSERT_EQ(co_open_secq(nullptr, "ZELNGRTQ", &h[1], 100, 32, "F "), 0);
    setenv("OSTMBASE", b.dir().c_str(), 1);
    ASSERT_EQ(co_open_secq(nullptr, "ZELTCHLD", &h[2], 100, 64, "DX"), 0);

    for (int i = 0; i < 3; ++i) {
        const bytes e = pattern(50, static_cast<uint8_t>(i));
        uint16_t id = 0xFFFF;
        ASSERT_EQ(co_add_secq(nullptr, h[i], e.data(), 50, &id, nullptr), 0);
        EXPECT_EQ(id, 0) << "queue " << i << " saw another queue's element";
    }
    for (int i = 0; i < 3; ++i) {
        bytes buf(100);
        uint32_t length = 100;
        ASSERT_EQ(co_getelt_secq(nullptr, h[i], buf.data(), &length, 0, nullptr), 0);
        buf.resize(length);
        EXPECT_EQ(buf, pattern(50, static_cast<uint8_t>(i)));
        EXPECT_EQ(co_delelt_secq(nullptr, h[i], 0), 0);
        // The last read left the element's length here, so the room is stated anew. After each
        // removal the next handle is read: h[1] and h[2] still have their element 0, but for i = 2
        // the next is h[0], emptied in the first pass, hence CO_SECQ_NOT_FOUND.
        length = 100;
        EXPECT_EQ(co_getelt_secq(nullptr, h[(i + 1) % 3], buf.data(), &length, 0, nullptr),
                  i < 2 ? 0 : CO_SECQ_NOT_FOUND);
    }
    for (auto handle : h) EXPECT_EQ(co_close_secq(nullptr, handle), 0);
}

// A writer stopped (or slow) in its turn to write must not keep another
// task from opening the queue and reading what is there.
TEST_F(co_secq, opening_does_not_wait_for_a_writer_that_holds_the_lock) {
    uint16_t id = 0;
    ASSERT_EQ(add(pattern(40, 9), &id), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    if (writer == 0) {   // holds the writers' turn as in the middle of a write, then stops
        const int fd = open(node.path(zel::RECORDS_LOCK).c_str(), O_RDWR);
        // Zeroed because the F_OFD commands require l_pid to be 0.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1;
        fl.l_len = 1;
        if (fd < 0 || fcntl(fd, F_OFD_SETLKW, &fl) != 0) _exit(1);
        // Sent after the lock is taken, so the parent does not start the reader until the turn is
        // really held.
        if (write(ready[1], "L", 1) != 1) _exit(1);
        // A stopped process keeps its files open and with them the lock, until the SIGKILL below
        // ends it.
        raise(SIGSTOP);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const pid_t reader = fork();
    // A process of its own, so a blocked open can be killed instead of hanging the test. The exit
    // code names the step that failed: 2 the open, 3 the read, 4 the contents. _exit keeps the
    // child from running the parent's teardown and removing its node.
    if (reader == 0) {
        co_secq_handle h = 0;
        if (co_open_secq(nullptr, "ZELTCMUI", &h, 100, 128, "DX") != 0) _exit(2);
        uint8_t b[64];
        uint32_t length = sizeof b;
        uint8_t key[8];
        if (co_getelt_secq(nullptr, h, b, &length, id, key) != 0) _exit(3);
        _exit(bytes(b, b + length) == pattern(40, 9) ? 0 : 4);
    }
    int status = -1;
    // Polls for about ten seconds, 1000 times 10 ms. waitpid returns 0 while the reader still runs
    // and leaves status at -1, which marks the timeout.
    for (int i = 0; i < 1000 && waitpid(reader, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (status == -1) {
        kill(reader, SIGKILL);
        // The reader is reaped without storing its status: -1 does not count as a normal exit, so
        // the expectation at the end fails as it should.
        waitpid(reader, nullptr, 0);
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
}

TEST_F(co_secq, full_queue_refuses_and_frees_again) {
    uint16_t id = 0;
    ASSERT_EQ(add(pattern(30, 3), &id), 0);
    // Every other id in use, written straight into the queue's table.
    zeltest::fill_queue(node.dir(), "ZELTCMUI", pattern(30, 3));
    EXPECT_EQ(add(pattern(30, 4), &id), CO_SECQ_FULL);
    // Ids run from 0 to 0xFFFE, which makes 0xFFFF elements, as 0xFFFF itself stands for no
    // element.
    EXPECT_EQ(zeltest::queue_ids(node.dir(), "ZELTCMUI").size(), 0xFFFFu);
    // The one free id now lies far from both ends, so the next add has to find exactly 40000, and
    // the one after it must be refused again.
    ASSERT_EQ(co_delelt_secq(nullptr, q, 40000), 0);
    ASSERT_EQ(add(pattern(30, 5), &id), 0);
    EXPECT_EQ(id, 40000);
    EXPECT_EQ(get(40000), pattern(30, 5));
    EXPECT_EQ(add(pattern(30, 6), &id), CO_SECQ_FULL);
}

}  // namespace
