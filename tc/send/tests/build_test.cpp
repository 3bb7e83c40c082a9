// The message-unit builders against hand-written golden units, on a real
// node: the MU_ID entry and its instance come from the node's registry, the
// agent and server objects are real file-server objects, and the server data
// are read with the file server's General Server as the sending machine
// reads them between pieces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "zelfs_admin.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/moxtsbld.h"
#include "tc/send/tests/golden_units.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"

namespace {

using golden::bytes;

// Builds distributions and reports in memory, runs the unit builder over them and compares what it
// produces byte by byte with golden units. The free functions make control blocks, the fixture
// supplies a node with an attached task and a registered MU_ID, and load() puts a block where the
// builder looks for it. build_unit() then plays the sending machine, feeding server data between
// calls, and expect_pieces() checks the result. Later tests call ts_build_dmu or the single
// encoders directly, to reach refusals, fatal errors and layouts that a whole unit would hide.
constexpr int32_t kMuId = 0x01020304;

// Pads with zeros and cuts at 8 characters. A full name such as "NODENAME" therefore has no
// terminating zero, and readers must stop at the field's end.
void copy_name(char (&field)[8], const char* text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text, strnlen(text, 8));
}
// The user half may be left out; its fields are then all zero, which stands for a name without a
// user.
void set_names(ds_names& n, const char* rgn, const char* ren, const char* dgn = "", const char* den = "") {
    copy_name(n.rgn, rgn);
    copy_name(n.ren, ren);
    copy_name(n.dgn, dgn);
    copy_name(n.den, den);
}
// The bytes are stored as given, without translation. They must fit the name field, since the
// length is not checked here.
ds_agent_name tp_name(const bytes& b) {
    ds_agent_name a{};
    a.length = static_cast<uint16_t>(b.size());
    std::memcpy(a.name, b.data(), b.size());
    return a;
}
// The entry is filled from the start of a ds_names, so this relies on both types laying out the
// four names alike.
ds_destination_entry destination(const char* rgn, const char* ren, const char* dgn = "", const char* den = "") {
    ds_names n{};
    set_names(n, rgn, ren, dgn, den);
    ds_destination_entry d;
    std::memcpy(&d, &n, sizeof d);
    return d;
}

// Agent names are kept as raw bytes, because tp_name stores them without converting them.
const bytes kAgt1 = {0xC1, 0xC7, 0xE3, 0xF1};
const bytes kDstAgt = {0xC4, 0xE2, 0xE3, 0xC1, 0xC7, 0xE3};
const bytes kRptAgt = {0xD9, 0xD7, 0xE3, 0xC1, 0xC7, 0xE3};

// The distribution of golden::kDtmuMinimalHeader.
ds_control_block minimal_distribution() {
    // Everything not set below stays zero: no presence flags, no report-to names, no correlation
    // and no restart point.
    ds_control_block cb{};
    cb.entry_word = DS_ENTRY_WORD;
    cb.tc_hold = static_cast<uint16_t>(DS_TC_HOLD::SENDING);
    cb.other_object = DS_NO_OTHER_OBJECT;
    cb.related_sl_id = TC_NO_ELEMENT;
    cb.local_origin = 1;
    cb.entry_mu_id = kMuId;
    // Without objects the unit has no agent or server segments, so it can go out as one piece.
    cb.agent_ufid = cb.server_ufid = cb.data_ufid = fs_ufid_none();
    cb.entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
    cb.hop_count = 5;
    cb.service_params = {0x70, 0x30, 0x18, 0x01};
    set_names(cb.origin_names, "NETA", "NODEA");
    cb.origin_agent = tp_name(kAgt1);
    cb.sequence_number = 258;
    // Year to hundredths, then zone hours and zone minutes; both zero means UTC.
    cb.origin_time = {2024, 3, 15, 10, 20, 30, 45, 0, 0};
    cb.report_services = {0xD0, 0x30, 0x01};
    cb.dest_count = 1;
    return cb;
}

// The distribution of golden::kDtmuFullHeader (objects added by the test).
ds_control_block full_distribution() {
    ds_control_block cb = minimal_distribution();
    // Not originated here, so the stored hop count of 7 goes out as 6.
    cb.local_origin = 0;
    cb.hop_count = 7;
    cb.presence = DS_PRESENT_DIST_FLAGS | DS_PRESENT_SERVER | DS_PRESENT_DEST_AGENT | DS_PRESENT_REPORT_AGENT;
    cb.dist_flags[0] = 0x80;
    // Agrees with the ten-byte server object that the test attaches to this block.
    cb.server_byte_count = 10;
    cb.server_name = tp_name({0x21, 0xF0, 0xF0, 0xF6, 0xF1});
    set_names(cb.origin_names, "NETA", "NODEA", "GRP1", "USER1");
    cb.origin_time.zone_hours = 1;
    cb.agent_correlation_length = 4;
    const uint8_t correlation[] = {1, 2, 3, 4};
    std::memcpy(cb.agent_correlation, correlation, sizeof correlation);
    set_names(cb.report_to_names, "NETR", "NODER", "GRPR", "USERR");
    cb.report_agent = tp_name(kRptAgt);
    cb.dest_agent = tp_name(kDstAgt);
    // Must match the number of entries in kFullDestinations, which are loaded separately.
    cb.dest_count = 3;
    return cb;
}
// The second destination has no user, so the list mixes entries with one name group and with two.
const std::vector<ds_destination_entry> kFullDestinations = {
    destination("NETB", "NODEB", "GRP2", "USER2"), destination("NETC", "NODEC"), destination("NETD", "NODED", "GRP4", "X")};

// The report of golden::kDrmuHeader, as the report builder leaves it.
ds_control_block report() {
    // Starts from the full distribution so that its names and agents carry over, then overrides
    // what a report holds differently.
    ds_control_block cb = full_distribution();
    cb.tc_hold = static_cast<uint16_t>(DS_TC_HOLD::FREE);
    cb.local_origin = 1;
    // Originated here, so the count is sent as it stands.
    cb.hop_count = 3;
    cb.entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT);
    cb.presence = DS_PRESENT_DEST_AGENT | DS_PRESENT_REPORT_AGENT;
    // Made of the report services in the way tu_build_report does it: D0, 30 and 01 with a zero in
    // the third place.
    cb.service_params = {0xD0, 0x30, 0x00, 0x01};
    cb.server_byte_count = 0;
    cb.origin_time.zone_hours = 0;
    // What follows this block in the buffer is a condition report, not a destination list.
    cb.dest_count = 0;
    cb.report_length = static_cast<uint16_t>(golden::kStoredSnacr.size());
    copy_name(cb.reporting_names.rgn, "NETA");
    copy_name(cb.reporting_names.ren, "NODEA");
    // The zone is 5 hours 30 minutes behind UTC. Hours and minutes both carry the sign; mixed
    // signs are a fatal error in ts_bld_time.
    cb.report_time = {2024, 3, 15, 11, 0, 0, 0, -5, -30};
    copy_name(cb.receiver_names.rgn, "NETB");
    copy_name(cb.receiver_names.ren, "NODEB");
    return cb;
}

std::string hex(const bytes& b, size_t from, size_t n) {
    std::string s;
    // Two hex digits, a space and the terminating zero fill this exactly.
    char x[4];
    // Stops at the end of the data as well as after n bytes, so a start near the end gives a
    // shorter dump.
    for (size_t i = from; i < b.size() && i < from + n; ++i) {
        std::snprintf(x, sizeof x, "%02X ", b[i]);
        s += x;
    }
    return s;
}
// "" when equal, else where and how the two differ.
std::string difference(const bytes& got, const bytes& want) {
    if (got == want) return "";
    // When one side is the beginning of the other, this ends at the shorter length, and the
    // message points just past it.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // Shows up to 8 bytes before the difference: one at 20 prints bytes 12 to 35. The test avoids
    // an unsigned wrap when the difference lies near the start.
    size_t from = i > 8 ? i - 8 : 0;
    return "length " + std::to_string(got.size()) + " want " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i) + "\n  got:  " + hex(got, from, 24) + "\n  want: " + hex(want, from, 24);
}

// One node and one task for each test. t and ws are two views of the same workspace: the common
// prefix, and the sending agent's whole structure.
struct build_test : ::testing::Test {
    zeltest::temp_node node;
    tws* t = nullptr;
    ts_tws* ws = nullptr;
    // Where the registry put the MU_ID; set_instance needs it to address the entry.
    int32_t muid_index = TC_NO_ENTRY;

    // The order matters: the node must exist before a task can attach to it, and the task's
    // workspace is what the file-server and registry calls work with.
    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        ASSERT_TRUE(zeltest::ensure_lock_owner_segment());
        // The size is that of the whole sending workspace, since ts_of then treats the same
        // storage as a ts_tws.
        t = zeltest::attach_task(0, 0, sizeof(ts_tws));
        ASSERT_NE(t, nullptr);
        ws = ts_of(t);
        // The entry buffer is read in place through ds_cb, so its start must suit the control
        // block's alignment.
        ASSERT_TRUE(ds_cb_aligned(t->sl_entry_buf));
        ASSERT_EQ(gs_initiate_svr(t, &t->gs_handle), 0);
        // A MU_ID whose four bytes all differ, from the connection's own
        // registry, linked to the transmission entry this task has taken.
        ASSERT_EQ(tu_muid_reset(t, 0, 0, t->table_sema, kMuId, nullptr), 0);
        // The assignment below links the MU_ID to this entry by its index, so the entry has to be
        // there first.
        t->tx_index = zeltest::add_tx_entry(t, 0, 0, 0);
        ASSERT_GE(t->tx_index, 0);
        const uint8_t key[8] = {};
        int32_t mu_id = 0;
        ASSERT_EQ(tu_muid_assign(t, 0, 0, t->table_sema, t->tx_index, 1, key, &mu_id, &muid_index), 0);
        // The reset set the registry to kMuId, so this shows that the assignment really handed out
        // the value the golden units contain.
        ASSERT_EQ(mu_id, kMuId);
        ASSERT_EQ(tu_muid_unlock(t, 0, 0, t->table_sema, mu_id), 0);
    }
    void TearDown() override { zeltest::detach_task(t); }

    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
    // The bracket before and the space after keep a number from matching part of a longer one: "]
    // 3584 " is not found in "] 35845 ".
    bool logged(uint32_t msg) { return log().find("] " + std::to_string(msg) + " ") != std::string::npos; }

    // The image is otherwise zero; MUID_UPD_INSTANCE names the instance as the field to be taken
    // from it.
    void set_instance(int16_t instance) {
        tc_muid_entry image{};
        image.instance = instance;
        ASSERT_EQ(tu_muid_update(t, 0, 0, t->table_sema, kMuId, muid_index, MUID_UPD_INSTANCE, &image), 0);
    }

    // The control block loaded as the sending machine loads it.
    void load(const ds_control_block& cb, const void* variable = nullptr, size_t variable_length = 0) {
        // The variable part goes directly behind the fixed block, as in a stored entry, and the
        // length covers both. Nothing is added to a queue.
        std::memcpy(t->sl_entry_buf, &cb, sizeof cb);
        // Skipped for an empty part, whose pointer may be null.
        if (variable_length) std::memcpy(t->sl_entry_buf + sizeof cb, variable, variable_length);
        // The length has 16 bits, so block and variable part together must stay below 65536 bytes.
        t->sl_entry_len = static_cast<uint16_t>(sizeof cb + variable_length);
        t->cur_sl_id = 1;
    }
    // dest_count is not derived from the vector. A block may thus claim more destinations than are
    // loaded, which the refusal test uses.
    void load(const ds_control_block& cb, const std::vector<ds_destination_entry>& destinations) {
        load(cb, destinations.data(), destinations.size() * sizeof(ds_destination_entry));
    }
    void load(const ds_control_block& cb, const bytes& variable) { load(cb, variable.data(), variable.size()); }

    fs_ufid agent_object(const bytes& content) {
        // Expectations are used here because gtest's ASSERT macros cannot stand in a function that
        // returns a value. After a failure the test goes on with whatever id is left.
        fs_ufid u = fs_ufid_none();
        EXPECT_EQ(zelfs::admin_create_agent_object(node.dir(), content, &u), 0);
        return u;
    }
    fs_ufid server_object(const bytes& content) {
        fs_ufid u = fs_ufid_none();
        EXPECT_EQ(zelfs::admin_create_server_object(node.dir(), content, &u), 0);
        return u;
    }
    // Gives the path of an object's file, so that a test can overwrite or remove it while the
    // control block still names the object.
    std::string file_of(const fs_ufid& u) {
        char name[FS_NAME_SIZE] = {};
        EXPECT_EQ(db_ufid_getname(t, &u, 0, 0, name), 0);
        return name;
    }

    // The pieces of one unit, built as the sending machine builds them:
    // action 301, then 302; at each 152 the next server data are read into
    // the buffer behind the header offset, and the last read makes it 303.
    struct run {
        // Holds the pieces that were built. A TC_BUILD_ERROR adds none, so the size tells how many
        // went before a refusal.
        std::vector<golden::piece> pieces;
        // The result of the last call, errors included.
        TC_EVENT last = 0;
        // The server byte to start reading at, counted from 1: it is 101 when the receiver already
        // holds 100.
        uint32_t server_start = 0;
    };
    // Each result decides the next action: COMPLETE and ERROR end the run, SERVER_NEXT makes it
    // read data first, and the others just ask for the next piece.
    run build_unit() {
        run r;
        TC_EVENT action = TC_BUILD_FIRST;
        uint16_t offset = 0;
        bool reading = false;
        // Bounds the calls, so that a builder which never finishes fails the comparison instead of
        // hanging the test.
        for (int guard = 0; guard < 16; ++guard) {
            r.last = ts_build_dmu(ws, action, &offset, &r.server_start);
            if (r.last == TC_BUILD_ERROR) break;
            // Copied at once, because the next call and the next read reuse the buffer.
            r.pieces.push_back({bytes(t->data_buffer, t->data_buffer + t->data_length), r.last});
            if (r.last == TC_BUILD_COMPLETE) break;
            // The usual next action; reading the last server data below replaces it.
            action = TC_BUILD_NEXT;
            if (r.last == TC_BUILD_SERVER_NEXT) {
                const ds_control_block* cb = ds_cb(t->sl_entry_buf);
                // The object is opened once, at the position the builder gave. Later reads carry
                // on from there.
                if (!reading) {
                    EXPECT_EQ(gs_init_read(t, t->gs_handle, &cb->server_ufid, r.server_start), 0);
                    reading = true;
                }
                uint32_t count = 0;
                // The space left in front is for the segment's header, which the builder fills in
                // at the next call. With 4 bytes of LL and id, 32763 bytes of data fill a piece of
                // 32767.
                int16_t rc = gs_read(t, t->gs_handle, t->data_buffer + offset, TS_PIECE_MAX - offset, &count);
                // Counts the reserved header too; this length is how the builder learns how much
                // was read.
                t->data_length = static_cast<uint16_t>(offset + count);
                // The last data need an action of their own: after them the segment is not
                // continued and the suffix may follow.
                if (rc == FS_GS_LAST) action = TC_BUILD_LAST;
                else EXPECT_EQ(rc, FS_GS_OK);
            }
        }
        // Also reached after an error, so an opened read is ended in every case; without server
        // data there is nothing to end.
        if (reading) {
            EXPECT_EQ(gs_term_read(t, t->gs_handle), 0);
        }
        return r;
    }
    void expect_pieces(const run& got, const std::vector<golden::piece>& want) {
        // Must stop here on a mismatch, since the loop indexes both lists by the wanted size.
        ASSERT_EQ(got.pieces.size(), want.size()) << "last result " << got.last;
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("piece " + std::to_string(i));
            EXPECT_EQ(got.pieces[i].result, want[i].result);
            EXPECT_EQ(difference(got.pieces[i].data, want[i].data), "");
        }
    }
};

// ---------------------------------------------------------------- the golden units

TEST_F(build_test, golden_units_are_consistent_length_chains) {
    // The hand-written units hold together: segment lengths add up to the
    // unit, and the subfields of every structure to its length.
    EXPECT_EQ(golden::kDtmuMinimalHeader.size(), 114u);
    // The sizes are pinned apart from the chain check below, which would still pass if a whole
    // subfield and its share of the length were missing.
    EXPECT_EQ(golden::kDtmuFullHeader.size(), 249u);
    EXPECT_EQ(golden::kDrmuHeader.size(), 187u);
    EXPECT_EQ(golden::kDrmuSameNames.size(), 142u);
    for (const golden::unit& u : golden::all_units()) {
        SCOPED_TRACE(u.name);
        const bytes b = golden::whole(u);
        zel::byte_reader in(b.data(), b.size());
        // A segment that follows a continued one has a length but no structure id, so the reader
        // must know which kind comes next.
        bool continued = false;
        while (!in.empty()) {
            uint16_t ll = 0, id = 0;
            zel::byte_reader s;
            // The low 15 bits are the length and include the two length bytes themselves. get_sub
            // fails when the segment runs past the unit.
            ASSERT_TRUE(in.peek_u16(0, ll) && in.get_sub(ll & 0x7FFF, s)) << "at " << in.offset();
            // For a continuation the id stays 0, which also keeps its data from being walked as
            // subfields below.
            ASSERT_TRUE(s.skip(2) && (continued || s.get_u16(id))) << "at " << s.offset();
            // Object data (1573 and 1574), the condition report (1532) and 157F are left out of
            // the subfield walk; for them the outer length is the check.
            const bool subfields = id != 0 && id != 0x1573 && id != 0x1574 && id != 0x1532 && id != 0x157F;
            while (subfields && !s.empty()) {
                uint8_t l = 0;
                // The length byte counts itself and the type, so a value below 2 is wrong, and 0
                // would keep the loop in place.
                ASSERT_TRUE(s.peek_u8(0, l) && l >= 2 && s.skip(l)) << "structure " << std::hex << id << " at "
                                                                     << std::dec << s.offset();
            }
            // Bit 15 of the length says that the same structure goes on in the next segment.
            continued = (ll & 0x8000) != 0;
        }
        // A unit may not end on a segment that promises another.
        EXPECT_FALSE(continued);
    }
}

TEST_F(build_test, dtmu_without_objects_is_one_piece) {
    load(minimal_distribution(), {destination("NETC", "NODEC")});
    run r = build_unit();
    expect_pieces(r, {{golden::join(golden::kDtmuMinimalHeader, golden::kSuffix), TC_BUILD_COMPLETE}});
    // Without a server object the start position is still set, to the first byte.
    EXPECT_EQ(r.server_start, 1u);
    // The step is kept in the workspace between calls; a further call after this one is a fatal
    // error.
    EXPECT_EQ(ws->ts.dmu_build_step, TS_STEP_DONE);
}

TEST_F(build_test, dtmu_with_every_field_several_destinations_and_both_objects) {
    ds_control_block cb = full_distribution();
    cb.agent_ufid = agent_object({'H', 'E', 'L', 'L', 'O'});
    // Ten bytes, as server_byte_count in full_distribution() says.
    cb.server_ufid = server_object({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    load(cb, kFullDestinations);
    // The agent piece returns SERVER_NEXT because server data come next. These are few enough for
    // the suffix to share their piece.
    expect_pieces(build_unit(), {{golden::kDtmuFullHeader, TC_BUILD_MORE},
                                 {golden::kAgentHello, TC_BUILD_SERVER_NEXT},
                                 {golden::kServerDigitsLast, TC_BUILD_COMPLETE}});
}

TEST_F(build_test, agent_objects_empty_and_filling_a_piece) {
    ds_control_block cb = minimal_distribution();
    // An empty object is not the same as none: it still gets its own segment, and the unit has a
    // second piece.
    cb.agent_ufid = agent_object({});
    load(cb, {destination("NETC", "NODEC")});
    expect_pieces(build_unit(), {{golden::kDtmuMinimalHeader, TC_BUILD_MORE},
                                 {golden::kAgentEmptyLast, TC_BUILD_COMPLETE}});

    // 32763 bytes fill the piece (LL X'7FFF'): the suffix goes alone.
    cb.agent_ufid = agent_object(golden::pattern_object(32763));
    // Loaded again because the builder works on the copy in the buffer, not on cb.
    load(cb, {destination("NETC", "NODEC")});
    expect_pieces(build_unit(), golden::unit_named("dtmu_agent_32763").pieces);
}

TEST_F(build_test, server_object_in_segments_with_the_continuation_bit) {
    ds_control_block cb = minimal_distribution();
    // With pieces of 32767 bytes the data split into 32763, 32765 and 4472: the first segment
    // spends 4 bytes on length and id, the later ones 2 on the length.
    cb.server_ufid = server_object(golden::pattern_object(70000));
    load(cb, {destination("NETC", "NODEC")});
    std::vector<golden::piece> want = golden::server_70000_pieces();
    // Without an agent object the header piece itself asks for server data.
    want.insert(want.begin(), {golden::kDtmuMinimalHeader, TC_BUILD_SERVER_NEXT});
    expect_pieces(build_unit(), want);
}

TEST_F(build_test, suffix_joins_the_last_segment_only_when_it_fits_the_piece) {
    ds_control_block cb = minimal_distribution();
    // With its 4 header bytes this object fills the piece to 32767, so nothing can be added behind
    // it.
    cb.server_ufid = server_object(golden::pattern_object(32763));
    load(cb, {destination("NETC", "NODEC")});
    expect_pieces(build_unit(), golden::unit_named("dtmu_server_32763_suffix_alone").pieces);

    // A last piece of 32763 bytes takes the suffix (32767); one of 32764 cannot.
    const struct {
        // The two sizes sit on either side of the limit: 32759 + 4 + 4 is 32767, and 32760 gives
        // 32768.
        uint32_t server_bytes;
        bool joined;
    } cases[] = {{32759, true}, {32760, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_bytes);
        const bytes data = golden::pattern_object(c.server_bytes);
        cb.server_ufid = server_object(data);
        load(cb, {destination("NETC", "NODEC")});
        const uint16_t ll = static_cast<uint16_t>(4 + c.server_bytes);
        std::vector<golden::piece> want = {{golden::kDtmuMinimalHeader, TC_BUILD_SERVER_NEXT}};
        if (c.joined) {
            want.push_back({golden::segment(ll, 0x1574, data, true), TC_BUILD_COMPLETE});
        } else {
            // The result is MORE and not SERVER_NEXT: the data are finished and the suffix alone
            // is still to come.
            want.push_back({golden::segment(ll, 0x1574, data, false), TC_BUILD_MORE});
            want.push_back({golden::kSuffix, TC_BUILD_COMPLETE});
        }
        expect_pieces(build_unit(), want);
    }
}

TEST_F(build_test, distribution_queued_by_the_node_services_goes_out_whole) {
    // The administration program stores the control block and the objects
    // as the product's services do; the builder reads them from there.
    const bytes agent(1000, 'a');
    // Needs two segments: 32763 bytes in the first and 7237 in the second.
    const bytes server = golden::pattern_object(40000);
    std::ofstream(node.path("agent.bin"), std::ios::binary).write(reinterpret_cast<const char*>(agent.data()), 1000);
    std::ofstream(node.path("server.bin"), std::ios::binary).write(reinterpret_cast<const char*>(server.data()), 40000);
    const auto q = zeltest::zelnode({"queue", "CONN0", "--agent", node.path("agent.bin"), "--server",
                                     node.path("server.bin"), "--dest", "NETX.NODEX", "--dest", "NETY.NODEY.GRP.USER",
                                     "--origin-agent", "AGT1"});
    ASSERT_EQ(q.code, 0) << q.out;
    // On success the program's output is the number of the queued entry.
    const auto id = static_cast<uint16_t>(std::stoul(q.out));
    // Passed in as the room in the buffer and given back as the length of the entry.
    uint16_t length = TC_SL_ENTRY_BUFFER_SIZE;
    ASSERT_EQ(tu_sl_getelt(t, t->seq_queue, t->sl_entry_buf, &length, id, t->cur_sl_key), 0);
    t->sl_entry_len = length;
    t->cur_sl_id = id;
    ds_cb(t->sl_entry_buf)->entry_mu_id = kMuId;   // as the sending machine sets it

    run r = build_unit();
    // Header, agent object and two server segments; the suffix shares the last piece.
    ASSERT_EQ(r.pieces.size(), 4u);
    // 18 bytes, as the leading length X'0012' says, with the four bytes of kMuId inside.
    const bytes prefix = {0x00, 0x12, 0x15, 0x70, 0x04, 0x01, 0x00, 0x10, 0x06, 0x03,
                          0x01, 0x02, 0x03, 0x04, 0x04, 0x06, 0x00, 0x01};
    // The length X'002F' is 47: 4 for length and id, 15 for each of the two DSU groups and 13 for
    // the user group.
    const bytes destinations = {
        0x00, 0x2F, 0x15, 0x72,
        0x0F, 0x01, 0x06, 0x01, 0xD5, 0xC5, 0xE3, 0xE7, 0x07, 0x02, 0xD5, 0xD6, 0xC4, 0xC5, 0xE7,   // NETX.NODEX
        0x0F, 0x01, 0x06, 0x01, 0xD5, 0xC5, 0xE3, 0xE8, 0x07, 0x02, 0xD5, 0xD6, 0xC4, 0xC5, 0xE8,   // NETY.NODEY
        0x0D, 0x02, 0x05, 0x01, 0xC7, 0xD9, 0xD7, 0x06, 0x02, 0xE4, 0xE2, 0xC5, 0xD9,               //   GRP.USER
    };
    const bytes& header = r.pieces[0].data;
    // Without this the iterators below could leave a short header.
    ASSERT_GT(header.size(), prefix.size() + destinations.size());
    // The two ends follow from this test's arguments. What lies between was filled in by the
    // queueing program and is not compared.
    EXPECT_EQ(bytes(header.begin(), header.begin() + 18), prefix);
    EXPECT_EQ(bytes(header.end() - static_cast<long>(destinations.size()), header.end()), destinations);
    EXPECT_EQ(r.pieces[0].result, TC_BUILD_MORE);
    // 1004 is the 1000 data bytes and 4 of length and id.
    EXPECT_EQ(difference(r.pieces[1].data, golden::segment(1004, 0x1573, agent, false)), "");
    EXPECT_EQ(r.pieces[1].result, TC_BUILD_SERVER_NEXT);
    const bytes first(server.begin(), server.begin() + 32763);
    const bytes last(server.begin() + 32763, server.end());
    // X'FFFF' is the full length of 32767 with the continuation bit set.
    EXPECT_EQ(difference(r.pieces[2].data, golden::segment(0xFFFF, 0x1574, first, false)), "");
    EXPECT_EQ(r.pieces[2].result, TC_BUILD_SERVER_NEXT);
    // The -1 asks for a segment without an id, so only the 2 length bytes are added: 7239 in all.
    EXPECT_EQ(difference(r.pieces[3].data, golden::segment(static_cast<uint16_t>(2 + last.size()), -1, last, true)), "");
    EXPECT_EQ(r.pieces[3].result, TC_BUILD_COMPLETE);
}

TEST_F(build_test, hop_count_of_originated_and_transit_units) {
    // Any nonzero local_origin sends the stored count unchanged, as the values 1 and 2 show. With
    // 0 the unit is in transit and loses one hop: 7 becomes 6, and 1 becomes 0.
    const struct {
        uint16_t local_origin;
        int16_t stored;
        uint16_t sent;
    } cases[] = {{1, 5, 5}, {2, 9, 9}, {0, 7, 6}, {0, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("originated " + std::to_string(c.local_origin) + " hop " + std::to_string(c.stored));
        // Both kinds of unit must follow the same rule, and each needs its own variable part.
        for (bool is_report : {false, true}) {
            ds_control_block cb = is_report ? report() : minimal_distribution();
            cb.local_origin = c.local_origin;
            cb.hop_count = c.stored;
            if (is_report)
                load(cb, golden::kStoredSnacr);
            else
                load(cb, {destination("NETC", "NODEC")});
            run r = build_unit();
            ASSERT_FALSE(r.pieces.empty());
            const bytes& p = r.pieces[0].data;
            ASSERT_GE(p.size(), 8u);
            EXPECT_EQ(bytes(p.begin(), p.begin() + 6),
                      (bytes{0x00, 0x12, 0x15, static_cast<uint8_t>(is_report ? 0x7C : 0x70), 0x04, 0x01}));
            // The count follows directly on the six bytes just compared, high byte first.
            EXPECT_EQ(zeltest::raw::of(p).be16(6), c.sent);
        }
    }
}

// The types of the subfields of structure `id` in a piece of whole structures.
std::vector<uint8_t> subfield_types(const bytes& piece, uint16_t id) {
    // Collects types in the order they are sent. The piece must consist of unsegmented structures,
    // since an id is read from each of them.
    std::vector<uint8_t> types;
    zel::byte_reader in(piece.data(), piece.size());
    uint16_t ll = 0, structure = 0;
    zel::byte_reader s;
    // Ends at the end of the piece or at the first structure that cannot be read whole; the types
    // found until then are returned.
    while (in.peek_u16(0, ll) && in.get_sub(ll & 0x7FFF, s) && s.skip(2) && s.get_u16(structure)) {
        uint8_t l = 0, type = 0;
        while (structure == id && s.peek_u8(0, l) && s.peek_u8(1, type) && l >= 2 && s.skip(l)) types.push_back(type);
    }
    return types;
}

TEST_F(build_test, report_to_and_origin_names_travel_only_where_they_differ) {
    // The names are compared as a whole but sent by halves. One different DSU element brings in
    // X'0B' and also X'0C' for an equal user, while a half that is not named is left out. In the
    // report, X'06' and X'07' drop out only when all names agree.
    const struct {
        const char* name;
        const char* names[4];           // report-to RGN, REN, DGN, DEN; origin NETA.NODEA GRP1.USER1
        std::vector<uint8_t> command;   // DTMU transport command subfields from X'0B' on
        std::vector<uint8_t> information;   // DRMU report information subfields
    } cases[] = {
        {"none named", {"", "", "", ""}, {0x0D, 0x0E, 0x0F}, {0x06, 0x07, 0x08, 0x0B}},
        {"the origin's", {"NETA", "NODEA", "GRP1", "USER1"}, {0x0D, 0x0E, 0x0F}, {0x08, 0x0B}},
        {"another DSU", {"NETR", "NODER", "GRP1", "USER1"}, {0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, {0x06, 0x07, 0x08, 0x0B}},
        {"another element", {"NETA", "NODER", "GRP1", "USER1"}, {0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
         {0x06, 0x07, 0x08, 0x0B}},
        {"another user", {"NETA", "NODEA", "GRP1", "USERR"}, {0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, {0x06, 0x07, 0x08, 0x0B}},
        {"a DSU without user", {"NETA", "NODEA", "", ""}, {0x0B, 0x0D, 0x0E, 0x0F}, {0x06, 0x07, 0x08, 0x0B}},
        {"a user without DSU", {"", "", "GRP1", "USER1"}, {0x0C, 0x0D, 0x0E, 0x0F}, {0x06, 0x07, 0x08, 0x0B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ds_control_block cb = minimal_distribution();
        set_names(cb.origin_names, "NETA", "NODEA", "GRP1", "USER1");
        set_names(cb.report_to_names, c.names[0], c.names[1], c.names[2], c.names[3]);
        load(cb, {destination("NETC", "NODEC")});
        run r = build_unit();
        ASSERT_EQ(r.pieces.size(), 1u);
        std::vector<uint8_t> types = subfield_types(r.pieces[0].data, 0x1571);
        // Guards the step over the first five subfields in the next check.
        ASSERT_GE(types.size(), 6u);
        // The first five are left aside, as the table lists the types from the report-to names on.
        EXPECT_EQ(std::vector<uint8_t>(types.begin() + 5, types.end()), c.command);

        ds_control_block rpt = report();
        set_names(rpt.origin_names, "NETA", "NODEA", "GRP1", "USER1");
        set_names(rpt.report_to_names, c.names[0], c.names[1], c.names[2], c.names[3]);
        // Optional parts are switched off here and in the next two lines, so that the list varies
        // with the names alone.
        rpt.presence = DS_PRESENT_REPORT_AGENT;
        rpt.agent_correlation_length = 0;
        std::memset(&rpt.receiver_names, 0, sizeof rpt.receiver_names);
        load(rpt, golden::kStoredSnacr);
        r = build_unit();
        ASSERT_EQ(r.pieces.size(), 1u);
        EXPECT_EQ(subfield_types(r.pieces[0].data, 0x1576), c.information);
    }
}

// ---------------------------------------------------------------- DCMU

TEST_F(build_test, dcmu_continues_each_structure_at_its_restart_point) {
    // Short contents for the cases in which an object is sent whole or not at all; the partly held
    // ones use patterns, where a wrong offset shows.
    const bytes hello = {'H', 'E', 'L', 'L', 'O'};
    const bytes digits = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // structure and held give the restart point. Holding 100 of 300 bytes leaves a segment of 204:
    // 200 data bytes and 4 of header. Holding all 5 of 5 agent bytes moves on to the server
    // object, and a position of 400 in 300 server bytes leaves just the suffix.
    const struct {
        const char* name;
        uint16_t structure;
        uint32_t held;
        bytes agent;    // empty: none
        bytes server;   // empty: none
        std::vector<golden::piece> want;
        uint32_t server_start;
    } cases[] = {
        {"destination list held", DS_STRUCT_HEADER, DS_BYTES_COMPLETE, hello, digits,
         {{golden::kDcmuPrefix, TC_BUILD_MORE}, {golden::kAgentHello, TC_BUILD_SERVER_NEXT},
          {golden::kServerDigitsLast, TC_BUILD_COMPLETE}}, 1},
        {"100 agent bytes held", DS_STRUCT_AGENT, 100, golden::pattern_object(300), {},
         {{golden::kDcmuPrefixAt101, TC_BUILD_MORE},
          {golden::segment(204, 0x1573, golden::pattern_object(300, 100), true), TC_BUILD_COMPLETE}}, 1},
        {"agent object held to its end", DS_STRUCT_AGENT, 5, hello, digits,
         {{golden::kDcmuPrefix, TC_BUILD_SERVER_NEXT}, {golden::kServerDigitsLast, TC_BUILD_COMPLETE}}, 1},
        {"agent object all held", DS_STRUCT_AGENT, DS_BYTES_COMPLETE, hello, {},
         {{golden::kDcmuSuffixOnly, TC_BUILD_COMPLETE}}, 1},
        {"no agent bytes held: the agent object again", DS_STRUCT_AGENT, 0, hello, {},
         {{golden::kDcmuPrefix, TC_BUILD_MORE}, {golden::join(golden::kAgentHello, golden::kSuffix), TC_BUILD_COMPLETE}},
         1},
        {"100 server bytes held", DS_STRUCT_SERVER, 100, {}, golden::pattern_object(300),
         {{golden::kDcmuPrefixAt101, TC_BUILD_SERVER_NEXT},
          {golden::segment(204, 0x1574, golden::pattern_object(300, 100), true), TC_BUILD_COMPLETE}}, 101},
        {"server object all held", DS_STRUCT_SERVER, DS_BYTES_COMPLETE, hello, digits,
         {{golden::kDcmuSuffixOnly, TC_BUILD_COMPLETE}}, 1},
        {"restart position beyond the server object", DS_STRUCT_SERVER, 400, {}, golden::pattern_object(300),
         {{golden::kDcmuSuffixOnly, TC_BUILD_COMPLETE}}, 1},
    };
    // Set once for all cases, as the registry entry is not touched in the loop.
    set_instance(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ds_control_block cb = minimal_distribution();
        cb.restart_structure = c.structure;
        cb.restart_bytes = c.held;
        // An empty entry in the table means no object, so the block keeps its "none" id.
        if (!c.agent.empty()) cb.agent_ufid = agent_object(c.agent);
        if (!c.server.empty()) cb.server_ufid = server_object(c.server);
        load(cb, {destination("NETC", "NODEC")});
        run r = build_unit();
        expect_pieces(r, c.want);
        // Differs from 1 only where part of the server object is held: 100 bytes held gives 101.
        EXPECT_EQ(r.server_start, c.server_start);
    }
}

TEST_F(build_test, dcmu_refuses_a_server_object_it_cannot_position) {
    set_instance(2);
    ds_control_block cb = minimal_distribution();
    cb.restart_structure = DS_STRUCT_SERVER;
    cb.restart_bytes = 100;
    cb.server_ufid = fs_ufid_none();
    // The object number is stored low byte first: X'9C40' is 40000.
    cb.server_ufid.bytes[0] = 0x40;
    cb.server_ufid.bytes[1] = 0x9C;   // object 40000, never made
    cb.server_ufid.bytes[4] = 0x02;
    load(cb, {destination("NETC", "NODEC")});
    uint16_t offset = 0;
    uint32_t start = 0;
    // This and the next value are planted, so that the checks below show the builder setting the
    // sense code and clearing the report length.
    t->sense_code = 0;
    t->snacr_len = 7;
    // Called directly, since the refusal must come from the first call, before a piece exists.
    EXPECT_EQ(ts_build_dmu(ws, TC_BUILD_FIRST, &offset, &start), TC_BUILD_ERROR);
    EXPECT_EQ(t->sense_code, TS_SENSE_SERVER_UNAVAILABLE);
    EXPECT_EQ(t->snacr_len, 0);
    EXPECT_TRUE(logged(TS_MSG_SERVER_RESTART)) << log();
}

// ---------------------------------------------------------------- DRMU

TEST_F(build_test, drmu_carries_the_stored_condition_report) {
    load(report(), golden::kStoredSnacr);
    run r = build_unit();
    // Header, report and suffix fit one piece together, so the first call completes the unit.
    expect_pieces(r, {{golden::join(golden::join(golden::kDrmuHeader, golden::kStoredSnacr), golden::kSuffix),
                       TC_BUILD_COMPLETE}});
    EXPECT_EQ(r.server_start, 1u);

    // Report-to names equal to the origin's: no origin in the report information.
    ds_control_block cb = report();
    // In transit now, so the stored 4 is sent as 3, the same count that report() sends as
    // originator.
    cb.local_origin = 0;
    cb.hop_count = 4;
    cb.presence = DS_PRESENT_REPORT_AGENT;
    cb.agent_correlation_length = 0;
    set_names(cb.report_to_names, "NETA", "NODEA", "GRP1", "USER1");
    std::memset(&cb.receiver_names, 0, sizeof cb.receiver_names);
    // Must equal the length of the bytes loaded next, whose own leading length is X'000A'.
    cb.report_length = 10;
    load(cb, bytes{0x00, 0x0A, 0x15, 0x32, 0x06, 0x7D, 0x08, 0x5D, 0x00, 0x05});
    expect_pieces(build_unit(), {{golden::kDrmuSameNames, TC_BUILD_COMPLETE}});
}

TEST_F(build_test, drmu_report_that_does_not_fit_behind_the_header_gets_a_piece_of_its_own) {
    // Behind the 187-byte header even the shortest of these goes beyond 32767. After that the
    // suffix decides: 32763 + 4 just fits, and 32764 + 4 does not.
    const struct {
        uint16_t length;
        std::vector<TC_EVENT> results;
    } cases[] = {
        {32700, {TC_BUILD_MORE, TC_BUILD_COMPLETE}},                  // the suffix joins the report
        {32763, {TC_BUILD_MORE, TC_BUILD_COMPLETE}},                  //   and fills the piece
        {32764, {TC_BUILD_MORE, TC_BUILD_MORE, TC_BUILD_COMPLETE}},   // no room left for it
        {32767, {TC_BUILD_MORE, TC_BUILD_MORE, TC_BUILD_COMPLETE}},   // the report fills its piece
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        bytes snacr = golden::pattern_object(c.length);
        // Just the length and the id make the pattern a condition report; the rest stays a
        // pattern, so that lost or moved bytes show.
        zel::byte_writer head(snacr.data(), 4);
        head.put_u16(static_cast<uint16_t>(c.length));
        head.put_u16(0x1532);
        ds_control_block cb = report();
        cb.report_length = c.length;
        load(cb, snacr);
        run r = build_unit();
        std::vector<TC_EVENT> results;
        for (const auto& p : r.pieces) results.push_back(p.result);
        EXPECT_EQ(results, c.results);
        // The comparison below starts at the second piece.
        ASSERT_GE(r.pieces.size(), 2u);
        EXPECT_EQ(difference(r.pieces[0].data, golden::kDrmuHeader), "");
        // The later pieces are joined before comparing. Their contents are checked here and the
        // way they were split through the results above.
        bytes rest;
        for (size_t i = 1; i < r.pieces.size(); ++i)
            rest.insert(rest.end(), r.pieces[i].data.begin(), r.pieces[i].data.end());
        EXPECT_EQ(difference(rest, golden::join(snacr, golden::kSuffix)), "");
    }
}

// ---------------------------------------------------------------- refusals

TEST_F(build_test, units_that_cannot_be_sent_whole_are_refused_before_overflowing) {
    // 1000 destinations of full names and users need 44004 bytes of list.
    std::vector<ds_destination_entry> many(1000, destination("NETWORK1", "NODENAME", "GROUPNAM", "USERNAME"));
    // Each destination takes 44 bytes, two groups of 2 + 10 + 10, and the list's own length and id
    // take 4. All 1000 are loaded, so size is the sole reason for refusal.
    ds_control_block wide = minimal_distribution();
    wide.dest_count = 1000;
    // Destinations counted beyond those stored.
    ds_control_block short_list = minimal_distribution();
    short_list.dest_count = 3;
    // A condition report longer than the entry holds, and one longer than a piece.
    ds_control_block long_report = report();
    // One byte more than load() places behind the block.
    long_report.report_length = static_cast<uint16_t>(golden::kStoredSnacr.size() + 1);
    ds_control_block huge_report = report();
    // One byte beyond the largest piece.
    huge_report.report_length = 32768;

    struct refusal {
        const char* name;
        std::function<void()> setup;
        // Objects are opened after the header has gone, so trouble with the agent object shows up
        // at the second piece.
        size_t pieces_before;   // sent before the refusal
    };
    const refusal cases[] = {
        {"header beyond one piece", [&] { load(wide, many); }, 0},
        {"destinations not stored", [&] { load(short_list, {destination("NETC", "NODEC")}); }, 0},
        {"condition report not stored", [&] { load(long_report, golden::kStoredSnacr); }, 0},
        {"condition report beyond one piece", [&] { load(huge_report, golden::pattern_object(32768)); }, 0},
        {"agent object beyond one piece",
         [&] {
             ds_control_block cb = minimal_distribution();
             cb.agent_ufid = agent_object({1});
             // Written straight into the object's file, behind the file server's back: 32764 bytes
             // with 4 of header would make 32768.
             FILE* f = std::fopen(file_of(cb.agent_ufid).c_str(), "wb");
             ASSERT_NE(f, nullptr);
             bytes big = golden::pattern_object(32764);
             std::fwrite(big.data(), 1, big.size(), f);
             std::fclose(f);
             load(cb, {destination("NETC", "NODEC")});
         },
         1},
        {"agent object file gone",
         [&] {
             ds_control_block cb = minimal_distribution();
             cb.agent_ufid = agent_object({1, 2, 3});
             // The block still names the object, so the failure comes when the builder opens it.
             ASSERT_EQ(unlink(file_of(cb.agent_ufid).c_str()), 0);
             load(cb, {destination("NETC", "NODEC")});
         },
         1},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        // Reset for each case, so that the code checked below cannot be left over from the one
        // before.
        t->sense_code = 0;
        t->snacr_len = 9;
        run r = build_unit();
        EXPECT_EQ(r.last, TC_BUILD_ERROR);
        EXPECT_EQ(r.pieces.size(), c.pieces_before);
        EXPECT_EQ(t->sense_code, TS_SENSE_OBJECT_ERROR);
        EXPECT_EQ(t->snacr_len, 0);
        // Nothing may be left in the buffer's length that a sender could take for a piece.
        EXPECT_EQ(t->data_length, 0);
    }
    // The log is read once after the loop, so this holds if at least one case logged the message.
    EXPECT_TRUE(logged(TC_MSG_AGENT_OPEN)) << log();
}

TEST_F(build_test, broken_control_blocks_and_steps_are_fatal_internal_errors) {
    struct fatal_case {
        const char* name;
        // The builder or encoder whose name the log must show after the message number, which
        // proves that the right check ended the task.
        const char* function;
        std::function<void()> run;
    };
    // Used by the cases that fail on the first call. It captures the fixture alone, so it can run
    // after load() has copied the case's block.
    auto first = [this] {
        uint16_t offset = 0;
        uint32_t start = 0;
        // What it leaves behind is what the test looks at.
        (void)ts_build_dmu(ws, TC_BUILD_FIRST, &offset, &start);
    };
    const fatal_case cases[] = {
        {"empty origin agent", "ts_build_dtmu",
         [&] {
             ds_control_block cb = minimal_distribution();
             cb.origin_agent.length = 0;
             load(cb, {destination("NETC", "NODEC")});
             first();
         }},
        {"no destination", "ts_build_dtmu",
         [&] {
             ds_control_block cb = minimal_distribution();
             cb.dest_count = 0;
             load(cb);
             first();
         }},
        {"first destination without a DSU", "ts_build_dtmu",
         [&] {
             ds_control_block cb = minimal_distribution();
             // The user name alone is not enough: the first entry must have a DSU, while later
             // entries in the list may differ from it.
             load(cb, {destination("", "", "GRP1", "USER1")});
             first();
         }},
        {"report without report agent", "ts_build_drmu",
         [&] {
             ds_control_block cb = report();
             // Clears the flag, not the name: the builder goes by presence.
             cb.presence = 0;
             load(cb, golden::kStoredSnacr);
             first();
         }},
        {"restart after the suffix", "ts_build_dcmu",
         [&] {
             ds_control_block cb = minimal_distribution();
             cb.restart_structure = DS_STRUCT_SUFFIX;
             cb.restart_bytes = DS_BYTES_COMPLETE;
             load(cb, {destination("NETC", "NODEC")});
             first();
         }},
        {"restart inside the destination list", "ts_build_dcmu",
         [&] {
             ds_control_block cb = minimal_distribution();
             cb.restart_structure = DS_STRUCT_HEADER;
             // The header can be held whole, as DS_BYTES_COMPLETE in the restart test, but not in
             // part.
             cb.restart_bytes = 5;
             load(cb, {destination("NETC", "NODEC")});
             first();
         }},
        {"a further piece of a complete unit", "ts_build_dtmu",
         [&] {
             load(minimal_distribution(), {destination("NETC", "NODEC")});
             // This distribution has no objects, so the first call already completes it and the
             // next one has nothing to build.
             first();
             uint16_t offset = 0;
             uint32_t start = 0;
             (void)ts_build_dmu(ws, TC_BUILD_NEXT, &offset, &start);
         }},
        {"first server segment without data", "ts_build_dtmu",
         [&] {
             ds_control_block cb = minimal_distribution();
             cb.server_ufid = server_object({1});
             load(cb, {destination("NETC", "NODEC")});
             first();
             // Just the 4 bytes of the segment's length and id, as if the read had given no data.
             t->data_length = 4;
             uint16_t offset = 0;
             uint32_t start = 0;
             (void)ts_build_dmu(ws, TC_BUILD_LAST, &offset, &start);
         }},
        {"zone hours and minutes of mixed signs", "ts_bld_time",
         [&] {
             uint8_t out[16];
             zel::byte_writer w(out, sizeof out);
             tc_date_time time = {2024, 1, 1, 0, 0, 0, 0, -1, 30};
             (void)ts_bld_time(ws, &time, w);
         }},
    };
    for (const fatal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so that the message found below was written by this case.
        std::remove(node.path("log/node.log").c_str());
        // Runs the case in a child process, so the fatal end does not stop the test. The task is
        // expected to leave with exit code 0, which is why the proof lies in the log.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(0), "");
        const std::string text = log();
        const size_t at = text.find("] 35845 ");
        ASSERT_NE(at, std::string::npos) << text;
        // Searched from the message number on, so a trace line written earlier cannot satisfy it.
        EXPECT_NE(text.find(c.function, at), std::string::npos) << text;
        EXPECT_NE(text.find("moxtsbld", at), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------- encoders and control MUs

TEST_F(build_test, names_are_translated_up_to_their_first_zero_byte) {
    // The length byte counts itself, the type and the characters: eight characters give X'0A'.
    // Letters behind a zero byte are dropped, so the second group is just two characters long, and
    // an empty element still sends its length 2 and type.
    const struct {
        const char group[8];
        const char element[8];
        bytes want;
    } cases[] = {
        {{'N', 'E', 'T', 'W', 'O', 'R', 'K', '1'}, {'n', 'o', 'd', 'e', '0', '9'},
         {0x0A, 0x01, 0xD5, 0xC5, 0xE3, 0xE6, 0xD6, 0xD9, 0xD2, 0xF1, 0x08, 0x02, 0x95, 0x96, 0x84, 0x85, 0xF0, 0xF9}},
        {{'A', 'B', 0, 'X', 'Y', 'Z'}, {}, {0x04, 0x01, 0xC1, 0xC2, 0x02, 0x02}},
        {{'$', '#', '@'}, {'Z'}, {0x05, 0x01, 0x5B, 0x7B, 0x7C, 0x03, 0x02, 0xE9}},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        zel::byte_writer w(out, sizeof out);
        // The returned size must agree with what the writer took, which the next line relies on.
        EXPECT_EQ(ts_bld_name(ws, c.group, c.element, w), c.want.size());
        EXPECT_EQ(bytes(out, out + w.size()), c.want);
    }
}

TEST_F(build_test, date_times_encode_their_zone) {
    // UTC takes one byte after the time, X'E9'. Other zones take three: X'4E' or X'60' for ahead
    // or behind, then hours and minutes without sign. In the last case the hours are 0, so the
    // sign has to come from the minutes.
    const struct {
        tc_date_time time;
        bytes want;
    } cases[] = {
        {{2000, 2, 29, 23, 59, 58, 99, 0, 0}, {0x07, 0xD0, 0x02, 0x1D, 0x17, 0x3B, 0x3A, 0x63, 0xE9}},
        {{2024, 3, 15, 10, 20, 30, 45, 1, 0}, {0x07, 0xE8, 0x03, 0x0F, 0x0A, 0x14, 0x1E, 0x2D, 0x4E, 0x01, 0x00}},
        {{2024, 3, 15, 10, 20, 30, 45, -5, -30},
         {0x07, 0xE8, 0x03, 0x0F, 0x0A, 0x14, 0x1E, 0x2D, 0x60, 0x05, 0x1E}},
        {{1999, 12, 31, 0, 0, 0, 0, 0, -30},
         {0x07, 0xCF, 0x0C, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x60, 0x00, 0x1E}},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        zel::byte_writer w(out, sizeof out);
        EXPECT_EQ(ts_bld_time(ws, &c.time, w), c.want.size());
        EXPECT_EQ(bytes(out, out + w.size()), c.want);
    }
}

TEST_F(build_test, name_pairs_compare_up_to_their_first_zero_byte) {
    // Each array is two 8-byte names side by side. Bytes after a zero do not count, so x and y
    // compare equal. A name of eight characters has no zero and must end at the field, not run
    // into its neighbour.
    const struct {
        const char a[16];
        const char b[16];
        bool equal;
    } cases[] = {
        {{'N', 'E', 'T', 'A', 0, 'x', 0, 0, 'N', 'O', 'D', 'E'}, {'N', 'E', 'T', 'A', 0, 'y', 0, 0, 'N', 'O', 'D', 'E'},
         true},
        {{'N', 'E', 'T', 'A', 'B', 'C', 'D', 'E', 'N'}, {'N', 'E', 'T', 'A', 'B', 'C', 'D', 'E', 'N'}, true},
        {{'N', 'E', 'T', 'A', 0, 0, 0, 0, 'N', 'O', 'D', 'E'}, {'N', 'E', 'T', 'B', 0, 0, 0, 0, 'N', 'O', 'D', 'E'},
         false},
        {{'N', 'E', 'T', 'A', 0, 0, 0, 0, 'N', 'O', 'D', 'E'}, {'N', 'E', 'T', 'A', 0, 0, 0, 0, 'N', 'O', 'D', 'F'},
         false},
        {{'N', 'E', 'T'}, {'N', 'E', 'T', 'A'}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ts_compare_dsu(ws, c.a, c.b) == 0, c.equal);
        // The arguments are swapped, so equality is tried in both directions across the two
        // functions.
        EXPECT_EQ(ts_compare_user(ws, c.b, c.a) == 0, c.equal);
    }
}

TEST_F(build_test, control_mus_match_their_layouts) {
    const tc_date_time y2000 = {2000, 1, 1, 0, 0, 0, 0, 0, 0};
    const tc_date_time zoned = {2024, 3, 15, 11, 0, 0, 0, -5, -30};
    const struct {
        const char* name;
        // Wrapped so that it runs inside the loop, after the buffer has been filled with the
        // marker byte.
        std::function<uint16_t()> build;
        const bytes& want;
    } cases[] = {
        {"CQMU", [&] { return ts_build_cqmu(ws, kMuId, 2); }, golden::kCqmu},
        {"PRMU", [&] { return ts_build_prmu(ws, kMuId); }, golden::kPrmu},
        {"RRMU UTC", [&] { return ts_build_rrmu(ws, 1, &y2000); }, golden::kRrmuUtc},
        {"RRMU zoned", [&] { return ts_build_rrmu(ws, 1, &zoned); }, golden::kRrmuZone},
        {"SEMU", [&] { return ts_build_semu(ws, 7, 1, 0x085C0001); }, golden::kSemu},
        {"SEMU without MU_ID", [&] { return ts_build_semu(ws, 0, 1, 0x085D0005); }, golden::kSemuNoMuid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with a value that is not zero, so that a byte the builder counts but does not
        // write shows up in the comparison.
        std::memset(t->cmu_buffer, 0xEE, sizeof t->cmu_buffer);
        EXPECT_EQ(c.build(), 0);
        EXPECT_EQ(bytes(t->cmu_buffer, t->cmu_buffer + t->cmu_length), c.want);
    }
}

}  // namespace
