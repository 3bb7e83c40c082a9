// zelnode start as the router: the program named by its task name gets its
// keyword and the connection's index, after the counts of its direction were
// raised; its exit status is zelnode's. (zeltr itself is run so in
// tc/zeltr/tests.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "admin/tests/zelnode_run.h"
#include "tc/common/tests/support/node_task_test.h"

namespace {

using zelnode_start_test = zeltest::node_task_test<0>;

TEST_F(zelnode_start_test, each_agent_gets_its_keyword_and_index_after_its_direction_is_counted) {
    const struct {
        const char* program;   // a stand-in that notes its arguments and ends with 7
        const char* conn;
        const char* args;
        uint16_t conn_index, dir;
    } cases[] = {
        {"zeltcps", "CONN0", "YI81 0", 0, 0},
        {"ZELTR.EXE", "CONN1", "AZ09 1", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string program = node.path(c.program), args_file = node.path("args");
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << args_file << "'\nexit 7\n";
        ::chmod(program.c_str(), 0755);
        const zeltest::zelnode_result r = zeltest::zelnode({"start", program, c.conn});
        EXPECT_EQ(r.code, 7) << r.out;
        std::string args;
        std::getline(std::ifstream(args_file), args);
        EXPECT_EQ(args, c.args);
        // Raised for the agent, which gives them back itself.
        EXPECT_EQ(ws->ctl->conn[c.conn_index].counts[c.dir].tasks, 1);
        EXPECT_EQ(ws->ctl->conn[c.conn_index].counts[1 - c.dir].tasks, 0);
        EXPECT_EQ(ws->ctl->task_total[c.dir], 1);
    }
}

TEST_F(zelnode_start_test, an_agent_is_not_started_for_a_connection_of_another_type) {
    const struct {
        const char* program;
        const char* conn;
    } cases[] = {{"zeltr", "CONN0"}, {"zeltcps", "CONN1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string program = node.path(c.program);
        std::ofstream(program) << "#!/bin/sh\nexit 0\n";
        ::chmod(program.c_str(), 0755);
        const zeltest::zelnode_result r = zeltest::zelnode({"start", program, c.conn});
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.out.find("is not one"), std::string::npos) << r.out;
        for (const tc_connection_entry& e : ws->ctl->conn)
            for (const tc_conn_counts& counts : e.counts) EXPECT_EQ(counts.tasks, 0);
        EXPECT_EQ(ws->ctl->task_total[0] + ws->ctl->task_total[1], 0);
    }
}

}  // namespace
