// osvercheck: the classification table, and the program's file, line and
// exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "setup/osvercheck/osver_classify.h"
#include "tests/support/node_fixture.h"
#include "tests/support/registry_fixture.h"

namespace {

constexpr auto NONE = osver_query::none;
constexpr auto PLAIN = osver_query::plain;
constexpr auto EXT = osver_query::extended;
constexpr DWORD NT = VER_PLATFORM_WIN32_NT;
constexpr DWORD W9X = VER_PLATFORM_WIN32_WINDOWS;

struct classify_case {
    osver_query query;
    DWORD platform, major, minor;
    BYTE product_type;
    WORD suite;
    const char* registry;  // ProductType text, nullptr when unreadable
    int32_t code;
    const char* name;
};

const classify_case CASES[] = {
    // plain answer: the registry's product type
    {PLAIN, NT, 4, 0, 0, 0, "WinNT", 11, "WINDOWS_NT"},
    {PLAIN, NT, 4, 0, 0, 0, "winnt", 11, "WINDOWS_NT"},
    {PLAIN, NT, 4, 0, 0, 0, "LanmanNT", 10, "WINDOWS_NT"},
    {PLAIN, NT, 3, 51, 0, 0, "ServerNT", 7, "WINDOWS_NT"},
    {PLAIN, NT, 4, 0, 0, 0, nullptr, 10, "WINDOWS_NT"},
    {PLAIN, NT, 4, 0, 3, 0x2, "WINNT", 11, "WINDOWS_NT"},  // no extended fields with the plain answer
    {PLAIN, NT, 6, 0, 0, 0, "ServerNT", 2, nullptr},
    // extended answer: product type, then the suite mask as a whole value
    {EXT, NT, 5, 0, 3, 0x2, nullptr, 23, "WIN2K_ADV"},
    {EXT, NT, 5, 0, 3, 0x10, nullptr, 24, "WIN2K"},
    {EXT, NT, 5, 0, 3, 0x12, nullptr, 22, "WIN2K"},
    {EXT, NT, 5, 1, 1, 0x100, nullptr, 21, "WIN2K"},
    {EXT, NT, 5, 0, 2, 0, nullptr, 20, "WIN2K"},
    {EXT, NT, 5, 0, 1, 0x1, nullptr, 25, "WIN2K"},
    {EXT, NT, 5, 0, 3, 0x4, nullptr, 25, "WIN2K"},
    {EXT, NT, 5, 0, 3, 0x20, nullptr, 27, "WIN2K"},
    {EXT, NT, 5, 0, 3, 0x80, nullptr, 24, "WIN2K"},
    {EXT, NT, 5, 0, 1, 0x112, nullptr, 22, "WIN2K_ADV"},
    {EXT, NT, 4, 0, 1, 0, "SERVERNT", 11, "WINDOWS_NT"},  // the registry is not read with the extended answer
    {EXT, NT, 4, 0, 3, 0x2, nullptr, 13, "WIN2K_ADV"},   // the suite renames whatever the version
    {EXT, NT, 3, 51, 1, 0, nullptr, 5, "WINDOWS_NT"},    // workstation changes only bases 10 and 20
    {EXT, NT, 6, 0, 3, 0, nullptr, 2, nullptr},
    {EXT, NT, 5, 51, 3, 0, nullptr, 22, "WIN2K"},
    // other families
    {EXT, W9X, 4, 0, 0, 0, nullptr, 30, "WIN95"},
    {PLAIN, W9X, 3, 95, 0, 0, nullptr, 30, "WIN95"},
    {PLAIN, W9X, 4, 10, 0, 0, nullptr, 31, "WIN98"},
    {PLAIN, W9X, 4, 90, 0, 0, nullptr, 32, "WIN98"},
    {PLAIN, VER_PLATFORM_WIN32s, 3, 11, 0, 0, nullptr, 40, nullptr},
    {PLAIN, 3, 5, 0, 0, 0, nullptr, 0, nullptr},
    {NONE, NT, 5, 0, 3, 0x2, nullptr, -1, nullptr},
};

TEST(osvercheck, classification_table) {
    for (const classify_case& c : CASES) {
        osver_facts f;
        f.query = c.query;
        f.platform = c.platform;
        f.major = c.major;
        f.minor = c.minor;
        f.product_type = c.product_type;
        f.suite_mask = c.suite;
        if (c.registry) f.registry_product_type = c.registry;
        const osver_result r = osver_classify(f);
        const std::string where = std::to_string(c.major) + "." + std::to_string(c.minor) + " type " +
                                  std::to_string(c.product_type) + " suite " + std::to_string(c.suite);
        EXPECT_EQ(r.code, c.code) << where;
        EXPECT_EQ(std::string(r.name ? r.name : "(none)"), std::string(c.name ? c.name : "(none)")) << where;
    }
}

struct program_result {
    int code;           // exit status
    std::string out;    // standard output
    std::string file;   // RETOSVER, or "(missing)"
};

class osvercheck_run : public ::testing::Test {
protected:
    zeltest::temp_registry reg;

    void facts(const std::string& text) {
        const std::string path = reg.dir() + "/version";
        std::ofstream(path) << text;
        setenv("ZEL_OSVERSION", path.c_str(), 1);
    }
    ~osvercheck_run() override { unsetenv("ZEL_OSVERSION"); }

    program_result run() {
        const std::string dir = reg.dir() + "/cwd";
        mkdir(dir.c_str(), 0755);
        program_result r;
        const int status = zeltest::run_program(
            {"/bin/sh", "-c", "cd '" + dir + "' && exec '" + zeltest::bin_path("osvercheck") + "'"}, &r.out);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        struct stat st {};
        r.file = stat((dir + "/RETOSVER").c_str(), &st) == 0 ? zeltest::read_file(dir + "/RETOSVER") : "(missing)";
        return r;
    }
};

TEST_F(osvercheck_run, writes_the_name_with_cr_cr_lf_prints_and_exits_with_the_code) {
    facts("platform WIN32_NT\nmajor 5\nminor 0\nbuild 2195\nproducttype 3\nsuite 0x2\n");
    const auto r = run();
    EXPECT_EQ(r.file, "WIN2K_ADV\r\r\n");
    EXPECT_EQ(r.out, "Versione n: 23\n");
    EXPECT_EQ(r.code, 23);
}

TEST_F(osvercheck_run, without_any_version_the_file_stays_empty_and_the_code_is_minus_one) {
    unsetenv("ZEL_OSVERSION");
    const auto r = run();
    EXPECT_EQ(r.file, "");
    EXPECT_EQ(r.out, "Versione n: -1\n");
    EXPECT_EQ(r.code, 255);  // -1 in the 8 bits of a Linux exit status
}

TEST_F(osvercheck_run, a_version_without_a_name_gives_an_empty_line) {
    facts("platform WIN32s\nmajor 3\nminor 11\n");
    const auto r = run();
    EXPECT_EQ(r.file, "\r\r\n");
    EXPECT_EQ(r.code, 40);
}

TEST_F(osvercheck_run, when_retosver_cannot_be_made_the_code_is_still_printed_and_returned) {
    facts("platform WIN32_WINDOWS\nmajor 4\nminor 10\n");
    mkdir((reg.dir() + "/cwd").c_str(), 0755);
    mkdir((reg.dir() + "/cwd/RETOSVER").c_str(), 0755);  // a folder cannot be opened for writing
    const auto r = run();
    EXPECT_EQ(r.out, "Versione n: 31\nosvercheck: the version is not written: Is a directory: " + reg.dir() +
                         "/cwd/RETOSVER\n");
    EXPECT_EQ(r.code, 31);
}

// The plain answer reads ProductType from the registry; the text is taken
// within the size the registry returns, whatever its end looks like.
TEST_F(osvercheck_run, the_plain_answer_uses_the_registrys_product_type) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
    struct row {
        std::vector<uint8_t> data;
        int code;
    };
    const row rows[] = {
        {zeltest::sz("WinNT"), 11},
        {zeltest::bytes_of("ServerNT"), 12},                    // stored without its zero
        {zeltest::bytes_of("WinNT" + std::string(75, ' ')), 10},  // fills the 80-byte buffer, no zero
        {zeltest::sz("WinNT" + std::string(80, ' ')), 10},        // longer than the buffer
        {zeltest::sz("WinNTX"), 10},
    };
    facts("platform WIN32_NT\nmajor 4\nminor 0\nextended no\nproducttype 3\nsuite 2\n");
    // A new store holds the product type that the version facts name.
    EXPECT_EQ(run().code, 12);
    for (const row& r : rows) {
        ASSERT_EQ(zeltest::reg_put(key, "ProductType", REG_SZ, r.data), ERROR_SUCCESS);
        const auto result = run();
        EXPECT_EQ(result.code, r.code) << std::string(r.data.begin(), r.data.end());
        EXPECT_EQ(result.file, "WINDOWS_NT\r\r\n");
    }
}

}  // namespace
