// A failure of the node's own store is the node's, never a distribution's:
// with the objects folder replaced by a link zeltcps refuses to open the
// node, with the objects' records gone it stops the node, each with the
// cause, and every distribution stays queued; once the fault is mended and the node resumed, plain starts
// deliver each distribution once. A distribution whose own object is gone
// is the only one terminated.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tc/send/moxtsdsp.h"
#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

struct store_fault {
    const char* name;
    const char* cause;   // what the stop's log line and zelnode start name
    bool stops_node;     // else refused at the node's open, before any work
    void (*make)(const zeltest::temp_node& node);
    void (*mend)(const zeltest::temp_node& node);
};

const store_fault kFaults[] = {
    {"objects_folder_replaced_by_a_link", "objects", false,
     [](const zeltest::temp_node& node) {
         std::filesystem::rename(node.path("objects"), node.path("objects.real"));
         std::filesystem::create_directory_symlink("objects.real", node.path("objects"));
     },
     [](const zeltest::temp_node& node) {
         std::filesystem::remove(node.path("objects"));
         std::filesystem::rename(node.path("objects.real"), node.path("objects"));
     }},
    {"objects_records_gone", "fs_objects", true,
     [](const zeltest::temp_node& node) {
         zeltest::records_sql(node.dir(), "ALTER TABLE fs_objects RENAME TO fs_objects_aside");
     },
     [](const zeltest::temp_node& node) {
         zeltest::records_sql(node.dir(), "ALTER TABLE fs_objects_aside RENAME TO fs_objects");
     }},
};

struct zeltcps_store_fault_test : zeltcpstest::zeltcps_node {
    std::string state;   // the partner node's registry, kept over its conversations
    std::vector<std::vector<uint8_t>> sent;

    void SetUp() override {
        zeltcps_node::SetUp();
        state = path("partner.state");
        std::ofstream(state) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
        for (uint32_t i = 0; i < 2; ++i) {
            sent.push_back(sendtest::pattern(40000 + 1000 * i, 70 + i));
            queue({"--agent", write_file("agent" + std::to_string(i), sendtest::pattern(200, 80 + i)), "--server",
                   write_file("server" + std::to_string(i), sent.back())});
        }
    }
    void start_node_partner() {
        ASSERT_TRUE(start_partner({"--state", state, "--repeat", "0", "node"}));
    }
    size_t deliveries() const {
        size_t n = 0;
        for (int r = 1; r <= round; ++r)
            for (const std::string& l : tcptest::record_lines(path("record" + std::to_string(r))))
                n += l.rfind("delivered ", 0) == 0;
        return n;
    }
};

struct zeltcps_store_fault_case : zeltcps_store_fault_test, ::testing::WithParamInterface<store_fault> {};

TEST_P(zeltcps_store_fault_case, stops_the_node_and_keeps_every_distribution_until_mended) {
    const store_fault& f = GetParam();
    const std::vector<uint16_t> queued = secure_list();
    ASSERT_EQ(queued.size(), 2u);
    start_node_partner();
    f.make(node);

    EXPECT_NE(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
    const std::string l = log();
    if (f.stops_node) {
        EXPECT_NE(tc_get_shutdown(t->ctl), 0) << l;
        EXPECT_EQ(logged(TC_MSG_SHUTDOWN), 1u) << l;
        // The stop's line names the cause; so does zelnode start.
        const size_t stop = l.find(" " + std::to_string(TC_MSG_SHUTDOWN) + " ");
        ASSERT_NE(stop, std::string::npos) << l;
        EXPECT_NE(l.substr(stop, l.find('\n', stop) - stop).find(f.cause), std::string::npos) << l;
    } else {
        EXPECT_EQ(tc_get_shutdown(t->ctl), 0) << l;
    }
    EXPECT_NE(zelnode_output.find(f.cause), std::string::npos) << zelnode_output;
    EXPECT_EQ(logged(TS_MSG_TERMINATED), 0u) << l;
    EXPECT_EQ(deliveries(), 0u);

    // Read once mended: an objects folder that is a link is refused by
    // every open of the node's records, this test's own too.
    f.mend(node);
    EXPECT_EQ(secure_list(), queued);
    EXPECT_EQ(zeltest::zelnode({"shutdown", "clear"}).code, 0);
    const zeltest::zelnode_result recovered = zeltest::zelnode({"recover"});
    EXPECT_EQ(recovered.code, 0) << recovered.out;
    for (int i = 0; i < 4 && !secure_list().empty(); ++i)
        EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
    EXPECT_TRUE(secure_list().empty()) << log();
    EXPECT_EQ(deliveries(), 2u);
    std::vector<std::vector<uint8_t>> got = delivered_objects();
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(logged(TS_MSG_TERMINATED), 0u) << log();
    expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(faults, zeltcps_store_fault_case, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<store_fault>& info) { return std::string(info.param.name); });

// One distribution's own agent object gone: that one is terminated, the
// other delivered, and the node runs on.
TEST_F(zeltcps_store_fault_test, a_distributions_own_missing_object_terminates_that_one_only) {
    const std::vector<uint16_t> queued = secure_list();
    ASSERT_EQ(queued.size(), 2u);
    const ds_control_block cb = stored_cb(queued[0]);
    char name[FS_NAME_SIZE] = {};
    ASSERT_EQ(db_ufid_getname(t, &cb.agent_ufid, 0, 0, name), 0);
    ASSERT_EQ(std::remove(name), 0);
    start_node_partner();
    // zelnode start says that its agent terminated a distribution (13).
    for (int i = 0; i < 3 && deliveries() == 0; ++i) EXPECT_EQ(start_by_router(), 13) << zelnode_output << log();
    EXPECT_EQ(tc_get_shutdown(t->ctl), 0) << log();
    EXPECT_EQ(logged(TS_MSG_TERMINATED), 1u) << log();
    EXPECT_EQ(deliveries(), 1u);
}

}  // namespace
