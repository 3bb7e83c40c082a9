// The tree checker run on a small tree of its own: each rule caught with its
// file and line, and what the rules allow left alone.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

class tree_check : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = sandbox_.dir();
        // Three libraries: core (public core.h, private detail.h, and
        // include/api.h, which it realises), mid links core PUBLIC and side
        // PRIVATE (side realises include/side_api.h); app links mid.
        put("include/api.h", "#pragma once\n");
        put("include/side_api.h", "#pragma once\n");
        put("core/core.h", "#pragma once\n");
        put("core/detail.h", "#pragma once\n");
        put("core/core.cpp", "#include \"core/detail.h\"\n#include \"detail.h\"\n#include <vector>\n");
        put("side/side.h", "#pragma once\n");
        put("side/side.cpp", "#include \"side/side.h\"\n");
        put("mid/mid.h", "#pragma once\n#include \"core/core.h\"\n");
        put("mid/mid.cpp", "#include \"mid/mid.h\"\n#include \"side/side.h\"\n");
        put("lib/tests/helper.h", "#pragma once\n");
        put("durable/d.cpp", "int f(int fd) { return fsync(fd); }\n");
        // A protocol's receive path, allowed its raw receive and nothing else.
        put("proto/p.cpp", "long f(int s, char* b) { return recv(s, b, 1, 0); }\n");
    }
    void put(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(root_ + "/" + path).parent_path());
        std::ofstream(root_ + "/" + path) << text;
    }
    // Runs the checker; its exit code, its report in *out.
    int run(const std::string& app_source, std::string* out) {
        put("app/app.cpp", app_source);
        std::ofstream m(root_ + "/manifest");
        m << "root " << root_ << "\nraw_allowed durable/\nraw_read_allowed durable/\nraw_read_allowed proto/p.cpp\n"
          << "sqlite_allowed durable/\n";
        for (const char* t : {"core", "side", "mid", "app"}) m << "target " << t << " " << root_ << "/" << t << "\n";
        m << "source core " << root_ << "/core/core.cpp\nsource side " << root_ << "/side/side.cpp\n"
          << "source mid " << root_ << "/mid/mid.cpp\nsource app " << root_ << "/app/app.cpp\n"
          << "links mid core\nlinks mid side\nexports mid core\nlinks app mid\n"
          << "public core core/core.h\npublic side side/side.h\npublic mid mid/mid.h\n"
          << "public core include/api.h\npublic side include/side_api.h\n";
        m << "target d " << root_ << "/durable\nsource d " << root_ << "/durable/d.cpp\n";
        m << "target p " << root_ << "/proto\nsource p " << root_ << "/proto/p.cpp\n";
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
        {"app/app.cpp", "int f(void* m, unsigned long n) {\n  return msync(m, n, 4);\n}\n", "app/app.cpp:2: calls msync()"},
        // A read loop of its own, on a file, a pipe or a socket.
        {"app/app.cpp",
         "long f(int fd, char* b, long n) {\n  long got = 0;\n  while (got < n) {\n"
         "    const long k = read(fd, b + got, n - got);\n    if (k <= 0) return -1;\n    got += k;\n  }\n"
         "  return got;\n}\n",
         "app/app.cpp:4: calls read(): read through the read routine"},
        {"app/app.cpp", "int f(int fd, char* b) {\n  return ::pread(fd, b, 4, 0) == 4;\n}\n",
         "app/app.cpp:2: calls pread(): read through the read routine"},
        {"mid/mid.h", "inline long g(int s, char* b) { return recv(s, b, 1, 0); }\n", "mid/mid.h:1: calls recv()"},
        // A file allowed its raw receive still writes through the routine.
        {"proto/p.cpp", "long f(int s, char* b) { return recv(s, b, 1, 0) + send(s, b, 1, 0); }\n",
         "proto/p.cpp:1: calls send(): write through the durable routine"},
        // A header of include/ is its library's: found by the compiler
        // everywhere, allowed only where that library is linked.
        {"app/app.cpp", "#include \"side_api.h\"\n",
         "app/app.cpp:1: includes include/side_api.h, public in side, which app does not link"},
        {"app/app.cpp", "#include <side_api.h>\n",
         "app/app.cpp:1: includes include/side_api.h, public in side, which app does not link"},
        {"include/api.h", "#pragma once\n#include \"side_api.h\"\n",
         "include/api.h:2: includes include/side_api.h, public in side, which core does not pass on to its users"},
        // SQLite is spoken by the records layer alone.
        {"app/app.cpp", "#include <vector>\n#include <sqlite3.h>\n", "app/app.cpp:2: includes sqlite3.h"},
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

TEST_F(tree_check, a_header_of_include_without_its_library_is_named) {
    put("include/orphan.h", "#pragma once\n");
    std::string out;
    EXPECT_EQ(run("", &out), 1) << out;
    EXPECT_NE(out.find("include/orphan.h:0: has no library that realises it"), std::string::npos) << out;
    EXPECT_NE(out.find("1 fault(s)"), std::string::npos) << out;
}

TEST_F(tree_check, what_the_rules_allow_passes) {
    // Through mid's PUBLIC link to core, include/, its own folder's header,
    // and calls that are members, other names, declarations, comments or text.
    put("app/own.h", "#pragma once\n");
    put("durable/d.cpp", "#include <sqlite3.h>\nint f(int fd) { return fsync(fd); }\n");
    std::string out;
    EXPECT_EQ(run("#include \"mid/mid.h\"\n#include \"core/core.h\"\n#include \"api.h\"\n#include \"own.h\"\n"
                  "#include <gtest/gtest.h>\n"
                  "// fsync(fd) would be wrong here\n"
                  "void g(S& s, S* p) { s.write(1); p->send(2); zel::write_all(3); const char* t = \"rename(a)\"; }\n"
                  "void h(S& s, S* p) { s.read(1); p->recv(2); (void)zel::read_full(3); gs_read(4); }\n"
                  "struct T { [[nodiscard]] int read(const char* what); };\n"
                  "const char* r = R\"(write(1))\"; char q = '\\''; int n = 1'000; /* send(x) */\n",
                  &out),
              0)
        << out;
}

}  // namespace

// `./build.sh fuzz` picks its targets by name from the build's list of
// targets: every libFuzzer target the tree declares must be among them.
TEST(fuzz_build, lists_every_fuzz_target_the_tree_declares) {
    const std::string root = ZEL_SOURCE_DIR;
    std::string expression;
    {
        std::ifstream in(root + "/build.sh");
        for (std::string line; std::getline(in, line);)
            if (const size_t at = line.find("sed -n '"); at != std::string::npos && line.find("_fuzz") != std::string::npos) {
                const size_t from = at + 8;
                expression = line.substr(from, line.find('\'', from) - from);
            }
    }
    ASSERT_FALSE(expression.empty()) << "build.sh names no fuzz target pattern";
    // zel_fuzzer(NAME ...) in each CMakeLists.txt; a name made in a loop over
    // the folder's fuzz/*_fuzz.cpp stands for each of them.
    std::string declared;
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string path = e.path().generic_string();
        if (e.path().filename() != "CMakeLists.txt" || path.find("/build") != std::string::npos) continue;
        const std::string text = zeltest::read_file(path);
        for (size_t at = text.find("zel_fuzzer("); at != std::string::npos; at = text.find("zel_fuzzer(", at + 1)) {
            const size_t from = text.find('(', at) + 1;
            const std::string name = text.substr(from, text.find_first_of(" \n)", from) - from);
            if (name == "name") continue;   // the function's own definition
            std::vector<std::string> names;
            if (const size_t var = name.find("${fuzz_name}"); var != std::string::npos) {
                for (const auto& f : fs::directory_iterator(e.path().parent_path() / "fuzz"))
                    if (f.path().extension() == ".cpp" && f.path().stem().string().ends_with("_fuzz"))
                        names.push_back(name.substr(0, var) + f.path().stem().string());
            } else {
                names.push_back(name);
            }
            for (const std::string& n : names) declared += n + ": phony\n", ++count;
        }
    }
    ASSERT_GE(count, 10u) << declared;
    zeltest::temp_dir work;
    std::ofstream(work.dir() + "/help") << "All primary targets available:\n" << declared << "zelco: phony\n";
    std::string picked;
    zeltest::run_program({"/bin/sed", "-n", expression, work.dir() + "/help"}, &picked);
    std::string expected;
    std::istringstream lines(declared);
    for (std::string line; std::getline(lines, line);) expected += line.substr(0, line.find(':')) + "\n";
    EXPECT_EQ(picked, expected);
}
