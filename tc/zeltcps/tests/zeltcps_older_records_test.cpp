// Records whose last commits only changed elements, none added or removed,
// are told from the segments built on them: a process's first commit in a
// log that changes a row advances the records' generation, so with their log discarded zelnode
// queue and the router's start refuse them, naming the records' generation,
// until zelnode recover builds the segments again from them.
#include <filesystem>
#include <map>

#include "tc/zeltcps/tests/zeltcps_node.h"
#include "zel_records.h"

namespace {

namespace fs = std::filesystem;

struct zeltcps_older_records_test : zeltcpstest::zeltcps_node {
    // The ids of every secure queue's elements.
    std::map<std::string, std::vector<uint16_t>> ids() const {
        std::map<std::string, std::vector<uint16_t>> out;
        for (const std::string& q : zeltest::queue_names(node.dir())) out[q] = zeltest::queue_ids(node.dir(), q);
        return out;
    }
    // The records' files as they are now, this process's connection closed
    // first: no program has them open.
    void keep_records() {
        zel::records::forget(node.dir());
        for (const char* suffix : {"", "-wal"}) {
            const fs::path from = node.path(std::string(zel::RECORDS_FILE) + suffix);
            const fs::path to = path("kept") + suffix;
            fs::remove(to);
            if (fs::exists(from)) fs::copy_file(from, to);
        }
    }
    // The records put back as they were kept: what a discarded log leaves.
    void discard_later_commits() {
        zel::records::forget(node.dir());
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(node.path(std::string(zel::RECORDS_FILE) + suffix));
        for (const char* suffix : {"", "-wal"})
            if (fs::exists(path("kept") + suffix))
                fs::copy_file(path("kept") + suffix, node.path(std::string(zel::RECORDS_FILE) + suffix));
    }
};

// The last commits: zelnode check --repair writing the connection's MU_ID
// registry record again as the segments hold it (an element changed in
// place).
TEST_F(zeltcps_older_records_test, a_discarded_log_of_element_changes_only_is_refused_naming_the_generation) {
    queue({"--server", write_file("server", sendtest::pattern(6000, 60))});
    const uint16_t record = t->muid_seg->registry[0][0].registry_record_id;
    std::vector<uint8_t> damaged = zeltest::queue_element(node.dir(), "ZELTCMUI", record);
    ASSERT_GT(damaged.size(), 8u);
    damaged[8] ^= 0x5A;
    zeltest::put_queue_element(node.dir(), "ZELTCMUI", record, damaged);
    const auto kept_ids = ids();
    keep_records();

    const zeltest::zelnode_result repaired = zeltest::zelnode({"check", "--repair"});
    EXPECT_NE(repaired.out.find("record " + std::to_string(record) + " written"), std::string::npos) << repaired.out;
    ASSERT_EQ(ids(), kept_ids);
    ASSERT_NE(zeltest::queue_element(node.dir(), "ZELTCMUI", record), damaged);
    discard_later_commits();

    const zeltest::zelnode_result refused = zeltest::zelnode({"queue", "CONN0", "--server", path("server")});
    EXPECT_NE(refused.code, 0) << refused.out;
    EXPECT_NE(refused.out.find("the node's records (generation "), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("zelnode recover"), std::string::npos) << refused.out;
    EXPECT_NE(start_by_router(), 0) << zelnode_output;
    EXPECT_NE(zelnode_output.find("the node's records (generation "), std::string::npos) << zelnode_output;

    const zeltest::zelnode_result recovered = zeltest::zelnode({"recover"});
    ASSERT_EQ(recovered.code, 0) << recovered.out;
    queue({"--server", path("server")});
    EXPECT_EQ(secure_list().size(), 2u) << zeltest::zelnode({"show"}).out;
}

}  // namespace
