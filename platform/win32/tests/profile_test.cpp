// The private-profile reader against real INI files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "win_profile.h"

namespace {

// Checks the private-profile calls against a real file on disk. The fixture makes an empty
// temporary file before a test and removes it afterwards; write() replaces its whole content, and
// the tests hand its path to the calls as the file name. Two tables of lookups run over one shared
// text, so the value a row expects depends on the order of sections and keys in that text. The
// other tests cover a file that does not exist and one with bare LF line ends.
class profile_file : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelini.XXXXXX";
        // mkstemp writes the chosen name over the X's, so tmpl has to be a writable array, and
        // path_ is copied from it only after the call.
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // Binary mode keeps the CR LF pairs as they are. The unnamed stream closes at the end of the
    // statement, so the text is in the file before the next lookup.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string path_;
};

// CR LF line ends, blanks around names and values, quotes, a comment, a
// repeated section and a repeated key, names in another case.
const char* const kIni =
    "; a comment = not a key\r\n"
    "[Common]\r\n"
    "  GroupName  =  My Group  \r\n"
    "groupname=second\r\n"
    "NumofItem=3\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Half=\"open\r\n"
    "Empty=\r\n"
    "Hex=0x1F\r\n"
    "Neg= -7 \r\n"
    "Junk=12ab\r\n"
    "Word=abc\r\n"
    "Big=4294967297\r\n"
    "[ item1 ]\r\n"
    "Program=\\notepad.exe \\readme.txt\r\n"
    "[Common]\r\n"
    "Late=only in the second Common\r\n";

TEST_F(profile_file, string_values_follow_the_windows_rules) {
    write(kIni);
    struct row {
        const char* section;
        const char* key;
        const char* def;
        uint32_t size;
        const char* want;
    };
    const row rows[] = {
        {"Common", "GroupName", "", 255, "My Group"},
        {"COMMON", "GROUPNAME", "", 255, "My Group"},           // case, first key wins
        {" Common ", " GroupName ", "", 255, "My Group"},       // blanks around the names
        {"Common", "Quoted", "", 255, "  spaced  "},            // quotes removed, inner blanks kept
        {"Common", "Single", "", 255, "x"},
        {"Common", "Half", "", 255, "\"open"},                  // no closing quote: kept
        {"Common", "Empty", "dflt", 255, ""},                   // present but empty: not the default
        {"Common", "Missing", "dflt  ", 255, "dflt"},           // default loses its trailing blanks
        {"Common", "Missing", nullptr, 255, ""},
        {"Nowhere", "GroupName", "d", 255, "d"},
        {"Common", "Late", "d", 255, "d"},                      // only the first [Common] counts
        {"Item1", "Program", "", 255, "\\notepad.exe \\readme.txt"},
        {"Common", "GroupName", "", 5, "My G"},                 // cut to size - 1
        {"Common", "GroupName", "", 1, ""},
    };
    for (const auto& r : rows) {
        char buf[300];
        // The filling shows that the call ends the text itself: without a zero written, the
        // comparison would run into the Z's.
        std::memset(buf, 'Z', sizeof buf);
        const uint32_t n = GetPrivateProfileStringA(r.section, r.key, r.def, buf, r.size, path_.c_str());
        EXPECT_STREQ(buf, r.want) << r.section << "/" << r.key;
        // The count leaves out the closing zero, also for a text that was cut: size 5 gives "My G"
        // and 4.
        EXPECT_EQ(n, std::strlen(r.want)) << r.section << "/" << r.key;
    }
}

TEST_F(profile_file, integer_values_follow_the_windows_rules) {
    write(kIni);
    struct row {
        const char* key;
        int def;
        int want;
    };
    // Digits count up to the first other character, so 12ab gives 12, and a text without digits
    // gives 0 instead of the default. Big is 2^32 + 1, of which the low 32 bits are 1.
    const row rows[] = {
        {"NumofItem", 1, 3}, {"Hex", 1, 31},  {"Neg", 1, -7},  {"Junk", 1, 12}, {"Word", 1, 0},
        {"Empty", 1, 1},     {"Missing", 5, 5}, {"Big", 0, 1},  // kept to 32 bits
    };
    for (const auto& r : rows)
        EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("Common", r.key, r.def, path_.c_str())), r.want) << r.key;
}

TEST_F(profile_file, missing_file_gives_defaults) {
    const std::string gone = path_ + ".gone";
    char buf[16];
    EXPECT_EQ(GetPrivateProfileStringA("Common", "GroupName", "dflt", buf, sizeof buf, gone.c_str()), 4u);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(GetPrivateProfileIntA("Common", "NumofItem", 1, gone.c_str()), 1u);
}

TEST_F(profile_file, lf_and_crlf_files_read_alike) {
    std::string lf = kIni;
    // Each pass removes the CR of the first pair left, so that pair is not found again and the
    // loop ends.
    for (std::size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
    write(lf);
    char buf[64];
    GetPrivateProfileStringA("Common", "GroupName", "", buf, sizeof buf, path_.c_str());
    EXPECT_STREQ(buf, "My Group");
    // The call returns an unsigned number, so -7 arrives as 4294967289.
    EXPECT_EQ(GetPrivateProfileIntA("Common", "Neg", 0, path_.c_str()), static_cast<uint32_t>(-7));
}

}  // namespace
