// A node made when the count of the agent's own deaths sat in the control
// block's bytes X'1C'-X'1F' (which the format reserves as zero) is
// converted when a program opens its secure list: the counts move into the
// node's records, the bytes become zero, and the count still spares the
// retry it spared before.
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

using zeltcps_local_deaths_test = zeltcpstest::zeltcps_node;

TEST_F(zeltcps_local_deaths_test, an_old_node_is_converted_when_its_secure_list_is_opened) {
    std::vector<uint16_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(queue({"--server", write_file("s" + std::to_string(i), {1, 2, 3})}));
    // Two blocks as an older node left them, the third without deaths; a
    // MU_ID in the first, as the sender writes it.
    const struct {
        uint16_t count, instance;
        int32_t mu_id;
    } old[] = {{2, 5, 7}, {1, 1, 0}, {0, 0, 0}};
    for (size_t i = 0; i < ids.size(); ++i) {
        std::vector<uint8_t> e = zeltest::queue_element(node.dir(), TC_SEQ_QUEUE.name, ids[i]);
        zel::byte_writer w(e.data() + 0x1C, 4);
        w.put_u16_le(old[i].count);
        w.put_u16_le(old[i].instance);
        zel::byte_writer(e.data() + 0x5C, 4).put_u32_le(static_cast<uint32_t>(old[i].mu_id));
        zeltest::put_queue_element(node.dir(), TC_SEQ_QUEUE.name, ids[i], e);
    }
    zeltest::records_sql(node.dir(), "DROP TABLE local_deaths");

    const zeltest::zelnode_result recovered = zeltest::zelnode({"recover"});
    EXPECT_EQ(recovered.code, 0) << recovered.out;

    for (size_t i = 0; i < ids.size(); ++i) {
        const std::vector<uint8_t> e = zeltest::queue_element(node.dir(), TC_SEQ_QUEUE.name, ids[i]);
        ASSERT_GE(e.size(), sizeof(ds_control_block));
        EXPECT_EQ(std::vector<uint8_t>(e.begin() + 0x1C, e.begin() + 0x20), std::vector<uint8_t>(4, 0)) << i;
        const std::string row = " FROM local_deaths WHERE queue = 'ZELNGSEQ' AND id = " + std::to_string(ids[i]);
        EXPECT_EQ(zeltest::records_value(node.dir(), "SELECT count" + row), old[i].count) << i;
        EXPECT_EQ(zeltest::records_value(node.dir(), "SELECT instance" + row), old[i].instance) << i;
        EXPECT_EQ(zeltest::records_value(node.dir(), "SELECT mu_id" + row), old[i].mu_id) << i;
    }
    // The count is read back under the MU_ID it was kept for only.
    uint8_t key[8];
    std::vector<uint8_t> buffer(CO_SECQ_MAX_ELEMENT);
    uint32_t length = CO_SECQ_MAX_ELEMENT;
    ASSERT_EQ(co_getelt_secq(t, t->seq_queue, buffer.data(), &length, ids[0], key), 0);
    co_local_deaths deaths;
    ASSERT_EQ(co_get_deaths_secq(t, t->seq_queue, ids[0], key, 7, &deaths), 0);
    EXPECT_EQ(deaths.count, 2);
    EXPECT_EQ(deaths.instance, 5);
    ASSERT_EQ(co_get_deaths_secq(t, t->seq_queue, ids[0], key, 8, &deaths), 0);
    EXPECT_EQ(deaths.count, 0);
    // And it goes with its element.
    ASSERT_EQ(co_delelt_secq(t, t->seq_queue, ids[0]), 0);
    EXPECT_EQ(zeltest::records_value(node.dir(), "SELECT count(*) FROM local_deaths WHERE id = " +
                                                     std::to_string(ids[0])),
              0);
}

}  // namespace
