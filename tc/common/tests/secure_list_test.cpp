// Secure-list access on the node's ZELNGSEQ with real file-server objects:
// the queue calls and their failures, the discard of an entry with its
// objects, the load rule, the agent-object size, the file-server result check
// and every rule of the restart point.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zelfs_admin.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"

namespace {

namespace fs = std::filesystem;

// The default element length follows from this count, so an entry added without an explicit length
// has room for exactly two destinations.
constexpr uint32_t kDestinations = 2;
constexpr uint16_t kDistributionLength = static_cast<uint16_t>(ds_cb_distribution_size(kDestinations));

// Tests build a control block, store it with add, let a service act on it and then compare the
// queue, the objects, the log and the workspace. The helpers are public struct members because the
// case tables further down call them through a plain reference from lambdas without captures.
struct secure_list_test : zeltest::node_task_test<1> {
    void SetUp() override {
        node_task_test::SetUp();
        // The services look at this buffer as a control block in place through tc_sl_cb, so its
        // alignment is checked before any test relies on it.
        ASSERT_TRUE(ds_cb_aligned(ws->sl_entry_buf));
        // received_server_object writes through this handle, so it has to exist before any object
        // is received.
        ASSERT_EQ(gs_initiate_svr(ws, &ws->gs_handle), 0);
    }

    // A received distribution's control block as the receive engine makes it.
    static ds_control_block distribution() {
        // The block starts with a complete header and no objects. A test sets the object ids and
        // the restart fields it needs before it calls add or rewrite.
        ds_control_block cb{};
        cb.entry_word = DS_ENTRY_WORD;
        cb.tc_hold = static_cast<uint16_t>(DS_TC_HOLD::RECEIVING);
        cb.other_object = DS_NO_OTHER_OBJECT;
        cb.related_sl_id = TC_NO_ELEMENT;
        cb.muid_record_id = TC_NO_ELEMENT;
        cb.restart_structure = DS_STRUCT_HEADER;
        cb.restart_bytes = DS_BYTES_COMPLETE;
        cb.agent_ufid = cb.server_ufid = cb.data_ufid = fs_ufid_none();
        cb.entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
        cb.dest_count = kDestinations;
        // Only the five letters are copied, without a terminator; the bytes after them stay zero
        // from the initialisation of cb.
        std::memcpy(cb.arrival_conn, "CONN0", 5);
        return cb;
    }
    // Differs from a distribution in having no restart point at all: structure none with 0 bytes.
    // The case restart_point_with_0_bytes_of_nothing depends on exactly this pair.
    static ds_control_block report() {
        ds_control_block cb = distribution();
        cb.tc_hold = static_cast<uint16_t>(DS_TC_HOLD::FREE);
        cb.entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT);
        cb.restart_structure = DS_RESTART_NONE;
        cb.restart_bytes = 0;
        cb.dest_count = 0;
        return cb;
    }
    // The element: the header and the variable part (a pattern).
    static std::vector<uint8_t> element(const ds_control_block& cb, uint32_t length = kDistributionLength) {
        // The result depends only on cb and length, so a test can call this again to get the bytes
        // it expects back from the queue.
        std::vector<uint8_t> e(length);
        // The smaller size keeps the copy inside the vector when a case asks for an element
        // shorter than the control block, such as the one of 100 bytes.
        std::memcpy(e.data(), &cb, std::min<size_t>(length, sizeof cb));
        // The pattern wraps at one byte: offset 1000 would hold 13000 mod 256 = 200. A shifted or
        // cut variable part therefore shows up in a comparison of whole elements.
        for (uint32_t i = sizeof cb; i < length; ++i) e[i] = static_cast<uint8_t>(i * 13);
        return e;
    }
    // Callers that need the entry's key pass an array of 8 bytes; for the others the key lands in
    // a local array and is dropped.
    uint16_t add(const ds_control_block& cb, uint8_t key[8] = nullptr, uint32_t length = kDistributionLength) {
        std::vector<uint8_t> e = element(cb, length);
        uint16_t id = TC_NO_ELEMENT;
        uint8_t k[8];
        // An ASSERT cannot be used in a function that returns a value, so a failed add is recorded
        // here and the test runs on with whatever id holds.
        EXPECT_EQ(tu_sl_add(ws, ws->seq_queue, e.data(), static_cast<uint16_t>(e.size()), &id, key ? key : k), 0);
        return id;
    }
    // Replaces the whole element at the default length, so it suits entries that were added with
    // that length. The variable part gets the same pattern again and only the control block
    // differs.
    void rewrite(uint16_t id, const ds_control_block& cb) {
        std::vector<uint8_t> e = element(cb);
        ASSERT_EQ(tu_sl_update(ws, ws->seq_queue, e.data(), static_cast<uint16_t>(e.size()), id), 0);
    }
    // The stored element, read past the services; empty when it is gone.
    std::vector<uint8_t> stored_bytes(uint16_t id) {
        // Calls the queue directly because tu_sl_getelt ends the process for a missing element,
        // while a test needs to see that an entry is gone. Every nonzero result gives an empty
        // vector, not just the one for a missing element.
        std::vector<uint8_t> e(DS_CB_MAX_SIZE);
        // Goes in as the capacity of the buffer and comes back as the length of the element.
        uint32_t len = static_cast<uint32_t>(e.size());
        uint8_t key[8];
        if (co_getelt_secq(ws, ws->seq_queue, e.data(), &len, id, key) != 0) return {};
        e.resize(len);
        return e;
    }
    ds_control_block stored(uint16_t id) {
        ds_control_block cb{};
        std::vector<uint8_t> e = stored_bytes(id);
        // A missing or short element fails the test here and yields a zeroed block, so later
        // checks on its fields compare against zeros.
        EXPECT_GE(e.size(), sizeof cb);
        if (e.size() >= sizeof cb) std::memcpy(&cb, e.data(), sizeof cb);
        return cb;
    }
    // Forgets the loaded control block, as after a finished piece of work.
    void unload() {
        ws->cur_sl_id = TC_NO_ELEMENT;
        ws->sl_entry_len = 0;
    }

    // ---- objects
    fs_ufid agent_object(size_t bytes, uint32_t uses = 1) {
        std::vector<uint8_t> content(bytes, 0x41);
        fs_ufid u = fs_ufid_none();
        EXPECT_EQ(zelfs::admin_create_agent_object(node.dir(), content, &u), 0);
        // A new object already has one use, so the loop starts at 1: uses = 2 adds one more, and
        // uses = 1 adds none.
        for (uint32_t i = 1; i < uses; ++i) EXPECT_EQ(db_ufid_add_use(ws, &u, 0, 0), 0);
        return u;
    }
    fs_ufid server_object(size_t bytes, uint32_t uses = 1) {
        std::vector<uint8_t> content(bytes, 0x53);
        fs_ufid u = fs_ufid_none();
        EXPECT_EQ(zelfs::admin_create_server_object(node.dir(), content, &u), 0);
        for (uint32_t i = 1; i < uses; ++i) EXPECT_EQ(db_ufid_add_use(ws, &u, 0, 0), 0);
        return u;
    }
    // A server object being received for the entry with `key`: `bytes` held
    // (committed when asked), its data object beside it.
    void received_server_object(const uint8_t key[8], uint32_t bytes, bool commit, fs_ufid* svo, fs_ufid* sdf) {
        // Three states can be made: 0 bytes without commit leaves two ids that were never written,
        // 0 bytes with commit leaves an object that holds nothing, and a count without commit
        // leaves a partial object. The restart cases tell these apart. A failed ASSERT leaves only
        // this helper, not the calling test.
        char path[FS_NAME_SIZE];
        ASSERT_EQ(db_ufid_get(ws, svo, 0, 0, FS_TYPE_SERVER, nullptr, 0, path), 0);
        ASSERT_EQ(db_ufid_get(ws, sdf, 0, 0, FS_TYPE_DATA, nullptr, 0, nullptr), 0);
        if (bytes == 0 && !commit) return;   // never written: nothing held
        // The write is opened with the key of the entry, which is why callers add the entry first
        // and put the object ids into it afterwards with rewrite.
        ASSERT_EQ(gs_init_write(ws, ws->gs_handle, 1, svo, sdf, key), 0);
        std::vector<uint8_t> content(bytes, 0x44);
        if (bytes > 0) {
            ASSERT_EQ(gs_write(ws, ws->gs_handle, content.data(), bytes, svo, sdf), 0);
        }
        // Without commit the bytes written so far remain held: the restart case with 700 bytes
        // gets 700 back as its restart point.
        ASSERT_EQ(gs_term_write(ws, ws->gs_handle, commit ? 1 : 0, svo, sdf), 0);
    }
    // Any result other than FS_UFID_EXISTS counts as not existing, so an unknown object and a
    // file-server error both give false.
    bool exists(const fs_ufid& u) { return db_ufid_test_use(ws, &u, 0, 0) == FS_UFID_EXISTS; }
    std::string file_of(const fs_ufid& u) {
        // Zero-filled, so a failed lookup returns an empty string instead of stray bytes.
        char name[FS_NAME_SIZE] = {};
        EXPECT_EQ(db_ufid_getname(ws, &u, 0, 0, name), 0);
        return name;
    }
    // Damages an object's descriptor, so that the file server fails on it.
    void damage(const fs_ufid& u) {
        // The first four bytes of the id are the object's number, which selects the record to
        // overwrite. The id itself stays unchanged, so the entry still refers to the object.
        const uint32_t number = zeltest::raw::of(u.bytes).u32(0);
        zeltest::put_object_record_bytes(node.dir(), number, {'d', 'a', 'm', 'a', 'g', 'e', 'd'});
    }
};

// ---------------------------------------------------------------- the queue calls

TEST_F(secure_list_test, an_entry_is_added_read_rewritten_and_deleted_whole) {
    ds_control_block cb = distribution();
    uint8_t key[8];
    uint16_t id = add(cb, key);
    ASSERT_NE(id, TC_NO_ELEMENT);

    // The buffer is larger than the element, so the check on len shows that the call reports the
    // true length and not the capacity it was given.
    std::vector<uint8_t> buf(DS_CB_MAX_SIZE);
    uint16_t len = static_cast<uint16_t>(buf.size());
    uint8_t read_key[8] = {};
    ASSERT_EQ(tu_sl_getelt(ws, ws->seq_queue, buf.data(), &len, id, read_key), 0);
    EXPECT_EQ(len, kDistributionLength);
    buf.resize(len);
    // Compares the variable part as well as the control block.
    EXPECT_EQ(buf, element(cb));
    EXPECT_EQ(std::memcmp(read_key, key, 8), 0);

    cb.restart_structure = DS_STRUCT_AGENT;
    cb.restart_bytes = 77;
    rewrite(id, cb);
    EXPECT_EQ(stored(id).restart_structure, DS_STRUCT_AGENT);
    EXPECT_EQ(stored(id).restart_bytes, 77u);

    ASSERT_EQ(tu_sl_delelt(ws, ws->seq_queue, id), 0);
    EXPECT_TRUE(stored_bytes(id).empty());
}

TEST_F(secure_list_test, the_largest_entry_fits_the_workspace_buffer) {
    uint16_t id = add(distribution(), nullptr, DS_CB_MAX_SIZE);
    // The capacity passed is that of the workspace buffer, so the read would fail and end the
    // process if an element of the maximum size did not fit.
    uint16_t len = static_cast<uint16_t>(TC_SL_ENTRY_BUFFER_SIZE);
    ASSERT_EQ(tu_sl_getelt(ws, ws->seq_queue, ws->sl_entry_buf, &len, id, ws->cur_sl_key), 0);
    EXPECT_EQ(len, DS_CB_MAX_SIZE);
    EXPECT_EQ(ds_cb_variable(ws->sl_entry_buf, len).size(), DS_CB_VARIABLE_MAX);
}

// A failing secure-queue call logs its message and ends every transmission
// task; a shutdown flag already set ends the task before the queue is used.
struct queue_failure {
    // Also becomes the last part of the generated test name, so it may hold only letters, digits
    // and underscores and must be unique in its table.
    const char* name;
    uint32_t message;
    void (*run)(secure_list_test& t);
};

const queue_failure kQueueFailures[] = {
    {"add_of_an_empty_element", TC_MSG_SL_ADD,
     [](secure_list_test& t) {
         uint16_t id;
         uint8_t key[8];
         tu_sl_add(t.ws, t.ws->seq_queue, t.ws->sl_entry_buf, 0, &id, key);
     }},
    {"read_of_a_missing_element", TC_MSG_SL_READ,
     [](secure_list_test& t) {
         // The length is ample here, so the missing element is what makes the read fail; no entry
         // has been added in this case.
         uint16_t len = 944;
         tu_sl_getelt(t.ws, t.ws->seq_queue, t.ws->sl_entry_buf, &len, 4321, t.ws->cur_sl_key);
     }},
    {"read_into_a_buffer_too_small", TC_MSG_SL_READ,
     [](secure_list_test& t) {
         uint16_t id = t.add(secure_list_test::distribution());
         // Smaller than the stored element, which does exist, so the capacity is what makes the
         // read fail.
         uint16_t len = 100;
         tu_sl_getelt(t.ws, t.ws->seq_queue, t.ws->sl_entry_buf, &len, id, t.ws->cur_sl_key);
     }},
    {"update_of_a_missing_element", TC_MSG_SL_UPDATE,
     [](secure_list_test& t) { tu_sl_update(t.ws, t.ws->seq_queue, t.ws->sl_entry_buf, 944, 4321); }},
    {"delete_of_a_missing_element", TC_MSG_SL_DELETE,
     [](secure_list_test& t) { tu_sl_delelt(t.ws, t.ws->seq_queue, 4321); }},
};

struct secure_list_queue_failure : secure_list_test, ::testing::WithParamInterface<queue_failure> {};

TEST_P(secure_list_queue_failure, ends_all_transmission_tasks) {
    // The call runs in a child process and the check fails if it returns instead of exiting. The
    // log and the shutdown flag are read afterwards in the parent, so both must be visible across
    // processes; changes to ordinary memory in the child are lost.
    EXPECT_EXIT(GetParam().run(*this), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged(GetParam().message)) << log();
    EXPECT_TRUE(logged(TC_MSG_SHUTDOWN)) << log();
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
}

INSTANTIATE_TEST_SUITE_P(calls, secure_list_queue_failure, ::testing::ValuesIn(kQueueFailures),
                         [](const ::testing::TestParamInfo<queue_failure>& info) { return std::string(info.param.name); });

TEST_F(secure_list_test, a_set_shutdown_flag_ends_the_task_before_the_queue_is_touched) {
    uint16_t id = add(distribution());
    // Set before the call, with an entry that could be deleted. If the queue were used first, the
    // entry would be gone at the final check.
    tc_set_shutdown(ws->ctl, 1);
    EXPECT_EXIT((void)tu_sl_delelt(ws, ws->seq_queue, id), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged(TC_MSG_SHUTDOWN_FOUND)) << log();
    EXPECT_FALSE(stored_bytes(id).empty());
}

// ---------------------------------------------------------------- discard

TEST_F(secure_list_test, discard_marks_the_entry_before_it_releases_the_server_object) {
    ds_control_block cb = distribution();
    // Two uses, so that the object survives the discard and the test can count what is left at the
    // end.
    cb.server_ufid = server_object(100, 2);
    uint16_t id = add(cb);

    // Hold the file server's store lock, so that the discard stops at the
    // first object it gives up.
    int lock_fd = open(node.path("objects/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(lock_fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // This kind of lock belongs to the open file description, which fork shares, and not to the
    // process. It goes away when the last descriptor for that description is closed.
    ASSERT_EQ(fcntl(lock_fd, F_OFD_SETLKW, &fl), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without this close the child would keep its own copy of the description open. The lock
        // would then outlast the parent's close, and the discard would wait for a lock that its
        // own process keeps alive.
        close(lock_fd);   // the lock stays with the parent's description
        tu_sl_discard(ws, id, 0);
        // Leaves without running the test framework's teardown a second time. The exit status
        // carries the child's workspace state, which the parent cannot see in its own memory.
        _exit(ws->cur_sl_id == TC_NO_ELEMENT ? 0 : 1);
    }
    bool marked = false;
    // Polls for up to 500 times 10 ms, about 5 seconds, and stops as soon as the mark is stored.
    // Reading the entry does not need the object store's lock.
    for (int i = 0; i < 500 && !marked; ++i) {
        marked = stored(id).discard_mark == 1;
        if (!marked) usleep(10000);
    }
    EXPECT_TRUE(marked);
    // Gives the child time to go wrong: if it did not wait for the object, it would probably have
    // deleted the entry and exited by now.
    usleep(50000);
    int status = 0;
    // A result of 0 means the child is still running. Together with the entry still in the queue
    // this fixes the order: the mark is stored, then the object is released, then the entry is
    // deleted.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);   // still waiting for the object
    EXPECT_FALSE(stored_bytes(id).empty());
    // Closes the last descriptor of the description, which frees the lock and lets the discard go
    // on.
    close(lock_fd);

    int waited = 0;
    for (int i = 0; i < 500 && waited == 0; ++i) {
        waited = waitpid(pid, &status, WNOHANG);
        if (waited == 0) usleep(10000);
    }
    // A child that hangs is killed and reaped so that it does not outlive the test. The check for
    // a normal exit below then fails, since the child ended by a signal.
    if (waited == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(stored_bytes(id).empty());
    // One use was dropped: the object is there until its last use goes.
    EXPECT_TRUE(exists(cb.server_ufid));
    ASSERT_EQ(db_ufid_dec_use(ws, &cb.server_ufid, 0, 0), 0);
    EXPECT_FALSE(exists(cb.server_ufid));
}

TEST_F(secure_list_test, discard_drops_one_use_of_each_object) {
    ds_control_block cb = distribution();
    cb.agent_ufid = agent_object(10, 2);
    cb.server_ufid = server_object(10, 2);
    // A distribution may name another object and still be discarded; a report with this field set
    // ends the process, as the fatal cases show.
    cb.other_object = 1234;
    uint16_t id = add(cb);
    ASSERT_EQ(tu_sl_discard(ws, id, 0), 0);
    EXPECT_TRUE(stored_bytes(id).empty());
    EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);
    // Only the id says that nothing is loaded any more. The length and the buffer stay as they
    // were, so the mark can still be read from the workspace.
    EXPECT_EQ(ws->sl_entry_len, kDistributionLength);   // keeps its value
    EXPECT_EQ(tc_sl_cb(ws)->discard_mark, 1);
    for (const fs_ufid& u : {cb.agent_ufid, cb.server_ufid}) {
        EXPECT_TRUE(exists(u));
        // Each object began with two uses. That this single drop removes it shows that the discard
        // took exactly one, neither none nor both.
        ASSERT_EQ(db_ufid_dec_use(ws, &u, 0, 0), 0);
        EXPECT_FALSE(exists(u));
    }
    EXPECT_FALSE(logged(TC_MSG_AGENT_RELEASE) || logged(TC_MSG_SERVER_RELEASE)) << log();
}

TEST_F(secure_list_test, discard_with_backout_removes_the_server_object_being_received) {
    uint8_t key[8];
    ds_control_block cb = distribution();
    // The entry is stored before its objects exist because the server object is received under the
    // entry's key; rewrite adds the ids later.
    uint16_t id = add(cb, key);
    received_server_object(key, 500, false, &cb.server_ufid, &cb.data_ufid);
    // A second use makes the difference visible: a plain release would leave the object with one
    // use, while the backout has to remove it.
    ASSERT_EQ(db_ufid_add_use(ws, &cb.server_ufid, 0, 0), 0);
    cb.agent_ufid = agent_object(20);
    cb.restart_structure = DS_STRUCT_SERVER;
    cb.restart_bytes = 500;
    rewrite(id, cb);
    // The name is looked up while the object still exists, so that the file itself can be checked
    // after the discard.
    std::string data_file = file_of(cb.data_ufid);
    ASSERT_TRUE(fs::exists(data_file));

    ASSERT_EQ(tu_sl_discard(ws, id, 1), 0);
    EXPECT_TRUE(stored_bytes(id).empty());
    EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);
    EXPECT_FALSE(exists(cb.server_ufid));   // whatever its uses
    EXPECT_FALSE(exists(cb.data_ufid));
    EXPECT_FALSE(fs::exists(data_file));
    EXPECT_FALSE(exists(cb.agent_ufid));    // its only use dropped
    EXPECT_FALSE(logged(TC_MSG_SERVER_BACKOUT)) << log();
}

TEST_F(secure_list_test, discard_of_a_report_without_objects_deletes_it_alone) {
    uint16_t id = add(report(), nullptr, 944 + 10);
    ASSERT_EQ(tu_sl_discard(ws, id, 0), 0);
    EXPECT_TRUE(stored_bytes(id).empty());
    EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);
    EXPECT_EQ(tc_sl_cb(ws)->discard_mark, 0);   // never marked, so never rewritten
}

// Objects that cannot be given up are logged with the entry id and the
// key's words; the discard goes on.
struct giveup_failure {
    const char* name;
    uint16_t backout;
    uint32_t message;
};

class secure_list_giveup : public secure_list_test, public ::testing::WithParamInterface<giveup_failure> {};

// The entry must disappear although its object could not be released, so one broken object does
// not keep an entry in the queue.
TEST_P(secure_list_giveup, is_logged_and_the_discard_goes_on) {
    const giveup_failure& g = GetParam();
    ds_control_block cb = distribution();
    uint8_t key[8];
    uint16_t id = add(cb, key);
    // The expected message decides which object is made and damaged. The other one stays absent,
    // so only one release or backout can fail.
    if (g.message == TC_MSG_AGENT_RELEASE) {
        cb.agent_ufid = agent_object(5);
        damage(cb.agent_ufid);
    } else {
        cb.server_ufid = server_object(5);
        damage(cb.server_ufid);
    }
    rewrite(id, cb);
    ASSERT_EQ(tu_sl_discard(ws, id, g.backout), 0);
    EXPECT_TRUE(stored_bytes(id).empty());
    // The key is logged as two numbers: the 16-bit word at offset 0 and the 32-bit word at offset
    // 4. Entry 5 with words 12 and 345 would appear as "5 (key 12/345)".
    const uint16_t word0 = zeltest::raw::of(key).u16(0);
    const uint32_t word1 = zeltest::raw::of(key).u32(4);
    std::string text = log();
    // The bracket before and the space after keep the search from matching the same digits inside
    // another number.
    size_t at = text.find("] " + std::to_string(g.message) + " ");
    ASSERT_NE(at, std::string::npos) << text;
    // Cut at the end of the line, so that the id and key must stand in this message and not in a
    // later one.
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(std::to_string(id) + " (key " + std::to_string(word0) + "/" + std::to_string(word1) + ")"),
              std::string::npos)
        << line;
}

INSTANTIATE_TEST_SUITE_P(objects, secure_list_giveup,
                         ::testing::Values(giveup_failure{"agent_release", 0, TC_MSG_AGENT_RELEASE},
                                           giveup_failure{"server_release", 0, TC_MSG_SERVER_RELEASE},
                                           giveup_failure{"server_backout", 1, TC_MSG_SERVER_BACKOUT}),
                         [](const ::testing::TestParamInfo<giveup_failure>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- the load rule

TEST_F(secure_list_test, a_loaded_entry_is_used_as_it_is_and_read_once_unloaded) {
    ds_control_block cb = distribution();
    // The byte count is still the complete marker from distribution, so the stored point is
    // returned as it is and no server object is needed.
    cb.restart_structure = DS_STRUCT_SERVER;   // stored: the server object is complete
    uint16_t id = add(cb);
    uint16_t st = 0;
    uint32_t bytes = 0;
    ASSERT_EQ(tu_last_stuff_rcvd(ws, id, &st, &bytes), 0);
    EXPECT_EQ(ws->cur_sl_id, id);
    EXPECT_EQ(ws->sl_entry_len, kDistributionLength);
    EXPECT_EQ(st, DS_STRUCT_SERVER);

    // Changed in the buffer without an update, so the value returned next tells whether it came
    // from the workspace or from the queue.
    tc_sl_cb(ws)->restart_structure = DS_STRUCT_AGENT;   // only in the workspace
    ASSERT_EQ(tu_last_stuff_rcvd(ws, id, &st, &bytes), 0);
    EXPECT_EQ(st, DS_STRUCT_AGENT);                       // not read again

    // A length of 0 counts as not loaded even though cur_sl_id still names the entry, so the next
    // call reads the element and overwrites the change in the buffer.
    ws->sl_entry_len = 0;
    ASSERT_EQ(tu_last_stuff_rcvd(ws, id, &st, &bytes), 0);
    EXPECT_EQ(st, DS_STRUCT_SERVER);                      // read again
}

// ---------------------------------------------------------------- file-server results

TEST_F(secure_list_test, accepted_file_server_results_return) {
    for (int16_t rc : {int16_t{0}, FS_UFID_EXISTS, FS_UFID_GONE}) EXPECT_EQ(tu_chk_ufid_rc(ws, rc, 0), 0);
    // The last argument lets the caller accept an unknown object; with 0 the same result ends all
    // tasks, as the next test shows.
    EXPECT_EQ(tu_chk_ufid_rc(ws, FS_UFID_UNKNOWN, 1), 0);
    EXPECT_FALSE(logged(TC_MSG_UFID_FAILED));
}

TEST_F(secure_list_test, other_file_server_results_end_all_transmission_tasks) {
    // The flag excuses only the unknown object: a store error and -1 are refused even with 1.
    struct { int16_t rc; uint16_t allow; } refused[] = {{FS_UFID_UNKNOWN, 0}, {FS_UFID_STORE_ERROR, 1}, {-1, 1}};
    for (auto r : refused) {
        SCOPED_TRACE(r.rc);
        EXPECT_EXIT((void)tu_chk_ufid_rc(ws, r.rc, r.allow), ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(logged(TC_MSG_UFID_FAILED)) << log();
        EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
        // The flag and the log outlive the child process. Without clearing both, the next round's
        // checks could pass on what this round left behind.
        tc_set_shutdown(ws->ctl, 0);
        std::remove(node.path("log/node.log").c_str());
    }
}

TEST_F(secure_list_test, agent_object_size_is_the_size_of_its_file) {
    // Each expected size differs from the value held before the call, 99 before 1234 and 1234
    // before 0, so a call that wrote nothing would be noticed.
    uint32_t size = 99;
    fs_ufid big = agent_object(1234);
    ASSERT_EQ(tu_agt_obj_size(ws, &big, &size), 0);
    EXPECT_EQ(size, 1234u);
    fs_ufid empty = agent_object(0);
    ASSERT_EQ(tu_agt_obj_size(ws, &empty, &size), 0);
    EXPECT_EQ(size, 0u);

    fs_ufid lost = agent_object(10);
    std::string path = file_of(lost);
    // The object stays known to the file server and only its file is gone. This is reported to the
    // caller as a return code, unlike an unknown object, which ends all tasks.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(tu_agt_obj_size(ws, &lost, &size), CO_FILE_NOT_FOUND);
    std::string text = log();
    size_t at = text.find("] 40537 ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(path, at), std::string::npos) << text;
}

TEST_F(secure_list_test, agent_object_size_of_an_unknown_object_ends_all_tasks) {
    fs_ufid unknown = fs_ufid_none();
    unknown.bytes[0] = 0x40;
    // The number is stored low byte first: 0x40 + 0x9C * 256 = 64 + 39936 = 40000.
    unknown.bytes[1] = 0x9C;   // object 40000, never made
    uint32_t size = 0;
    EXPECT_EXIT((void)tu_agt_obj_size(ws, &unknown, &size), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged(TC_MSG_UFID_FAILED)) << log();
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
}

// ---------------------------------------------------------------- the restart point

struct restart_case {
    const char* name;
    uint16_t structure;   // stored
    uint32_t bytes;
    // The objects of the entry, made for the entry with `key`.
    void (*objects)(secure_list_test& t, ds_control_block& cb, const uint8_t key[8]);
    // The return value of tu_last_stuff_rcvd. When it is not 0, the wanted structure and bytes of
    // the row are not checked.
    uint16_t result;
    uint16_t want_structure;
    uint32_t want_bytes;
    // True when the computed point must also be stored in the queue; false when the stored fields
    // must stay as the case set them.
    bool rewritten;
    uint32_t message;   // logged, 0 none
};

// For an incomplete object the stored byte count is ignored and the object is asked. With nothing
// held, the point falls back to a complete header, or to a complete agent object when the server
// object is unknown and an agent object is present. A store error is returned and leaves the entry
// alone, and a complete structure is taken as stored.
const restart_case kRestartCases[] = {
    {"agent_object_bytes_held", DS_STRUCT_AGENT, 10,
     [](secure_list_test& t, ds_control_block& cb, const uint8_t*) { cb.agent_ufid = t.agent_object(300); },
     0, DS_STRUCT_AGENT, 300, true, 0},
    {"agent_object_empty", DS_STRUCT_AGENT, 10,
     [](secure_list_test& t, ds_control_block& cb, const uint8_t*) { cb.agent_ufid = t.agent_object(0); },
     0, DS_STRUCT_HEADER, DS_BYTES_COMPLETE, true, 0},
    {"agent_object_without_file", DS_STRUCT_AGENT, 10,
     [](secure_list_test& t, ds_control_block& cb, const uint8_t*) {
         cb.agent_ufid = t.agent_object(50);
         unlink(t.file_of(cb.agent_ufid).c_str());
     },
     0, DS_STRUCT_HEADER, DS_BYTES_COMPLETE, true, TC_MSG_AGENT_OPEN},
    {"server_object_bytes_held", DS_STRUCT_SERVER, 0,
     [](secure_list_test& t, ds_control_block& cb, const uint8_t* key) {
         // The row stores 0 bytes and expects 700, so the result can only come from the object.
         t.received_server_object(key, 700, false, &cb.server_ufid, &cb.data_ufid);
     },
     0, DS_STRUCT_SERVER, 700, true, 0},
    {"server_object_holding_0_bytes", DS_STRUCT_SERVER, 5,
     [](secure_list_test& t, ds_control_block& cb, const uint8_t* key) {
         t.received_server_object(key, 0, true, &cb.server_ufid, &cb.data_ufid);
     },
     0, DS_STRUCT_HEADER, DS_BYTES_COMPLETE, true, 0},
    {"server_object_unknown_11_with_agent_object", DS_STRUCT_SERVER, 5,
     [](secure_list_test& t, ds_control_block& cb, const uint8_t*) { cb.agent_ufid = t.agent_object(30); },
     0, DS_STRUCT_AGENT, DS_BYTES_COMPLETE, true, TC_MSG_SERVER_QUERY},
    {"server_object_unknown_11_without_agent_object", DS_STRUCT_SERVER, 5,
     [](secure_list_test&, ds_control_block&, const uint8_t*) {},
     0, DS_STRUCT_HEADER, DS_BYTES_COMPLETE, true, TC_MSG_SERVER_QUERY},
    {"server_object_none_held_42", DS_STRUCT_SERVER, 5,
     [](secure_list_test& t, ds_control_block& cb, const uint8_t* key) {
         // The ids exist but no write was ever opened, which gives a query failure and not a count
         // of 0. The resulting point is the same as for 0 bytes held, but here a message is
         // logged.
         t.received_server_object(key, 0, false, &cb.server_ufid, &cb.data_ufid);
     },
     0, DS_STRUCT_HEADER, DS_BYTES_COMPLETE, true, TC_MSG_SERVER_QUERY},
    {"server_object_store_error_2", DS_STRUCT_SERVER, 5,
     [](secure_list_test& t, ds_control_block& cb, const uint8_t* key) {
         t.received_server_object(key, 10, false, &cb.server_ufid, &cb.data_ufid);
         // The 10 bytes were really received, so the damage alone accounts for the failure.
         t.damage(cb.server_ufid);
     },
     2, DS_STRUCT_HEADER, DS_BYTES_COMPLETE, false, TC_MSG_SERVER_QUERY},
    {"server_object_complete", DS_STRUCT_SERVER, DS_BYTES_COMPLETE,
     [](secure_list_test&, ds_control_block&, const uint8_t*) {},
     0, DS_STRUCT_SERVER, DS_BYTES_COMPLETE, false, 0},
    {"header_complete", DS_STRUCT_HEADER, DS_BYTES_COMPLETE,
     [](secure_list_test&, ds_control_block&, const uint8_t*) {},
     0, DS_STRUCT_HEADER, DS_BYTES_COMPLETE, false, 0},
};

class secure_list_restart : public secure_list_test, public ::testing::WithParamInterface<restart_case> {};

TEST_P(secure_list_restart, is_computed_from_the_objects) {
    const restart_case& c = GetParam();
    ds_control_block cb = distribution();
    uint8_t key[8];
    uint16_t id = add(cb, key);
    // Fills the object ids into the local cb only; they reach the queue with the rewrite that
    // follows.
    c.objects(*this, cb, key);
    cb.restart_structure = c.structure;
    cb.restart_bytes = c.bytes;
    rewrite(id, cb);

    uint16_t st = 0;
    uint32_t bytes = 0;
    EXPECT_EQ(tu_last_stuff_rcvd(ws, id, &st, &bytes), c.result);
    if (c.result == 0) {   // a failure's restart point is not to be used
        EXPECT_EQ(st, c.want_structure);
        EXPECT_EQ(bytes, c.want_bytes);
    }
    // The entry stays loaded after the call, also when the call returned an error.
    EXPECT_EQ(ws->cur_sl_id, id);
    ds_control_block now = stored(id);
    if (c.rewritten) {
        EXPECT_EQ(now.restart_structure, c.want_structure);
        EXPECT_EQ(now.restart_bytes, c.want_bytes);
    } else {
        EXPECT_EQ(now.restart_structure, c.structure);
        EXPECT_EQ(now.restart_bytes, c.bytes);
    }
    std::vector<uint8_t> want = element(cb);   // nothing else of the element changed
    // The two restart fields were checked above, so their stored values are patched into the
    // expected element. The comparison then fails on a change to any other byte, including the
    // variable part.
    std::memcpy(want.data() + offsetof(ds_control_block, restart_structure), &now.restart_structure, 2);
    std::memcpy(want.data() + offsetof(ds_control_block, restart_bytes), &now.restart_bytes, 4);
    EXPECT_EQ(stored_bytes(id), want);
    if (c.message != 0) {
        EXPECT_TRUE(logged(c.message)) << log();
    } else {
        // No message whose number starts with 405 may appear when the row expects none.
        EXPECT_EQ(log().find("] 405"), std::string::npos) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(rules, secure_list_restart, ::testing::ValuesIn(kRestartCases),
                         [](const ::testing::TestParamInfo<restart_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- broken invariants

struct fatal_case {
    const char* name;
    // The function name that the log message must give, which shows which check stopped the
    // process.
    const char* function;
    void (*run)(secure_list_test& t);
};

const fatal_case kFatalCases[] = {
    {"discard_of_a_report_with_an_object", "tu_sl_discard",
     [](secure_list_test& t) {
         ds_control_block cb = secure_list_test::report();
         cb.other_object = 7;
         tu_sl_discard(t.ws, t.add(cb), 0);
     }},
    {"discard_while_another_entry_is_loaded", "tu_sl_discard",
     [](secure_list_test& t) {
         uint16_t a = t.add(secure_list_test::distribution());
         uint16_t b = t.add(secure_list_test::distribution());
         uint16_t st;
         uint32_t bytes;
         // Loads entry a, so that discarding b must end the process.
         (void)tu_last_stuff_rcvd(t.ws, a, &st, &bytes);
         tu_sl_discard(t.ws, b, 0);
     }},
    {"restart_point_while_another_entry_is_loaded", "tu_last_stuff_rcvd",
     [](secure_list_test& t) {
         uint16_t a = t.add(secure_list_test::distribution());
         // Only the id is set and nothing is loaded: a different id in the workspace is enough to
         // refuse the call.
         t.ws->cur_sl_id = static_cast<uint16_t>(a + 1);
         uint16_t st;
         uint32_t bytes;
         (void)tu_last_stuff_rcvd(t.ws, a, &st, &bytes);
     }},
    {"restart_point_of_no_entry", "tu_last_stuff_rcvd",
     [](secure_list_test& t) {
         uint16_t st;
         uint32_t bytes;
         (void)tu_last_stuff_rcvd(t.ws, TC_NO_ELEMENT, &st, &bytes);
     }},
    {"restart_point_with_0_bytes_of_the_header", "tu_last_stuff_rcvd",
     [](secure_list_test& t) {
         ds_control_block cb = secure_list_test::distribution();
         // The structure is still the header, so this is a point that claims a started header with
         // nothing of it, unlike the report's point, which has no structure.
         cb.restart_bytes = 0;
         uint16_t st;
         uint32_t bytes;
         (void)tu_last_stuff_rcvd(t.ws, t.add(cb), &st, &bytes);
     }},
    {"restart_point_with_0_bytes_of_nothing", "tu_last_stuff_rcvd",
     [](secure_list_test& t) {
         uint16_t st;
         uint32_t bytes;
         (void)tu_last_stuff_rcvd(t.ws, t.add(secure_list_test::report()), &st, &bytes);
     }},
    {"element_shorter_than_its_header", "tu_sl_discard",
     [](secure_list_test& t) { tu_sl_discard(t.ws, t.add(secure_list_test::report(), nullptr, 100), 0); }},
    {"loaded_length_beyond_the_buffer", "tu_sl_discard",
     [](secure_list_test& t) {
         uint16_t id = t.add(secure_list_test::distribution());
         t.ws->cur_sl_id = id;
         // The value fits the 16-bit field but exceeds the workspace buffer. As the id matches,
         // the entry counts as loaded and the length is not replaced by a fresh read.
         t.ws->sl_entry_len = 40000;
         tu_sl_discard(t.ws, id, 0);
     }},
};

class secure_list_fatal : public secure_list_test, public ::testing::WithParamInterface<fatal_case> {};

TEST_P(secure_list_fatal, ends_the_process_with_35845) {
    const fatal_case& c = GetParam();
    EXPECT_EXIT(c.run(*this), ::testing::ExitedWithCode(0), "");
    std::string text = log();
    EXPECT_NE(text.find("] 35845 "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("function ") + c.function + ", module moxtucm2"), std::string::npos) << text;
    // A broken invariant ends only the process that found it. The shutdown flag stays 0, in
    // contrast to a failed queue call, which sets it for all transmission tasks.
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
}

INSTANTIATE_TEST_SUITE_P(broken_invariants, secure_list_fatal, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<fatal_case>& info) { return std::string(info.param.name); });

TEST_F(secure_list_test, a_report_with_an_object_is_not_deleted) {
    ds_control_block cb = report();
    cb.agent_ufid = agent_object(3);
    uint16_t id = add(cb);
    EXPECT_EXIT((void)tu_sl_discard(ws, id, 0), ::testing::ExitedWithCode(0), "");
    // The refusal comes before anything is given up, so both the entry and the object's only use
    // are intact.
    EXPECT_FALSE(stored_bytes(id).empty());
    EXPECT_TRUE(exists(cb.agent_ufid));
}

}  // namespace
