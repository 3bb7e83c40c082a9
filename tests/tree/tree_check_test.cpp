// The tree checker run on a small tree of its own: each rule caught with its
// file and line, and what the rules allow left alone.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

class tree_check : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = sandbox_.dir();
        // Three libraries: core (public core.h, private detail.h), mid links
        // core PUBLIC and side PRIVATE; app links mid.
        put("include/api.h", "#pragma once\n");
        put("core/core.h", "#pragma once\n");
        put("core/detail.h", "#pragma once\n");
        put("core/core.cpp", "#include \"core/detail.h\"\n#include \"detail.h\"\n#include <vector>\n");
        put("side/side.h", "#pragma once\n");
        put("side/side.cpp", "#include \"side/side.h\"\n");
        put("mid/mid.h", "#pragma once\n#include \"core/core.h\"\n");
        put("mid/mid.cpp", "#include \"mid/mid.h\"\n#include \"side/side.h\"\n");
        put("lib/tests/helper.h", "#pragma once\n");
        put("durable/d.cpp", "int f(int fd) { return fsync(fd); }\n");
    }
    void put(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(root_ + "/" + path).parent_path());
        std::ofstream(root_ + "/" + path) << text;
    }
    // Runs the checker; its exit code, its report in *out.
    int run(const std::string& app_source, std::string* out) {
        put("app/app.cpp", app_source);
        std::ofstream m(root_ + "/manifest");
        m << "root " << root_ << "\nraw_allowed durable/\n";
        for (const char* t : {"core", "side", "mid", "app"}) m << "target " << t << " " << root_ << "/" << t << "\n";
        m << "source core " << root_ << "/core/core.cpp\nsource side " << root_ << "/side/side.cpp\n"
          << "source mid " << root_ << "/mid/mid.cpp\nsource app " << root_ << "/app/app.cpp\n"
          << "links mid core\nlinks mid side\nexports mid core\nlinks app mid\n"
          << "public core core/core.h\npublic side side/side.h\npublic mid mid/mid.h\n";
        m << "target d " << root_ << "/durable\nsource d " << root_ << "/durable/d.cpp\n";
        m.close();
        const int status = zeltest::run_program({zeltest::bin_path("tree_check"), root_ + "/manifest"}, out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    zeltest::temp_dir sandbox_;
    std::string root_;
};

TEST_F(tree_check, each_broken_rule_is_named_with_its_file_and_line) {
    struct broken {
        const char* file;   // written in place of the fixture's, or app/app.cpp
        const char* text;
        const char* report;
    };
    const broken cases[] = {
        {"app/app.cpp", "#include \"core/detail.h\"\n", "app/app.cpp:1: includes core/detail.h, private to core/"},
        {"app/app.cpp", "// fine\n#include \"side/side.h\"\n",
         "app/app.cpp:2: includes side/side.h, public in side, which app does not link"},
        // mid links side PRIVATE: its public header cannot hand side to app.
        {"mid/mid.h", "#pragma once\n#include \"side/side.h\"\n",
         "mid/mid.h:2: includes side/side.h, public in side, which mid does not pass on to its users"},
        // Its users find only core's public headers: not detail.h beside it.
        {"core/core.h", "#pragma once\n#include \"detail.h\"\n", "core/core.h:2: includes core/detail.h, private to core/"},
        {"app/app.cpp", "#include \"lib/tests/helper.h\"\n", "app/app.cpp:1: includes lib/tests/helper.h, code of the tests"},
        {"app/app.cpp", "#include <unistd.h>\nint f(int fd) {\n  return ::fsync(fd);\n}\n", "app/app.cpp:3: calls fsync()"},
        {"app/app.cpp", "int f(int fd, const char* b) {\n  for (;;) if (write(fd, b, 1) < 0) return 1;\n}\n",
         "app/app.cpp:2: calls write()"},
        {"mid/mid.h", "void g() { std::filesystem::rename(\"a\", \"b\"); }\n", "mid/mid.h:1: calls rename()"},
    };
    for (const broken& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string kept = zeltest::read_file(root_ + "/" + c.file);
        put(c.file, c.text);
        std::string out;
        EXPECT_EQ(run(std::string(c.file) == "app/app.cpp" ? c.text : "", &out), 1) << out;
        EXPECT_NE(out.find(c.report), std::string::npos) << out;
        EXPECT_NE(out.find("1 fault(s)"), std::string::npos) << out;
        put(c.file, kept);
    }
}

TEST_F(tree_check, what_the_rules_allow_passes) {
    // Through mid's PUBLIC link to core, include/, its own folder's header,
    // and calls that are members, other names, comments or text.
    put("app/own.h", "#pragma once\n");
    std::string out;
    EXPECT_EQ(run("#include \"mid/mid.h\"\n#include \"core/core.h\"\n#include \"api.h\"\n#include \"own.h\"\n"
                  "#include <gtest/gtest.h>\n"
                  "// fsync(fd) would be wrong here\n"
                  "void g(S& s, S* p) { s.write(1); p->send(2); zel::write_all(3); const char* t = \"rename(a)\"; }\n"
                  "const char* r = R\"(write(1))\"; char q = '\\''; int n = 1'000; /* send(x) */\n",
                  &out),
              0)
        << out;
}

}  // namespace
