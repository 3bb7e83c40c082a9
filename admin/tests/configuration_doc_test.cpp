// docs/configuration.md against the reader of the node configuration: each
// statement and field the document's table names is one that zelnode init
// takes, and it takes no other. The reader answers an unknown keyword or
// field with the list of those it takes; the test compares those lists with
// the document's.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "admin/tests/zelnode_run.h"

namespace {

using names = std::set<std::string>;

// The node configuration's table: statement -> its fields ("" for a
// statement that takes a value of its own instead of fields).
std::map<std::string, names> documented() {
    std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/docs/configuration.md");
    std::map<std::string, names> table;
    const std::regex row(R"(^\| `(\w+)` \| (`(\w+)`|\(one number\)) \|)");
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) in_section = line.find("The node configuration") != std::string::npos;
        std::smatch m;
        if (in_section && std::regex_search(line, m, row)) table[m[1]].insert(m[3]);
    }
    return table;
}

// The names in the reader's "(expected A, B or C)" answer to `config`.
names expected_by_reader(const zeltest::temp_node& node, const std::string& config) {
    const std::string file = node.path("node.cfg");
    std::ofstream(file) << config;
    const zeltest::zelnode_result r = zeltest::zelnode({"--node", node.path("n"), "init", file});
    EXPECT_EQ(r.code, 2) << r.out;
    const size_t open = r.out.find("(expected ");
    const size_t close = r.out.find(')', open);
    names out;
    if (open == std::string::npos || close == std::string::npos) {
        ADD_FAILURE() << "no list in: " << r.out;
        return out;
    }
    const std::regex word(R"(\w+)");
    const std::string list = r.out.substr(open + 10, close - open - 10);
    for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it)
        if (it->str() != "or") out.insert(it->str());
    return out;
}

TEST(configuration_doc_test, the_table_names_every_statement_and_field_the_reader_takes_and_no_other) {
    zeltest::temp_node node;
    const std::map<std::string, names> doc = documented();
    ASSERT_GE(doc.size(), 5u) << "the table of docs/configuration.md was not found";

    names statements;
    for (const auto& [statement, fields] : doc) statements.insert(statement);
    EXPECT_EQ(expected_by_reader(node, "no_such_statement\n"), statements);

    const std::string local = "local RGN=NETA REN=NODEA\n";
    for (const auto& [statement, fields] : doc) {
        SCOPED_TRACE(statement);
        if (fields.count("")) {
            // A statement with a value of its own: the reader takes it.
            std::ofstream(node.path("value.cfg")) << local << statement << " 60\n";
            const zeltest::zelnode_result r = zeltest::zelnode({"--node", node.path("v"), "init", node.path("value.cfg")});
            EXPECT_EQ(r.code, 0) << r.out;
            continue;
        }
        const std::string config = (statement == "local" ? "" : local) + statement + " NO_SUCH_FIELD=1\n";
        EXPECT_EQ(expected_by_reader(node, config), fields);
    }
}

}  // namespace
