// zelsenv: its arguments, and the value it leaves in the registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/node_fixture.h"
#include "tests/support/registry_fixture.h"

namespace {

const std::string ENVIRONMENT = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct run_result {
    int code;
    std::string out;
};

run_result zelsenv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{zeltest::bin_path("zelsenv")};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r;
    const int status = zeltest::run_program(argv, &r.out);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class zelsenv_test : public ::testing::Test {
protected:
    zeltest::temp_registry reg;
    void SetUp() override {
        ASSERT_EQ(zeltest::reg_put(ENVIRONMENT, "Path", REG_EXPAND_SZ, zeltest::sz("%SystemRoot%")), ERROR_SUCCESS);
    }
};

TEST_F(zelsenv_test, argument_table) {
    const std::string usage = "Usage: zelsenv <env variable> <value>\n";
    const std::string long_text(260, 'x');
    struct row {
        std::vector<std::string> args;
        int code;
        const char* out;       // the whole output, or nullptr to skip
        const char* name;      // the value it must have set, or nullptr for none
        std::vector<uint8_t> data;
    };
    const row rows[] = {
        {{}, 255, usage.c_str(), nullptr, {}},
        {{"OSTMBASE"}, 255, usage.c_str(), nullptr, {}},
        {{"OSTMBASE", "C:\\ostm", "extra"}, 255, usage.c_str(), nullptr, {}},
        {{"OSTMBASE", "C:\\ostm"}, 0, "", "OSTMBASE", zeltest::sz("C:\\ostm")},
        {{"EMPTY", ""}, 0, "", "EMPTY", {0}},
        {{"path", "C:\\bin"}, 0, "", "PATH", zeltest::sz("C:\\bin")},  // replaces the expandable text
        {{"EXACT", std::string(259, 'v')}, 0, "", "EXACT", zeltest::sz(std::string(259, 'v'))},
        {{"TOOLONG", long_text}, 255, nullptr, nullptr, {}},
        {{long_text, "v"}, 255, nullptr, nullptr, {}},
    };
    for (const row& r : rows) {
        const std::string what = r.args.empty() ? "(none)" : r.args[0];
        const auto result = zelsenv(r.args);
        EXPECT_EQ(result.code, r.code) << what;
        if (r.out) {
            EXPECT_EQ(result.out, r.out) << what;
        }
        if (!r.name) continue;
        const auto v = zeltest::reg_get(ENVIRONMENT, r.name);
        EXPECT_EQ(v.type, REG_SZ) << what;
        EXPECT_EQ(v.data, r.data) << what;
    }
    EXPECT_EQ(zeltest::reg_get(ENVIRONMENT, "TOOLONG").rc, ERROR_FILE_NOT_FOUND);
}

// Where nothing can be written, zelsenv says so and fails, rather than
// reporting success for a variable it never set.
TEST_F(zelsenv_test, a_failure_to_open_or_set_is_reported_with_a_non_zero_code) {
    reg.set_read_only(true);
    auto r = zelsenv({"OSTMBASE", "C:\\ostm"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("unable to open the registry key"), std::string::npos) << r.out;
    reg.set_read_only(false);

    setenv("ZEL_REGISTRY_FAIL_SET", "OSTMBASE", 1);
    r = zelsenv({"OSTMBASE", "C:\\ostm"});
    unsetenv("ZEL_REGISTRY_FAIL_SET");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("unable to set the value OSTMBASE"), std::string::npos) << r.out;
    EXPECT_EQ(zeltest::reg_get(ENVIRONMENT, "OSTMBASE").rc, ERROR_FILE_NOT_FOUND);
}

// A new store is the registry of a fresh system: it has the keys the system
// provides, so the first run on it sets its variable.
TEST_F(zelsenv_test, the_first_run_on_a_new_store_sets_the_variable) {
    zeltest::temp_registry fresh;
    const auto r = zelsenv({"ZELPATH", "C:\\Ostrel"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    const auto v = zeltest::reg_get(ENVIRONMENT, "ZELPATH");
    EXPECT_EQ(v.type, REG_SZ);
    EXPECT_EQ(v.data, zeltest::sz("C:\\Ostrel"));
    // The keys that came with the new store were written with it.
    EXPECT_TRUE(zeltest::reg_key_exists("SYSTEM\\CurrentControlSet\\Services"));
    EXPECT_EQ(zeltest::reg_get("SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType").data,
              zeltest::sz("WinNT"));
    struct stat st {};
    EXPECT_EQ(stat(fresh.store().c_str(), &st), 0);
}

}  // namespace
