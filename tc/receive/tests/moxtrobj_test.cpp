// Object writing and the hand-off to routing on a real node: agent and
// server objects fed segment by segment as the parser hands them on and
// read back byte for byte, restarts of both at the positions a DCMU names,
// the file server's and the file system's refusals with the reports they
// leave, and the hand-over's records on ZELNGSEQ, ZELTCMUI, ZELNGRTQ and the
// control-MU queue.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/receive/moxtrobj.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"
#include "tests/support/raw_bytes.h"
#include "tests/support/test_seed.h"
#include "zelfs.h"

namespace {

using namespace rcv_feed;
using zeltest::raw;
namespace fs = std::filesystem;

constexpr int32_t kMuId = 1;
constexpr int16_t kInstance = 1;

bytes pattern(size_t n, uint8_t seed) {
    bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 9));
    return v;
}

// Sets a fault of the file calls for the life of the object.
struct injected_fault {
    explicit injected_fault(const char* faults) { setenv("ZEL_CO_CALL_FAIL", faults, 1); }
    ~injected_fault() { unsetenv("ZEL_CO_CALL_FAIL"); }
};

// Files of this process may grow to `limit` bytes for the life of the
// object: the file system's own refusal of a larger file.
struct file_size_limit {
    rlimit old{};
    sighandler_t old_handler;
    explicit file_size_limit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &old);
        old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit now = old;
        now.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &now);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);
    }
};

struct obj_test : rcv_parse_fixture {
    uint16_t entry_id = TC_NO_ELEMENT;
    size_t log_mark = 0;
    std::function<void()> on_segment;   // called after each segment fed

    void SetUp() override {
        rcv_parse_fixture::SetUp();
        ASSERT_EQ(gs_initiate_svr(ws, &common->gs_handle), 0);
        // The receive registry reset, and the MU_ID received IN TRANSIT.
        ASSERT_EQ(tu_muid_reset(common, kConn, 1, common->table_sema, 1, nullptr), 0);
        receive(kMuId);
        log_mark = log_size();
    }
    // A DTMU with this MU_ID received IN TRANSIT and its header stored.
    void receive(int32_t mu_id) {
        common->mu_id = mu_id;
        common->mu_instance = kInstance;
        common->muid_index = TC_NO_ENTRY;
        common->cur_sl_id = TC_NO_ELEMENT;
        ASSERT_EQ(tr_muid_reg(common, TC_REG_INSPECT), TC_REG_NOT_RECEIVED);
        ASSERT_EQ(tr_muid_reg(common, TC_REG_IN_TRANSIT), TC_REGISTRY_DONE);
        ASSERT_GE(common->muid_index, 0);
        add_distribution();
        ws->tr.mu_type = RCV_MU_DTMU;
        ws->tr.restart_position = 1;
    }
    void TearDown() override {
        unsetenv("ZEL_CO_CALL_FAIL");
        rcv_parse_fixture::TearDown();
    }

    // A received distribution's control block, added to the secure list and
    // linked with the MU_ID entry both ways as the reception machine does.
    void add_distribution(uint16_t presence = DS_PRESENT_SERVER) {
        ds_control_block cb{};
        cb.entry_word = DS_ENTRY_WORD;
        cb.tc_hold = static_cast<uint16_t>(DS_TC_HOLD::RECEIVING);
        cb.other_object = DS_NO_OTHER_OBJECT;
        cb.related_sl_id = TC_NO_ELEMENT;
        cb.entry_mu_id = common->mu_id;
        cb.muid_record_id = TC_NO_ELEMENT;
        cb.restart_structure = DS_STRUCT_HEADER;
        cb.restart_bytes = DS_BYTES_COMPLETE;
        cb.agent_ufid = cb.server_ufid = cb.data_ufid = fs_ufid_none();
        cb.entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
        cb.presence = presence;
        cb.server_name.length = 4;
        std::memcpy(cb.server_name.name, "\x24\xF0\xF0\xF0", 4);
        cb.dest_count = 1;
        std::memcpy(cb.arrival_conn, "CONN1", 5);
        std::memset(common->sl_entry_buf, 0, ds_cb_distribution_size(1));
        std::memcpy(common->sl_entry_buf, &cb, sizeof cb);
        common->sl_entry_len = static_cast<uint16_t>(ds_cb_distribution_size(1));
        ASSERT_EQ(tu_sl_add(common, common->seq_queue, common->sl_entry_buf, common->sl_entry_len, &entry_id,
                            common->cur_sl_key),
                  0);
        common->cur_sl_id = entry_id;
        tc_muid_entry image{};
        image.sl_entry_id = entry_id;
        std::memcpy(image.sl_entry_key, common->cur_sl_key, 8);
        ASSERT_EQ(tu_muid_update(common, kConn, 1, common->table_sema, common->mu_id, common->muid_index,
                                 MUID_UPD_SL_ENTRY, &image),
                  0);
        cb_of()->muid_record_id = muid_entry().record_id;
        ASSERT_EQ(tu_sl_update(common, common->seq_queue, common->sl_entry_buf, common->sl_entry_len, entry_id), 0);
    }

    ds_control_block* cb_of() { return ds_cb(common->sl_entry_buf); }
    tc_muid_entry muid_entry() {
        tc_muid_entry e{};
        tu_muid_inspect(common, kConn, 1, common->table_sema, common->mu_id, common->muid_index, &e);
        return e;
    }

    // The element as stored in ZELNGSEQ.
    raw stored() {
        std::vector<uint8_t> b(TC_SL_ENTRY_BUFFER_SIZE);
        uint32_t len = static_cast<uint32_t>(b.size());
        uint8_t key[8];
        EXPECT_EQ(co_getelt_secq(common, common->seq_queue, b.data(), &len, entry_id, key), 0);
        b.resize(len);
        return raw::of(b);
    }
    // The stored restart point and UFIDs, at their offsets in the record.
    uint16_t stored_structure() { return stored().u16(0x62); }
    uint32_t stored_bytes() { return stored().u32(0x64); }
    fs_ufid stored_ufid(size_t at) {
        fs_ufid u;
        const raw r = stored();
        for (size_t i = 0; i < 12; ++i) u.bytes[i] = r.u8(at + i);
        return u;
    }
    fs_ufid stored_agent() { return stored_ufid(0x68); }
    fs_ufid stored_server() { return stored_ufid(0x74); }
    fs_ufid stored_data() { return stored_ufid(0x80); }

    static std::string path_of(const fs_ufid& u) {
        char name[FS_NAME_SIZE];
        EXPECT_EQ(db_ufid_getname(nullptr, &u, 0, 0, name), 0);
        return name;
    }
    static bytes file_bytes(const std::string& path) {
        const std::string s = zeltest::read_file(path);
        return bytes(s.begin(), s.end());
    }
    size_t object_files() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(node.path("objects"))) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    // One segment in the segment buffer as the parser hands it on: a first
    // piece with LL and GDS ID, a continuation with LL only; bit 15 of LL
    // set while more segments follow.
    void put_segment(bool first, bool last, uint16_t id, const uint8_t* data, size_t n) {
        zel::byte_writer w(common->data_buffer, TC_DATA_BUFFER_SIZE);
        const size_t header = first ? 4 : 2;
        w.put_u16(static_cast<uint16_t>((header + n) | (last ? 0 : 0x8000)));
        if (first) w.put_u16(id);
        w.put_bytes(data, n);
        ASSERT_TRUE(w.ok());
        common->data_length = static_cast<uint16_t>(w.size());
    }

    // Feeds an object in segments of at most `piece` data bytes (the first
    // may differ), calling the writers as the reception machine does for
    // each piece; stops at the first result other than TC_OBJECT_OK.
    TC_EVENT feed(uint16_t id, const bytes& content, size_t piece, size_t first_piece = 0) {
        const bool agent = id == DS_STRUCT_AGENT;
        size_t at = 0;
        bool first = true;
        do {
            const size_t limit = first && first_piece ? first_piece : piece;
            const size_t n = std::min(limit, content.size() - at);
            const bool last = at + n == content.size();
            put_segment(first, last, id, content.data() + at, n);
            at += n;
            TC_EVENT rc;
            if (first) {
                rc = agent ? tr_agt_obj_start(ws) : tr_svr_obj_start(ws);
            } else {
                rc = agent ? tr_agt_obj_write(ws) : tr_svr_obj_write(ws, 2);
            }
            if (rc == TC_OBJECT_OK && last) rc = agent ? tr_agt_obj_end(ws) : tr_svr_obj_end(ws);
            if (rc != TC_OBJECT_OK) return rc;
            if (on_segment) on_segment();
            first = false;
        } while (at < content.size());
        return TC_OBJECT_OK;
    }
    // The first `n` bytes fed, and the object left open there, as a
    // distribution whose conversation broke after them.
    TC_EVENT feed_open(uint16_t id, const bytes& content, size_t n, size_t piece) {
        const bool agent = id == DS_STRUCT_AGENT;
        for (size_t at = 0; at < n; at += piece) {
            const size_t k = std::min(piece, n - at);
            put_segment(at == 0, false, id, content.data() + at, k);
            TC_EVENT rc = at == 0 ? (agent ? tr_agt_obj_start(ws) : tr_svr_obj_start(ws))
                                  : (agent ? tr_agt_obj_write(ws) : tr_svr_obj_write(ws, 2));
            if (rc != TC_OBJECT_OK) return rc;
        }
        return TC_OBJECT_OK;
    }
    // What the exception machines do with open objects when they suspend.
    void end_open_objects() {
        if (ws->tr.agent_file_open) {
            EXPECT_EQ(co_close_sync(ws, ws->tr.agent_file), 0);
            ws->tr.agent_file_open = 0;
        }
        if (ws->tr.server_write_open) {
            EXPECT_EQ(gs_term_write(ws, common->gs_handle, 0, &cb_of()->server_ufid, &cb_of()->data_ufid), 0);
            ws->tr.server_write_open = 0;
        }
    }
    void rewrite() {
        ASSERT_EQ(tu_sl_update(common, common->seq_queue, common->sl_entry_buf, common->sl_entry_len, entry_id), 0);
    }
    // The control block as the secure list holds it.
    void reload() {
        uint16_t len = static_cast<uint16_t>(TC_SL_ENTRY_BUFFER_SIZE);
        ASSERT_EQ(tu_sl_getelt(common, common->seq_queue, common->sl_entry_buf, &len, entry_id, common->cur_sl_key), 0);
        common->sl_entry_len = len;
    }
    // A DCMU continuing the distribution at `position`, its control block
    // read back from the secure list.
    void continue_as_dcmu(uint32_t position) {
        reload();
        ws->tr.mu_type = RCV_MU_DCMU;
        ws->tr.restart_position = position;
    }

    bytes report() const { return bytes(common->snacr_buf, common->snacr_buf + common->snacr_len); }
    bytes server_content() { return file_bytes(path_of(stored_server())); }
    bytes agent_content() { return file_bytes(path_of(stored_agent())); }
    bool logged(uint32_t msg, const std::string& inserts = "") { return logged_since(log_mark, msg, inserts); }
};

// A table of cases, each on a fresh node: the case type needs a `name`.
template <typename C>
struct obj_case_test : obj_test, ::testing::WithParamInterface<C> {};
template <typename C>
std::string case_name(const ::testing::TestParamInfo<C>& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}
// A case shows as its name in the test output.
template <typename C>
    requires requires(const C& c) { c.name; }
void PrintTo(const C& c, std::ostream* os) {
    *os << c.name;
}
#define ZEL_CASES(suite, table) INSTANTIATE_TEST_SUITE_P(cases, suite, ::testing::ValuesIn(table), case_name<suite::ParamType>)

// ---------------------------------------------------------------- whole objects

struct whole_case {
    const char* name;
    size_t agent_size;   // 0: no agent object
    size_t server_size;
    size_t piece;
    size_t first_piece;  // 0: as the others
};
const whole_case kWholeCases[] = {
    {"one byte each, whole", 1, 1, 100, 0},
    {"a few bytes in one-byte pieces", 7, 9, 1, 0},
    {"server object of 0 bytes", 13, 0, 5, 0},
    {"pieces of every size of a record", 40000, 70000, TC_DATA_BUFFER_SIZE - 4, 3},
    {"several MB", 3 * 1024 * 1024 + 17, 5 * 1024 * 1024 + 3, 32000, 0},
};
using obj_whole_test = obj_case_test<whole_case>;
ZEL_CASES(obj_whole_test, kWholeCases);

TEST_P(obj_whole_test, objects_written_in_pieces_read_back_byte_for_byte) {
    const whole_case& c = GetParam();
    const bytes agent = pattern(c.agent_size, 1), server = pattern(c.server_size, 2);
    if (c.agent_size) {
        ASSERT_EQ(feed(DS_STRUCT_AGENT, agent, c.piece, c.first_piece), TC_OBJECT_OK);
        EXPECT_EQ(stored_structure(), DS_STRUCT_AGENT);
        EXPECT_EQ(stored_bytes(), DS_BYTES_COMPLETE);
    }
    ASSERT_EQ(feed(DS_STRUCT_SERVER, server, c.piece, c.first_piece), TC_OBJECT_OK);
    EXPECT_EQ(stored_structure(), DS_STRUCT_SERVER);
    EXPECT_EQ(stored_bytes(), DS_BYTES_COMPLETE);
    EXPECT_FALSE(ws->tr.agent_file_open);
    EXPECT_FALSE(ws->tr.server_write_open);
    EXPECT_EQ(ws->tr.restart_position, 1u);
    if (c.agent_size) {
        EXPECT_TRUE(agent_content() == agent);
    }
    EXPECT_TRUE(server_content() == server);
    uint32_t held = 0;
    EXPECT_EQ(gs_query_last_b(ws, common->gs_handle, &cb_of()->server_ufid, &held), FS_GS_OK) << "complete";
    EXPECT_EQ(held, c.server_size);
    for (const fs_ufid& u : {stored_server(), stored_data()}) EXPECT_EQ(db_ufid_test_use(ws, &u, 0, 0), FS_UFID_EXISTS);
}

TEST_F(obj_test, continuation_segments_without_data_write_nothing) {
    const bytes agent = pattern(10, 3), server = pattern(10, 4);
    put_segment(true, false, DS_STRUCT_AGENT, agent.data(), 6);
    ASSERT_EQ(tr_agt_obj_start(ws), TC_OBJECT_OK);
    put_segment(false, false, DS_STRUCT_AGENT, nullptr, 0);
    EXPECT_EQ(tr_agt_obj_write(ws), TC_OBJECT_OK);
    put_segment(false, true, DS_STRUCT_AGENT, agent.data() + 6, 4);
    EXPECT_EQ(tr_agt_obj_write(ws), TC_OBJECT_OK);
    EXPECT_EQ(tr_agt_obj_end(ws), TC_OBJECT_OK);
    EXPECT_TRUE(agent_content() == agent);

    // A server first segment of exactly its LLID opens the write.
    put_segment(true, false, DS_STRUCT_SERVER, nullptr, 0);
    ASSERT_EQ(tr_svr_obj_start(ws), TC_OBJECT_OK);
    EXPECT_TRUE(ws->tr.server_write_open);
    for (size_t at = 0; at < 10; at += 5) {
        put_segment(false, false, DS_STRUCT_SERVER, nullptr, 0);
        EXPECT_EQ(tr_svr_obj_write(ws, 2), TC_OBJECT_OK);
        put_segment(false, at == 5, DS_STRUCT_SERVER, server.data() + at, 5);
        EXPECT_EQ(tr_svr_obj_write(ws, 2), TC_OBJECT_OK);
    }
    EXPECT_EQ(tr_svr_obj_end(ws), TC_OBJECT_OK);
    EXPECT_TRUE(server_content() == server);
}

// ---------------------------------------------------------------- restart

struct restart_case {
    const char* name;
    size_t held;        // bytes written before the break
    uint32_t restart;   // the DCMU's position
};
const restart_case kRestartCases[] = {
    {"appended at size + 1", 3000, 3001},
    {"rewritten from the start", 3000, 1},
    {"from inside what is held", 3000, 1200},
};
using obj_restart_test = obj_case_test<restart_case>;
ZEL_CASES(obj_restart_test, kRestartCases);

TEST_P(obj_restart_test, agent_object_restarted_at_a_position_the_file_holds) {
    const restart_case& c = GetParam();
    const bytes agent = pattern(5000, 5);
    ASSERT_EQ(feed_open(DS_STRUCT_AGENT, agent, c.held, 1000), TC_OBJECT_OK);
    end_open_objects();
    const fs_ufid ufid = stored_agent();
    const size_t files = object_files();
    continue_as_dcmu(c.restart);
    const bytes rest(agent.begin() + (c.restart - 1), agent.end());
    ASSERT_EQ(feed(DS_STRUCT_AGENT, rest, 700), TC_OBJECT_OK);
    EXPECT_TRUE(fs_ufid_equal(stored_agent(), ufid)) << "the same object continued";
    EXPECT_EQ(object_files(), files);
    EXPECT_TRUE(agent_content() == agent);
    EXPECT_EQ(stored_bytes(), DS_BYTES_COMPLETE);
}

// Positions past 2 GiB, in a sparse agent file that already holds 3 GiB: a
// restart inside it and one at its end both continue at their byte.
TEST_F(obj_test, agent_object_restarted_beyond_2_gib_continues_at_its_position) {
    constexpr uint64_t kHeld = uint64_t{3} << 30;
    const bytes agent = pattern(100, 23);
    ASSERT_EQ(feed_open(DS_STRUCT_AGENT, agent, 100, 100), TC_OBJECT_OK);
    end_open_objects();
    const std::string path = path_of(stored_agent());
    fs::resize_file(path, kHeld);
    for (const uint64_t at : {kHeld - (uint64_t{512} << 20), kHeld}) {
        SCOPED_TRACE("restart at byte " + std::to_string(at + 1));
        continue_as_dcmu(static_cast<uint32_t>(at + 1));
        put_segment(true, true, DS_STRUCT_AGENT, agent.data(), 10);
        ASSERT_EQ(tr_agt_obj_start(ws), TC_OBJECT_OK) << log_since(log_mark);
        ASSERT_EQ(tr_agt_obj_end(ws), TC_OBJECT_OK);
        EXPECT_EQ(fs::file_size(path), kHeld + (at == kHeld ? 10 : 0));
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t got[10] = {};
        EXPECT_EQ(fseeko(f, static_cast<off_t>(at), SEEK_SET), 0);
        EXPECT_EQ(std::fread(got, 1, sizeof got, f), sizeof got);
        std::fclose(f);
        EXPECT_EQ(bytes(got, got + 10), bytes(agent.begin(), agent.begin() + 10));
    }
}

TEST_F(obj_test, restart_that_cannot_be_honoured_is_refused_with_what_is_held) {
    const bytes agent = pattern(3000, 6);
    ASSERT_EQ(feed_open(DS_STRUCT_AGENT, agent, 3000, 1000), TC_OBJECT_OK);
    end_open_objects();
    const fs_ufid ufid = stored_agent();

    // One byte beyond size + 1: the report holds the position, the
    // structure reached and the bytes held the control block records.
    continue_as_dcmu(3002);
    put_segment(true, false, DS_STRUCT_AGENT, agent.data(), 10);
    EXPECT_EQ(tr_agt_obj_start(ws), TC_OBJECT_FAILED);
    EXPECT_EQ(report(), hex("0022 1532 067D 10190001 0A03 0000000000000BBA 0403 1573 0A03 0000000000000000"));
    EXPECT_TRUE(logged(TR_MSG_AGENT_RESTART, "3002"));
    end_open_objects();
    EXPECT_TRUE(agent_content() == agent) << "nothing written";
    EXPECT_TRUE(fs_ufid_equal(stored_agent(), ufid));

    // The structure complete: no bytes-held item.
    ws->tr.restart_position = 7000;
    cb_of()->restart_bytes = DS_BYTES_COMPLETE;
    EXPECT_EQ(tr_agt_obj_start(ws), TC_OBJECT_FAILED);
    EXPECT_EQ(report(), hex("0018 1532 067D 10190001 0A03 0000000000001B58 0403 1573"));
    end_open_objects();
}

struct structure_case {
    const char* name;
    uint16_t id;
};
const structure_case kObjectCases[] = {{"agent", DS_STRUCT_AGENT}, {"server", DS_STRUCT_SERVER}};
using obj_either_test = obj_case_test<structure_case>;
ZEL_CASES(obj_either_test, kObjectCases);

TEST_P(obj_either_test, restart_without_an_object_is_refused_before_anything_is_made) {
    const uint16_t id = GetParam().id;
    const size_t files = object_files();
    continue_as_dcmu(5);
    const bytes data = pattern(20, 7);
    put_segment(true, false, id, data.data(), data.size());
    EXPECT_EQ(id == DS_STRUCT_AGENT ? tr_agt_obj_start(ws) : tr_svr_obj_start(ws), TC_OBJECT_FAILED);
    // The control block's restart point is (X'1572', -1) still.
    EXPECT_EQ(report(), hex("0018 1532 067D 10190001 0A03 0000000000000005 0403 1572"));
    EXPECT_TRUE(logged(id == DS_STRUCT_AGENT ? TR_MSG_AGENT_RESTART : TR_MSG_SERVER_RESTART, "5"));
    EXPECT_EQ(object_files(), files);
    EXPECT_TRUE(fs_ufid_is_none(stored_agent()));
    EXPECT_TRUE(fs_ufid_is_none(stored_server()));
    EXPECT_FALSE(ws->tr.agent_file_open);
    EXPECT_FALSE(ws->tr.server_write_open);
}

TEST_F(obj_test, agent_object_whose_file_was_never_made_is_made_at_its_restart) {
    // A task that ended between making the UFID and creating the file left
    // a UFID without file; the restart point then says nothing is held.
    const bytes agent = pattern(2000, 8);
    ASSERT_EQ(feed_open(DS_STRUCT_AGENT, agent, 500, 500), TC_OBJECT_OK);
    end_open_objects();
    const fs_ufid ufid = stored_agent();
    ASSERT_TRUE(fs::remove(path_of(ufid)));

    continue_as_dcmu(501);
    put_segment(true, false, DS_STRUCT_AGENT, agent.data() + 500, 10);
    EXPECT_EQ(tr_agt_obj_start(ws), TC_OBJECT_FAILED);
    EXPECT_EQ(report(), hex("0022 1532 067D 10190001 0A03 00000000000001F5 0403 1573 0A03 0000000000000000"));
    end_open_objects();

    continue_as_dcmu(1);
    ASSERT_EQ(feed(DS_STRUCT_AGENT, agent, 300), TC_OBJECT_OK);
    EXPECT_TRUE(fs_ufid_equal(stored_agent(), ufid));
    EXPECT_TRUE(agent_content() == agent);
}

TEST_F(obj_test, server_object_restarted_where_the_file_server_holds_it) {
    const bytes server = pattern(100000, 9);
    ASSERT_EQ(feed_open(DS_STRUCT_SERVER, server, 60000, 20000), TC_OBJECT_OK);
    end_open_objects();
    const fs_ufid svo = stored_server(), sdf = stored_data();

    // A position other than bytes held + 1 is the file server's refusal.
    continue_as_dcmu(60002);
    put_segment(true, false, DS_STRUCT_SERVER, server.data() + 60001, 10);
    EXPECT_EQ(tr_svr_obj_start(ws), TC_OBJECT_FAILED);
    EXPECT_EQ(report(), hex("0022 1532 067D 10190001 0A03 000000000000EA62 0403 1574 0A03 0000000000000000"));
    EXPECT_TRUE(logged(TR_MSG_SERVER_RESTART, "60002"));
    EXPECT_FALSE(ws->tr.server_write_open);

    continue_as_dcmu(60001);
    ASSERT_EQ(feed(DS_STRUCT_SERVER, bytes(server.begin() + 60000, server.end()), 15000), TC_OBJECT_OK);
    EXPECT_TRUE(fs_ufid_equal(stored_server(), svo));
    EXPECT_TRUE(fs_ufid_equal(stored_data(), sdf));
    EXPECT_TRUE(server_content() == server);
    EXPECT_EQ(stored_bytes(), DS_BYTES_COMPLETE);
}

TEST_F(obj_test, new_server_object_replaces_a_data_object_left_from_an_earlier_attempt) {
    fs_ufid old_data;
    ASSERT_EQ(db_ufid_get(ws, &old_data, 0, 0, FS_TYPE_DATA, nullptr, 0, nullptr), 0);
    ASSERT_EQ(db_ufid_add_use(ws, &old_data, 0, 0), 0);
    cb_of()->data_ufid = old_data;
    const bytes server = pattern(300, 10);
    ASSERT_EQ(feed(DS_STRUCT_SERVER, server, 100), TC_OBJECT_OK);
    EXPECT_EQ(db_ufid_test_use(ws, &old_data, 0, 0), FS_UFID_GONE) << "its only use dropped";
    EXPECT_FALSE(fs_ufid_equal(stored_data(), old_data));
    EXPECT_TRUE(server_content() == server);
}

TEST_F(obj_test, server_object_without_a_server_named_is_refused) {
    cb_of()->presence = 0;
    const bytes server = pattern(30, 11);
    put_segment(true, true, DS_STRUCT_SERVER, server.data(), server.size());
    EXPECT_EQ(tr_svr_obj_start(ws), TC_OBJECT_FAILED);
    EXPECT_EQ(report(), hex("0010 1532 067D 085B0001 0603 21F0F0F6"));
    EXPECT_TRUE(logged(TR_MSG_NO_SERVER, "CONN1"));
    EXPECT_FALSE(ws->tr.server_write_open);
    EXPECT_TRUE(fs_ufid_is_none(stored_server()));
}

// ---------------------------------------------------------------- refusals

// Each refusal mid-object: its result, report and message; the write ended
// as the exception machines end it keeps every byte before the refused one.
struct refusal_case {
    const char* name;
    uint16_t id;
    const char* fault;       // ZEL_CO_CALL_FAIL, or null
    rlim_t size_limit;       // RLIMIT_FSIZE, or 0
    bool at_end;             // the fault hits the end call, not a write
    TC_EVENT result;
    const char* report;
    uint32_t msg;
};
const refusal_case kRefusalCases[] = {
    {"agent file too large", DS_STRUCT_AGENT, nullptr, 6500, false, TC_OBJECT_FAILED, "000A 1532 067D 08790002",
     TR_MSG_AGENT_WRITE},
    {"agent close fails", DS_STRUCT_AGENT, "co_close_sync:0x2110", 0, true, TC_OBJECT_FAILED,
     "000A 1532 067D 08790002", TC_MSG_AGENT_CLOSE},
    {"no space", DS_STRUCT_SERVER, "gs_write:6", 0, false, TC_OBJECT_FAILED, "000A 1532 067D 08120011",
     TR_MSG_SERVER_SPACE},
    {"store failure", DS_STRUCT_SERVER, "gs_write:2", 0, false, TC_OBJECT_FAILED, "000A 1532 067D 08790002",
     TR_MSG_SERVER_WRITE},
    {"object too large", DS_STRUCT_SERVER, "gs_write:40", 0, false, TC_RCV_OBJECT_REFUSED,
     "000A 1532 067D 085A0000", TR_MSG_SERVER_REFUSED},
    {"server file too large", DS_STRUCT_SERVER, nullptr, 6500, false, TC_RCV_OBJECT_REFUSED,
     "000A 1532 067D 085A0000", TR_MSG_SERVER_REFUSED},
    {"no space at the commit", DS_STRUCT_SERVER, "gs_term_write:6", 0, true, TC_OBJECT_FAILED,
     "000A 1532 067D 08120011", TR_MSG_SERVER_SPACE},
    {"store failure at the commit", DS_STRUCT_SERVER, "gs_term_write:2", 0, true, TC_OBJECT_FAILED,
     "000A 1532 067D 08790002", TR_MSG_SERVER_TERM},
    {"file too large at the commit", DS_STRUCT_SERVER, "gs_term_write:41", 0, true, TC_RCV_OBJECT_REFUSED,
     "000A 1532 067D 085A0000", TR_MSG_SERVER_REFUSED},
};
using obj_refusal_test = obj_case_test<refusal_case>;
ZEL_CASES(obj_refusal_test, kRefusalCases);

TEST_P(obj_refusal_test, refusals_of_the_file_system_and_file_server_lose_nothing_held) {
    const refusal_case& c = GetParam();
    const bytes content = pattern(9000, 12);
    const bool agent = c.id == DS_STRUCT_AGENT;
    const size_t before = c.at_end ? content.size() : 6000;
    ASSERT_EQ(feed_open(c.id, content, before, 1500), TC_OBJECT_OK);
    if (!agent) {
        // What was written before is made durable, as a suspend would.
        end_open_objects();
        continue_as_dcmu(static_cast<uint32_t>(before) + 1);
        put_segment(true, false, c.id, nullptr, 0);
        ASSERT_EQ(tr_svr_obj_start(ws), TC_OBJECT_OK);
    }
    TC_EVENT rc;
    {
        std::optional<injected_fault> fault;
        std::optional<file_size_limit> limit;
        if (c.fault) fault.emplace(c.fault);
        if (c.size_limit) limit.emplace(c.size_limit);
        if (c.at_end) {
            rc = agent ? tr_agt_obj_end(ws) : tr_svr_obj_end(ws);
        } else {
            put_segment(false, false, c.id, content.data() + before, 1500);
            rc = agent ? tr_agt_obj_write(ws) : tr_svr_obj_write(ws, 2);
        }
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(report(), hex(c.report));
    EXPECT_EQ(common->sense_code, raw::of(report()).be32(6));
    EXPECT_TRUE(logged(c.msg)) << log_since(log_mark);
    end_open_objects();
    EXPECT_FALSE(ws->tr.agent_file_open);
    EXPECT_FALSE(ws->tr.server_write_open);
    EXPECT_NE(stored_bytes(), DS_BYTES_COMPLETE) << "the object is not complete";

    // What the partner is told is held is a prefix of the object.
    uint16_t structure = 0;
    uint32_t held = 0;
    ASSERT_EQ(tu_last_stuff_rcvd(common, entry_id, &structure, &held), 0);
    EXPECT_EQ(structure, c.id);
    const bytes got = agent ? agent_content() : [&] {
        // The partial server object's data object holds the durable bytes.
        return file_bytes(path_of(stored_data()));
    }();
    ASSERT_GE(got.size(), held);
    EXPECT_GE(held, agent ? 0u : static_cast<uint32_t>(before));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + held, content.begin())) << "held bytes are the object's";
}

struct start_refusal_case {
    const char* name;
    const char* fault;
    const char* report;
    uint32_t msg;
};
const start_refusal_case kStartRefusalCases[] = {
    {"store failure opening the write", "gs_init_write:2", "000A 1532 067D 08790002", TR_MSG_SERVER_INIT},
    {"file server cannot write", "gs_init_write:11", "000A 1532 067D 08A60001", TR_MSG_SERVER_NO_WRITE},
    {"no space for the first data", "gs_write:6", "000A 1532 067D 08120011", TR_MSG_SERVER_SPACE},
};
using obj_start_refusal_test = obj_case_test<start_refusal_case>;
ZEL_CASES(obj_start_refusal_test, kStartRefusalCases);

TEST_P(obj_start_refusal_test, server_object_refused_at_its_start) {
    const start_refusal_case& c = GetParam();
    const bytes content = pattern(100, 13);
    put_segment(true, false, DS_STRUCT_SERVER, content.data(), content.size());
    {
        injected_fault fault(c.fault);
        EXPECT_EQ(tr_svr_obj_start(ws), TC_OBJECT_FAILED);
    }
    EXPECT_EQ(report(), hex(c.report));
    EXPECT_TRUE(logged(c.msg)) << log_since(log_mark);
    EXPECT_EQ(stored_structure(), DS_STRUCT_SERVER);
    EXPECT_EQ(stored_bytes(), 0u);
}

// Broken invariants end the process as a fatal internal error of the
// function that met them.
struct fatal_case {
    const char* name;
    const char* function;
    void (*run)(obj_test&);
};
void first_segment(obj_test& t, uint16_t id, size_t n) {
    const bytes d = pattern(n, 1);
    t.put_segment(true, false, id, d.data(), n);
}
const fatal_case kFatalCases[] = {
    {"agent first segment without data", "tr_agt_obj_start",
     [](obj_test& t) {
         first_segment(t, DS_STRUCT_AGENT, 0);
         // Expected to end the process.
         (void)tr_agt_obj_start(t.ws);
     }},
    {"agent object opened twice", "tr_agt_obj_start",
     [](obj_test& t) {
         first_segment(t, DS_STRUCT_AGENT, 10);
         if (tr_agt_obj_start(t.ws) == TC_OBJECT_OK) (void)tr_agt_obj_start(t.ws);
     }},
    {"agent write without an open file", "tr_agt_obj_write",
     [](obj_test& t) {
         first_segment(t, DS_STRUCT_AGENT, 10);
         (void)tr_agt_obj_write(t.ws);
     }},
    {"another server", "tr_svr_obj_start",
     [](obj_test& t) {
         t.cb_of()->server_name.name[3] = 0xF1;
         first_segment(t, DS_STRUCT_SERVER, 10);
         (void)tr_svr_obj_start(t.ws);
     }},
    {"server write opened twice", "tr_svr_obj_start",
     [](obj_test& t) {
         first_segment(t, DS_STRUCT_SERVER, 10);
         if (tr_svr_obj_start(t.ws) == TC_OBJECT_OK) (void)tr_svr_obj_start(t.ws);
     }},
    {"an unlisted file-server result", "tr_svr_obj_write",
     [](obj_test& t) {
         first_segment(t, DS_STRUCT_SERVER, 10);
         setenv("ZEL_CO_CALL_FAIL", "gs_write:9", 1);
         (void)tr_svr_obj_start(t.ws);
     }},
};
struct obj_fatal_test : obj_test, ::testing::WithParamInterface<fatal_case> {};
ZEL_CASES(obj_fatal_test, kFatalCases);

TEST_P(obj_fatal_test, ends_the_process_with_35845) {
    const fatal_case& c = GetParam();
    EXPECT_EXIT(c.run(*this), ::testing::ExitedWithCode(0), "");
    const std::string text = log_since(log_mark);
    EXPECT_NE(text.find("] 35845 "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("function ") + c.function + ", module moxtrobj"), std::string::npos) << text;
}

// ---------------------------------------------------------------- kill -9

// The writers killed at random moments while they store a distribution's
// agent and server objects: after each kill the restart point computed from
// what survived names only bytes of the objects, and a DCMU restarting there
// completes both objects byte for byte.
TEST_F(obj_test, writers_killed_at_random_moments_restart_where_the_objects_stand) {
    const bytes agent = pattern(600 * 1024 + 7, 21), server = pattern(1024 * 1024 + 5, 22);
    constexpr size_t kPiece = 16 * 1024;
    const size_t pieces = (agent.size() + kPiece - 1) / kPiece + (server.size() + kPiece - 1) / kPiece;
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    // Feeds what is missing from the restart point on; each segment written
    // is reported on `progress`. `server_whole`: the restart point named
    // every byte of the server object without its end recorded.
    bool server_whole = false;
    auto feed_rest = [&](int progress) {
        uint16_t structure = 0;
        uint32_t held = 0;
        reload();
        EXPECT_EQ(tu_last_stuff_rcvd(common, entry_id, &structure, &held), 0);
        reload();
        // As the partner's sender does, an agent object held whole is not
        // sent again, even when its end was never recorded.
        const bool agent_done =
            structure == DS_STRUCT_SERVER || (structure == DS_STRUCT_AGENT && held >= agent.size());
        // Nor a server object held whole (a writer killed after its commit,
        // before its entry said so): the sender goes on with what follows it.
        server_whole = structure == DS_STRUCT_SERVER && held != DS_BYTES_COMPLETE && held >= server.size();
        if (server_whole) return TC_OBJECT_OK;
        on_segment = [progress] {
            if (progress >= 0 && write(progress, "x", 1) != 1) _exit(3);
        };
        TC_EVENT rc = TC_OBJECT_OK;
        if (!agent_done) {
            const uint32_t from = structure == DS_STRUCT_AGENT ? held : 0;
            continue_as_dcmu(from + 1);
            rc = feed(DS_STRUCT_AGENT, bytes(agent.begin() + from, agent.end()), kPiece);
        }
        if (rc == TC_OBJECT_OK) {
            const uint32_t from = structure == DS_STRUCT_SERVER && held != DS_BYTES_COMPLETE ? held : 0;
            if (agent_done) continue_as_dcmu(from + 1);
            rc = feed(DS_STRUCT_SERVER, bytes(server.begin() + from, server.end()), kPiece);
        }
        on_segment = nullptr;
        return rc;
    };

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            feed_rest(fds[1]);
            close(fds[1]);   // finished before the kill: wait for it
            pause();
            _exit(0);
        }
        close(fds[1]);
        const size_t kill_after = std::uniform_int_distribution<size_t>(0, pieces)(rng);
        char c;
        for (size_t n = 0; n < kill_after && read(fds[0], &c, 1) == 1;) ++n;
        usleep(std::uniform_int_distribution<unsigned>(0, 400)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fds[0]);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << log();

        // What survived is a prefix of the agent object.
        reload();
        if (!fs_ufid_is_none(stored_agent()) && fs::exists(path_of(stored_agent()))) {
            const bytes got = agent_content();
            ASSERT_LE(got.size(), agent.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), agent.begin()));
        }
    }
    ASSERT_EQ(feed_rest(-1), TC_OBJECT_OK) << log();
    EXPECT_TRUE(agent_content() == agent);
    EXPECT_TRUE(server_content() == server);
    if (!server_whole) {
        EXPECT_EQ(stored_bytes(), DS_BYTES_COMPLETE);
    }
}

// ---------------------------------------------------------------- hand-over

// The parser's step on the DS suffix.
void suffix_arrived(obj_test& t) {
    t.cb_of()->restart_structure = DS_STRUCT_SUFFIX;
    t.cb_of()->restart_bytes = DS_BYTES_COMPLETE;
}

struct hand_over_case {
    const char* name;
    uint16_t terminate_sent;
    const char* crmu;
};
const hand_over_case kHandOverCases[] = {
    {"plain", 0, "0011 157A 0301 03 0603 00000001 0406 0001"},
    {"after the terminate CRMU", 1, "0011 157A 0301 13 0603 00000001 0406 0001"},
};
using obj_hand_over_test = obj_case_test<hand_over_case>;
ZEL_CASES(obj_hand_over_test, kHandOverCases);

TEST_P(obj_hand_over_test, hand_over_releases_the_entry_completes_the_mu_id_and_queues_the_crmu) {
    const uint16_t terminate_sent = GetParam().terminate_sent;
    ws->tr.terminate_sent = terminate_sent;
    ASSERT_EQ(feed(DS_STRUCT_SERVER, pattern(1000, 16), 400), TC_OBJECT_OK);
    suffix_arrived(*this);
    const uint8_t* key = common->cur_sl_key;
    const bytes entry_key(key, key + 8);
    // The CRMU carries the instance the registry holds, not the workspace's.
    common->mu_instance = 5;
    EXPECT_EQ(tr_enq_sched(ws, TC_RCV_HAND_OVER), TC_RCV_CRMU_QUEUED);

    // The control block: routing's now.
    const raw cb = stored();
    EXPECT_EQ(cb.u16(0x02), 0) << "hold";
    EXPECT_EQ(cb.i32(0x5C), 0) << "MU_ID";
    EXPECT_EQ(cb.u16(0x60), 0xFFFF) << "MU_ID record id";
    EXPECT_EQ(cb.u16(0x62), DS_STRUCT_SUFFIX);
    EXPECT_EQ(cb.u32(0x64), DS_BYTES_COMPLETE);

    // The MU_ID entry, in the registry and in its ZELTCMUI record.
    const tc_muid_entry e = muid_entry();
    EXPECT_EQ(e.state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
    EXPECT_EQ(e.sl_entry_id, TC_NO_ELEMENT);
    EXPECT_EQ(e.disposition, 0);
    EXPECT_EQ(bytes(e.sl_entry_key, e.sl_entry_key + 8), bytes(8, 0));
    const raw rec = raw::of(zeltest::read_mui(common, e.record_id));
    EXPECT_EQ(rec.i32(20), kMuId);
    EXPECT_EQ(rec.u16(24), 9) << "COMPLETED";
    EXPECT_EQ(rec.u16(28), 0xFFFF);
    EXPECT_TRUE(rec.zero(32, 8));
    EXPECT_EQ(rec.u16(46), 0) << "disposition";

    // One 12-byte routing notice naming the entry.
    uint16_t ids[4];
    uint32_t count = 0;
    ASSERT_EQ(co_list_secq(common, common->rtq_queue, ids, 4, &count), 0);
    ASSERT_EQ(count, 1u);
    std::vector<uint8_t> notice(32);
    uint32_t len = static_cast<uint32_t>(notice.size());
    uint8_t notice_key[8];
    ASSERT_EQ(co_getelt_secq(common, common->rtq_queue, notice.data(), &len, ids[0], notice_key), 0);
    notice.resize(len);
    bytes expected_notice = {static_cast<uint8_t>(entry_id), static_cast<uint8_t>(entry_id >> 8), 0, 0};
    expected_notice.insert(expected_notice.end(), entry_key.begin(), entry_key.end());
    EXPECT_EQ(notice, expected_notice);

    // The CRMU, queued and linked to the MU_ID entry.
    uint8_t unit[TC_CMU_MAX];
    uint16_t unit_length = 0;
    int32_t index = -1;
    ASSERT_EQ(tu_cmuq_read(common, kConn, 1, common->table_sema, &unit_length, unit, &index), TC_STEP_DONE);
    EXPECT_EQ(bytes(unit, unit + unit_length), hex(GetParam().crmu));
    EXPECT_EQ(muid_entry().cmuq_index, index);
    EXPECT_EQ(tu_cmuq_read(common, kConn, 1, common->table_sema, &unit_length, unit, &index), TC_NOTHING);
}

// A completion report that cannot be queued: the distribution is not
// taken. Nothing is handed over and the MU_ID stays in transit, so that the
// partner asks again and hears the answer; a hand-over a dead task began is
// still finished (see below).
TEST_F(obj_test, a_full_control_mu_queue_leaves_the_distribution_not_handed_over) {
    const uint8_t filler[7] = {0x00, 0x07, 0x15, 0x7A, 0x03, 0x01, 0x00};
    while (tu_cmuq_write(common, kConn, 1, common->table_sema, 0, sizeof filler, filler, -1) == TC_STEP_DONE) {
    }
    ASSERT_EQ(feed(DS_STRUCT_AGENT, pattern(100, 17), 30), TC_OBJECT_OK);
    suffix_arrived(*this);
    const uint16_t hold = stored().u16(0x02);
    log_mark = log_size();
    EXPECT_EQ(tr_enq_sched(ws, TC_RCV_HAND_OVER), TC_RCV_CRMU_QUEUE_FULL);
    EXPECT_TRUE(logged(TC_MSG_CMUQ_FULL));
    EXPECT_TRUE(logged(TC_MSG_FSM_ACTION_ERROR, "DS_RCV_ENQ_SCHED"));
    EXPECT_EQ(stored().u16(0x02), hold);
    EXPECT_NE(muid_entry().state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
    EXPECT_EQ(muid_entry().disposition, static_cast<uint16_t>(MU_DISPOSITION::NONE));
    uint32_t count = 0;
    uint16_t ids[2];
    ASSERT_EQ(co_list_secq(common, common->rtq_queue, ids, 2, &count), 0);
    EXPECT_EQ(count, 0u);
}

// Routing notices on ZELNGRTQ naming the entry.
size_t notices_for(obj_test& t) {
    uint16_t ids[64];
    uint32_t count = 0;
    EXPECT_EQ(co_list_secq(t.common, t.common->rtq_queue, ids, 64, &count), 0);
    size_t n = 0;
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        uint8_t element[32];
        uint32_t length = sizeof element;
        uint8_t key[8];
        EXPECT_EQ(co_getelt_secq(t.common, t.common->rtq_queue, element, &length, ids[i], key), 0);
        const raw r = raw::of(element, length);
        n += length == 12 && r.u16(0) == t.entry_id && std::memcmp(element + 4, t.common->cur_sl_key, 8) == 0;
    }
    return n;
}

// The hand-over as a task that ended in the middle of it left it: the
// MU_ID entry marked and naming the entry, the control block released,
// the routing notice written or not.
void hand_over_begun(obj_test& t, bool notice_written) {
    tc_muid_entry image{};
    image.disposition = static_cast<uint16_t>(MU_DISPOSITION::ROUTED);
    ASSERT_EQ(tu_muid_update(t.common, obj_test::kConn, 1, t.common->table_sema, t.common->mu_id,
                             t.common->muid_index, MUID_UPD_DISPOSITION, &image),
              0);
    t.cb_of()->tc_hold = 0;
    t.rewrite();
    if (notice_written) {
        ASSERT_EQ(tu_sl_route(t.common, t.entry_id, t.common->cur_sl_key), 0);
    }
}

// Takes the queued control MUs off the queue, as sending them would.
void drain_cmus(obj_test& t) {
    uint8_t unit[TC_CMU_MAX];
    uint16_t length = 0;
    int32_t index = -1;
    while (tu_cmuq_read(t.common, obj_test::kConn, 1, t.common->table_sema, &length, unit, &index) == TC_STEP_DONE)
        tu_cmuq_remove(t.common, obj_test::kConn, 1, t.common->table_sema, 0, index);
}

// The next task runs the hand-over again from the entry it finds: it
// finishes with exactly one routing notice.
TEST_F(obj_test, hand_over_run_again_after_a_task_ended_in_it_writes_one_notice) {
    for (bool notice_written : {false, true}) {
        SCOPED_TRACE(notice_written ? "ended after the notice" : "ended before the notice");
        receive(notice_written ? 2 : 3);
        ASSERT_EQ(feed(DS_STRUCT_AGENT, pattern(100, 18), 40), TC_OBJECT_OK);
        suffix_arrived(*this);
        hand_over_begun(*this, notice_written);
        EXPECT_EQ(tr_enq_sched(ws, TC_RCV_HAND_OVER), TC_RCV_CRMU_QUEUED);
        EXPECT_EQ(notices_for(*this), 1u);
        EXPECT_EQ(muid_entry().state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
        EXPECT_EQ(stored().u16(0x02), 0);
    }
}

// The hand-over killed at random moments, then run again by the next task
// when it finds it unfinished: every distribution ends handed over with
// exactly one routing notice and its MU_ID COMPLETED.
TEST_F(obj_test, hand_over_killed_at_random_moments_ends_with_exactly_one_notice) {
    const unsigned seed = zeltest::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int32_t mu_id = 2; mu_id < 42; ++mu_id) {
        SCOPED_TRACE("MU_ID " + std::to_string(mu_id));
        receive(mu_id);
        ASSERT_EQ(feed(DS_STRUCT_AGENT, pattern(100, 19), 40), TC_OBJECT_OK);
        suffix_arrived(*this);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // What it leaves behind is what the test looks at.
            (void)tr_enq_sched(ws, TC_RCV_HAND_OVER);
            pause();
            _exit(0);
        }
        usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        const tc_muid_entry e = muid_entry();
        if (e.state == static_cast<uint16_t>(MUID_STATE::IN_TRANSIT)) {
            EXPECT_EQ(e.sl_entry_id, entry_id) << "the unfinished hand-over still names its entry";
            reload();
            EXPECT_EQ(tr_enq_sched(ws, TC_RCV_HAND_OVER), TC_RCV_CRMU_QUEUED);
        }
        EXPECT_EQ(muid_entry().state, static_cast<uint16_t>(MUID_STATE::COMPLETED));
        EXPECT_EQ(notices_for(*this), 1u);
        EXPECT_EQ(stored().u16(0x02), 0);
        drain_cmus(*this);
    }
}

TEST_F(obj_test, hand_over_machine_refuses_any_other_input) {
    EXPECT_EXIT((void)tr_enq_sched(ws, TC_RCV_HANDED_OVER), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(zeltest::read_file(node.path("log/node.log")).find("] 40497 ") != std::string::npos);
}

}  // namespace
