// Connection records from the node's small database file.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"
#include "zeldb.h"

namespace {

// Checks db_get against a small connections file in a temporary node: each case looks up one name
// and compares the return code and, when it is found, the record. The lines cover runs of blanks,
// a CRLF ending, an RB name with blanks inside, one too long for its field and a connection
// without one. Requests with another table or a short record follow, and last a lookup after the
// file is removed.
TEST(db_get, finds_the_rb_name_of_a_connection_and_keeps_it_within_the_record) {
    zeltest::temp_node node;
    std::filesystem::create_directories(node.path("db"));
    const std::string long_name(70, 'R');
    std::ofstream(node.path("db/connections")) << "# connection  RB name\n"
                                               << "PARTNER1   RB.ONE\r\n"
                                               << "PARTNER2 RB name with blanks\n"
                                               << "LONG " << long_name << "\n"
                                               << "BARE\n";
    struct {
        const char* conn;
        uint16_t rc;
        std::string rb_name;
    } cases[] = {
        {"PARTNER1", DB_OK, "RB.ONE"},
        {"PARTNER2", DB_OK, "RB name with blanks"},
        {"LONG", DB_OK, std::string(DB_CONN_RB_NAME_SIZE, 'R')},   // fills the field, no terminator
        {"BARE", DB_OK, ""},
        {"PARTNER", DB_NOT_FOUND, ""},
        {"", DB_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        // A byte past the record shows that nothing is written beyond it.
        uint8_t record[DB_CONN_RECORD_SIZE + 1];
        // The fill differs from the zeros db_get clears the record with, so an uncleared byte or a
        // write past the end shows.
        std::memset(record, 0xEE, sizeof record);
        char name[16] = {};
        std::memcpy(name, c.conn, strnlen(c.conn, sizeof name));
        const char* p = name;
        ASSERT_EQ(db_get(nullptr, DB_TABLE_CONNECTION, DB_KEY_NAME, &p, record, DB_CONN_RECORD_SIZE), c.rc) << c.conn;
        EXPECT_EQ(record[DB_CONN_RECORD_SIZE], 0xEE) << c.conn;
        // Without a match db_get leaves the record alone, so there are no fields to compare.
        if (c.rc != DB_OK) continue;
        const char* rb = reinterpret_cast<const char*>(record + DB_CONN_OFF_RB_NAME);
        EXPECT_EQ(std::string(rb, strnlen(rb, DB_CONN_RB_NAME_SIZE)), c.rb_name) << c.conn;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record)), c.conn);
    }
    char name[16] = {'P', 'A', 'R', 'T', 'N', 'E', 'R', '1'};
    const char* p = name;
    uint8_t record[DB_CONN_RECORD_SIZE];
    EXPECT_EQ(db_get(nullptr, 3, DB_KEY_NAME, &p, record, sizeof record), DB_BAD_REQUEST);
    EXPECT_EQ(db_get(nullptr, DB_TABLE_CONNECTION, DB_KEY_NAME, &p, record, 100), DB_BAD_REQUEST);
    // With the file gone the answer is DB_NO_DATABASE; a name missing from a readable file gives
    // DB_NOT_FOUND.
    std::filesystem::remove(node.path("db/connections"));
    EXPECT_EQ(db_get(nullptr, DB_TABLE_CONNECTION, DB_KEY_NAME, &p, record, sizeof record), DB_NO_DATABASE);
}

}  // namespace
