// Every ZEL_* variable of the tree is listed in docs/reliability.md as a
// setting, a test hook or a variable of the tests, and the programs read
// each test hook only through ZEL_TEST_HOOK, so that a release build leaves
// it out: a hook read with a plain getenv would live on in shipped programs.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

bool test_code(const std::string& rel) {
    return rel.rfind("tests/", 0) == 0 || rel.rfind("bench/", 0) == 0 || rel.find("/tests/") != std::string::npos ||
           rel.find("/fuzz/") != std::string::npos;
}

// The names of a variable in `text` matched by `pattern`'s first group.
std::set<std::string> names(const std::string& text, const std::regex& pattern) {
    std::set<std::string> out;
    for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) out.insert((*m)[1]);
    return out;
}

struct listed {
    std::set<std::string> settings, hooks, of_tests;
    bool holds(const std::string& name) const {
        if (settings.count(name) || hooks.count(name)) return true;
        // "ZEL_BENCH_*" is listed as the prefix ZEL_BENCH_.
        for (const std::string& n : of_tests)
            if (n == name || (n.back() == '_' && name.rfind(n, 0) == 0)) return true;
        return false;
    }
};

// The three lists of the section "Settings and test hooks": the settings'
// and the hooks' bullets, and the paragraph of the tests' own variables.
listed read_lists(const std::string& doc) {
    const std::regex name("`(ZEL_[A-Z0-9_]+)");
    const auto at = [&](const char* heading) {
        const size_t p = doc.find(heading);
        EXPECT_NE(p, std::string::npos) << "docs/reliability.md lacks \"" << heading << "\"";
        return p == std::string::npos ? doc.size() : p;
    };
    const size_t settings = at("Settings, read by every build"), hooks = at("Test hooks, compiled only"),
                 tests = at("Read by the tests and tools themselves");
    const auto bullets = [&](size_t from, size_t to) {
        std::set<std::string> out;
        std::istringstream lines(doc.substr(from, to - from));
        std::string line, item;
        while (std::getline(lines, line)) {
            if (line.rfind("- ", 0) == 0) item = line;
            else if (!item.empty() && line.rfind("  ", 0) == 0) item += line;
            else item.clear();
            if (!item.empty()) out.merge(names(item.substr(0, item.find(':')), name));
        }
        return out;
    };
    listed l;
    l.settings = bullets(settings, hooks);
    l.hooks = bullets(hooks, tests);
    l.of_tests = names(doc.substr(tests, doc.find("\n\n", tests) - tests), name);
    return l;
}

TEST(zel_variables, each_is_listed_and_each_hook_leaves_a_release_build) {
    const fs::path root = ZEL_SOURCE_DIR;
    const listed doc = read_lists(zeltest::read_file(root / "docs/reliability.md"));
    ASSERT_FALSE(doc.settings.empty() || doc.hooks.empty() || doc.of_tests.empty());
    for (const std::string& n : doc.settings) EXPECT_FALSE(doc.hooks.count(n)) << n << " is a setting and a hook";

    const std::regex hook_read("ZEL_TEST_HOOK\\(\"(ZEL_[A-Z0-9_]+)\"\\)");
    const std::regex literal("\"(ZEL_[A-Z0-9_]+)\"");
    std::map<std::string, std::string> hooks_read, settings_read;   // name -> a file that reads it
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory() && (rel.rfind("build", 0) == 0 || rel[0] == '.')) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        ++files;
        std::string text = zeltest::read_file(it->path());
        if (test_code(rel)) {
            for (const std::string& n : names(text, literal))
                EXPECT_TRUE(doc.holds(n)) << rel << " reads " << n << ", which docs/reliability.md does not list";
            continue;
        }
        for (const std::string& n : names(text, hook_read)) hooks_read.emplace(n, rel);
        text = std::regex_replace(text, hook_read, "");
        for (const std::string& n : names(text, literal)) settings_read.emplace(n, rel);
    }
    ASSERT_GT(files, 100u) << "the tree was not found at " << root;

    for (const auto& [n, file] : hooks_read)
        EXPECT_TRUE(doc.hooks.count(n)) << file << " reads the hook " << n << ", not listed as a test hook";
    for (const auto& [n, file] : settings_read)
        EXPECT_TRUE(doc.settings.count(n))
            << file << " reads " << n << " in every build: a setting to list, or a test hook to read through "
            << "ZEL_TEST_HOOK (include/zel_test_hooks.h)";
    for (const std::string& n : doc.hooks) EXPECT_TRUE(hooks_read.count(n)) << n << " is listed, no program reads it";
    for (const std::string& n : doc.settings)
        EXPECT_TRUE(settings_read.count(n)) << n << " is listed, no program reads it";
}

}  // namespace
