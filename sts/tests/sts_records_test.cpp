// zelsts in a folder without the node's records: the schedule queue cannot
// be opened, which the task logs where a log can be written (else on
// standard error) before it ends with 0; records that are there but cannot
// be used still stop it.
#include <sys/stat.h>

#include "sts/tests/sts_fixture.h"
#include "zel_records.h"

namespace {

using namespace ststest;

using sts_records = sts_node;

TEST_F(sts_records, a_folder_without_records_ends_the_task_as_a_missing_schedule_queue) {
    const struct {
        const char* what;
        bool log_folder;
    } cases[] = {{"a log folder", true}, {"no log folder", false}};
    // The test's node folder is made with its records: a folder without them.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(node.path(zel::RECORDS_FILE + std::string(suffix)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(node.path("log"));
        if (c.log_folder) {
            ASSERT_EQ(mkdir(node.path("log").c_str(), 0750), 0);
        }
        EXPECT_EQ(sts(), 0) << last_output;
        if (c.log_folder) {
            EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A10"})) << log();
        } else {
            EXPECT_NE(last_output.find("ZELST016E"), std::string::npos) << last_output;
        }
        EXPECT_FALSE(std::filesystem::exists(node.path(zel::RECORDS_FILE)));
    }
}

TEST_F(sts_records, records_that_are_there_but_damaged_stop_it) {
    std::ofstream(node.path(zel::RECORDS_FILE)) << "not a database, but there";
    EXPECT_EQ(sts(), zel::RECORDS_REFUSED) << last_output;
    EXPECT_NE(last_output.find(zel::RECORDS_FILE), std::string::npos) << last_output;
}

}  // namespace
