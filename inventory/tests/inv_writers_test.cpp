// The inventory file writers: a keyword file that reaches every table and
// writer condition against an inventory file written by hand, and the
// number format.
#include <string>

#include <gtest/gtest.h>

#include "inventory/inv_writers.h"
#include "inventory/tests/inv_conversion.h"

namespace {

using invtest::conversion_test;

// The whole output text is compared with the hand-written file, so a changed blank or line end
// fails too. zelinv_test.cpp holds the complete program to the same expected file, so an edit to
// it affects both tests.
TEST_F(conversion_test, every_table_and_condition_gives_the_inventory_file_byte_for_byte) {
    invtest::conversion got = run(INV_FIXTURES "/all_tables.kw", path("ZELHWINV"));
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.errors, "");
    EXPECT_EQ(got.report, invtest::slurp(INV_FIXTURES "/all_tables.ZELHWINV"));
}

// Reading stops at the first character that cannot continue a decimal number, and with no digits
// read the result is 0: "0x10" stops at the x and gives 0, and "1e+" drops its unfinished exponent
// and gives 1. Six digits also decide the notation: 999999 stays plain, while 999999.5 rounds up
// to 1e+06.
TEST(inv_number_text, reads_the_number_at_the_start_and_prints_six_significant_digits) {
    struct {
        const char* field;
        const char* text;
    } cases[] = {
        {"65536", "65536"},       {"123.4567", "123.457"},   {"64.0", "64"},
        {"\"64\"", "0"},          {"", "0"},                 {"abc", "0"},
        {"  12", "12"},           {"\t-3.5", "-3.5"},        {"+7", "7"},
        {"12abc", "12"},          {".5", "0.5"},             {"5.", "5"},
        {"-.", "0"},              {"1e", "1"},               {"1e+", "1"},
        {"1E3", "1000"},          {"2.5e-3x", "0.0025"},     {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},     {"0.000012345", "1.2345e-05"},
        {"100000", "100000"},     {"999999", "999999"},      {"999999.5", "1e+06"},
        {"1000000", "1e+06"},     {"1234567", "1.23457e+06"}, {"12345678901234567890", "1.23457e+19"},
        {"1e100", "1e+100"},      {"0x10", "0"},             {"inf", "0"},
        {"nan", "0"},             {"-0", "-0"},              {"7 MB", "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(inv_number_text(c.field), c.text) << c.field;
}

// Codes 14 and 123 share one keyword. An unknown code, such as 0 or 152, must give an empty string
// and not null, which EXPECT_STREQ tells apart.
TEST(inv_keyword, finds_the_first_row_of_a_code_and_nothing_for_others) {
    EXPECT_STREQ(inv_keyword(14), "DisketteDrives");
    EXPECT_STREQ(inv_keyword(123), "DisketteDrives");
    EXPECT_STREQ(inv_keyword(90), "PWS.planar/");
    EXPECT_STREQ(inv_keyword(151), "OtherDevices");
    EXPECT_STREQ(inv_keyword(0), "");
    EXPECT_STREQ(inv_keyword(152), "");
}

}  // namespace
