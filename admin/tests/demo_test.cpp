// The README's demonstration run as a newcomer runs it (build.sh demo), with
// its temporary folder made under a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

struct demo_run {
    int code;
    std::string out;
};

// build.sh demo ARGS, with the programs of this build and TMPDIR `tmp`.
demo_run demo(const std::string& tmp, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + tmp, std::string("ZEL_BIN_DIR=") + ZEL_BIN_DIR, "bash",
                                  std::string(ZEL_SOURCE_DIR) + "/build.sh", "demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    demo_run r;
    const int status = zeltest::run_program(argv, &r.out);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().string());
    return found;
}

// Each absolute path named in `text`, without trailing punctuation.
std::vector<std::string> paths_in(const std::string& text) {
    std::vector<std::string> paths;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        const size_t slash = w.find('/');
        if (slash == std::string::npos || (slash > 0 && w[slash - 1] != '=')) continue;
        w = w.substr(slash);
        while (!w.empty() && (w.back() == '.' || w.back() == ',' || w.back() == ';' || w.back() == ')')) w.pop_back();
        paths.push_back(w);
    }
    return paths;
}

TEST(demo, runs_to_the_end_says_what_it_does_shows_what_it_queued_and_leaves_no_folder) {
    zeltest::temp_node base;
    const std::string tmp = base.path("tmp");
    fs::create_directory(tmp);
    const demo_run r = demo(tmp, {});
    ASSERT_EQ(r.code, 0) << r.out;
    for (const char* s : {"== 1. zelnode init", "== 2. zelnode queue", "== 3. zelnode queue", "== 4. zelnode show",
                          "== 5. The partner", "== 6. zelnode start zeltcps", "== 9. zelsnasrv",
                          "== 10. The partner over LU 6.2", "== 11. zelnode routing", "== 12. Done",
                          // sent by zeltcps, delivered whole and purged
                          "zeltcps ended with exit code 0", "delivered 1 1 1 header=133 agent=34 server=100000",
                          "node prmu 1", "node prmu 2", "agent object:  identical", "server object: identical",
                          "secure list (queued distributions and reports): 0 entries",
                          // what was queued, as show decodes it
                          "secure list (queued distributions and reports): 2 entries",
                          "distribution, priority X'F0'", "distribution, priority X'80'",
                          "queued for connection 0 PARTNER1", "destinations (1): NETB.NODEB",
                          "destinations (2): NETB.NODEB NETC.NODEC", "agent object: 34 bytes",
                          "server object: 100000 bytes",
                          // received by zeltr: the RAMU echoing the partner's reset time, the CRMU of
                          // MU_ID 1, and the distribution as routing finds it
                          "RAMU 001715860603000000010d0907ea0102030405064e0100",
                          "CRMU 0011157a03010306030000000104060001",
                          "agent object received:  identical", "server object received: identical",
                          "routing notices (ZELNGRTQ): 1", "destinations (1): NETA.NODEA.G1.U1",
                          "server object: 20000 bytes", "arrived on HOSTLU, restart point X'157F' complete",
                          "Receive task of connection HOSTLU (start mode 2) ends", "removed now"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    // No path is named that is gone by the end (the node's log was).
    EXPECT_EQ(r.out.find("message log:"), std::string::npos) << r.out;
    EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
}

TEST(demo, keep_leaves_the_node_where_it_says_and_names_only_what_exists) {
    zeltest::temp_node base;
    const std::string tmp = base.path("tmp");
    fs::create_directory(tmp);
    demo_run r = demo(tmp, {"--keep"});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string kept_at = "The node is kept in ";
    const size_t at = r.out.find(kept_at);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::vector<std::string> named = paths_in(r.out.substr(r.out.find("== 12.")));
    ASSERT_FALSE(named.empty()) << r.out;
    for (const std::string& p : named) EXPECT_TRUE(fs::exists(p)) << p << "\n" << r.out;
    const std::string node = paths_in(r.out.substr(at))[0];
    const auto show = zeltest::zelnode({"--node", node, "show"});
    EXPECT_EQ(show.code, 0) << show.out;
    // What zeltcps sent is gone; what zeltr received waits for routing.
    EXPECT_NE(show.out.find("secure list (queued distributions and reports): 1 entries"), std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("origin NETC.NODEC.GRP1.USER1"), std::string::npos) << show.out;

    // A word the demonstration does not know makes nothing.
    fs::remove_all(tmp);
    fs::create_directory(tmp);
    r = demo(tmp, {"--kep"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("usage"), std::string::npos) << r.out;
    EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
}

}  // namespace
