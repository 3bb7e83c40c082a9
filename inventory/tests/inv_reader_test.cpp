// The keyword-file reader run on real files: results, error texts and line
// numbers, and what reaches the inventory file.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "inventory/tests/inv_conversion.h"

namespace {

using invtest::conversion_test;

// The inventory file's section for one mouse record.
std::string mouse(const std::string& type, const std::string& buttons) {
    // Both lines are expected for any mouse record. A field the input never gave has an empty text
    // here, while one given as NULL is passed in as "N/A" for the type and "NULL" for the buttons.
    return "\r\n#*********** Mouse Information **********\r\nMouse.type/: " + type + "\r\nMouse.buttons/: " + buttons +
           "\r\n";
}

// Every case goes through the whole path, from keyword text in a file to the bytes of the
// inventory. The expected reports therefore also depend on the writers: quotes are gone and lines
// end in CR LF.
TEST_F(conversion_test, keyword_lines_give_their_result_error_text_and_line_number) {
    // Long enough to show that neither the reader nor put_line cuts a line at 255 characters.
    const std::string long_value(300, 'x');
    struct {
        // Printed when a check fails, since the loop itself does not tell which case was running.
        const char* what;
        std::string keywords;
        int rc;
        std::string errors;
        // Compared as a whole, so a section too many fails the case as much as a missing one. An
        // empty text means the inventory file ends up empty.
        std::string report;
    } cases[] = {
        {"an empty line fails at its number", "Table=MOUSE[1]\nMOUSE_TYPE=a\n\nMOUSE_BUTTONS=2\n", -1,
         "Invalid Input file - no '=' delimiter found at line 3\n", ""},
        {"a line of blanks fails", "Table=MOUSE[1]\n  \t \nMOUSE_BUTTONS=2\n", -1,
         "Invalid Input file - no '=' delimiter found at line 2\n", ""},
        {"an empty CR LF line fails", "Table=MOUSE[1]\r\n\r\n", -1,
         "Invalid Input file - no '=' delimiter found at line 2\n", ""},
        {"a Table line without [ fails", "MOUSE_TYPE=a\nTable=MOUSE\n", -1,
         "Invalid Input file - no table '[' delimiter found at line 2\n", ""},
        {"blanks and tabs after = are skipped", "Table=  \tMOUSE[1]\nMOUSE_TYPE=a\nMOUSE_BUTTONS=2\n", 0, "",
         mouse("a", "2")},
        {"a blank before [ is part of the name", "Table=MOUSE [1]\n", -1,
         "Unknown table Table=MOUSE [1] specified at line 1.\n", ""},
        {"an unknown table is named by its whole line", "Table=MOUSE[1]\nMOUSE_TYPE=a\n  Table=CPU[2]\r\n", -1,
         "Unknown table   Table=CPU[2] specified at line 3.\n", ""},
        {"an empty table name is unknown", "Table=[1]\n", -1, "Unknown table Table=[1] specified at line 1.\n", ""},
        {"tables without fields are read and ignored",
         "Table=MEMORY[1]\nMOUSE_TYPE=x\nTable=SYSTEM_USER[1]\nUSER=me\nTable=SYSLEVEL[1]\n", 0, "", ""},
        {"a field line before any table is ignored", "MOUSE_TYPE=x\nTable=MOUSE[1]\nMOUSE_BUTTONS=3\n", 0, "",
         mouse("", "3")},
        {"a key Table with a blank opens nothing", "Table =MOUSE[1]\nMOUSE_TYPE=a\n", 0, "", ""},
        {"CR LF line ends are removed", "Table=MOUSE[1]\r\nMOUSE_TYPE=\"PS/2\"\r\nMOUSE_BUTTONS=2\r\n", 0, "",
         mouse("PS/2", "2")},
        {"a last line without line end counts", "Table=MOUSE[1]\nMOUSE_BUTTONS=2", 0, "", mouse("", "2")},
        {"a repeated field keeps the second value", "Table=MOUSE[1]\nMOUSE_TYPE=a\nMOUSE_TYPE=b\n", 0, "",
         mouse("b", "")},
        {"NULL is no value", "Table=MOUSE[1]\nMOUSE_TYPE=NULL\nMOUSE_BUTTONS=NULL\n", 0, "", mouse("N/A", "NULL")},
        {"a blank before = makes an unknown field", "Table=MOUSE[1]\nMOUSE_TYPE =a\n", 0, "", mouse("", "")},
        {"unknown and ignored fields are skipped", "Table=MOUSE[1]\nCOLOR=red\nSYSTEM_ID=1\nMOUSE_BUTTONS=2\n", 0,
         "", mouse("", "2")},
        {"a value keeps its trailing blanks and further =", "Table=MOUSE[1]\nMOUSE_TYPE=  \"a=b\"  \n", 0, "",
         mouse("a=b  ", "")},
        {"an indented Table line ends one occurrence and opens the next",
         "Table=MOUSE[1]\nMOUSE_TYPE=a\n \tTable=MOUSE[2]\nMOUSE_TYPE=b\n", 0, "", mouse("a", "") + mouse("b", "")},
        {"a line longer than any buffer is one line", "Table=MOUSE[1]\nMOUSE_TYPE=" + long_value + "\n", 0, "",
         mouse(long_value, "")},
        {"a number wider than its field is kept whole",
         "Table=FIXED_DISK[1]\nPHYSICAL_DRIVE=0\nDISK_CAPACITY=123456789012345\n", 0, "",
         "\r\n#*********** Hard Disk Information **********\r\nFixedDisks: 1\r\nFixedDisk.capacityMb/0: 1.23457e+14\r\n"},
        {"an empty file writes an empty inventory", "", 0, "", ""},
    };
    for (const auto& c : cases) {
        // Old content is put back before each case. The failing cases expect an empty report,
        // which shows that a bad line leaves an emptied file behind and not the previous
        // inventory.
        std::ofstream(path("ZELHWINV")) << "old inventory";
        invtest::conversion got = convert(c.keywords);
        // EXPECT lets the run go on after a mismatch, so one pass reports the result, the error
        // text and the file of all cases.
        EXPECT_EQ(got.rc, c.rc) << c.what;
        EXPECT_EQ(got.errors, c.errors) << c.what;
        EXPECT_EQ(got.report, c.report) << c.what;
    }
}

TEST_F(conversion_test, files_that_cannot_be_opened_read_or_written_fail_the_run) {
    // This input converts without error, so the cases that use it can fail only because of their
    // output.
    std::ofstream(path("nfoutvq5")) << "Table=MOUSE[1]\nMOUSE_TYPE=a\n";
    // Written once, not per case, so the order of the cases matters. The missing input must come
    // first and leave this text alone; the folder case later empties the file, because the output
    // is opened before the read fails.
    std::ofstream(path("ZELHWINV")) << "old inventory";
    std::filesystem::create_directory(path("folder"));
    struct {
        std::string input;
        std::string output;
        std::string errors;
        // Filled only when the output is a regular file. For the path in a folder that does not
        // exist and for the device it stays empty, whatever happened there.
        std::string report;   // what the output holds afterwards
    } cases[] = {
        {path("missing"), path("ZELHWINV"),
         "Error opening input file " + path("missing") + ": " + path("missing") +
             ": cannot be read: No such file or directory.\n",
         "old inventory"},
        {path("nfoutvq5"), path("nofolder/ZELHWINV"),
         "Error opening output file " + path("nofolder/ZELHWINV") + ": No such file or directory: " +
             path("nofolder/ZELHWINV") + ".\n",
         ""},
        {path("folder"), path("ZELHWINV"),
         "Error reading input file " + path("folder") + ": " + path("folder") + ": is a folder, not a file.\n", ""},
        // A device is no inventory file: refused before anything is written.
        {path("nfoutvq5"), "/dev/full", "Error opening output file /dev/full: is a device, not a regular file: /dev/full.\n",
         ""},
    };
    for (const auto& c : cases) {
        // Uses run and not convert, because convert would write its own keyword file and choose
        // both paths itself.
        invtest::conversion got = run(c.input, c.output);
        EXPECT_EQ(got.rc, -1) << c.input << " " << c.output;
        EXPECT_EQ(got.errors, c.errors);
        EXPECT_EQ(got.report, c.report) << c.input << " " << c.output;
    }
}

TEST_F(conversion_test, traces_go_to_the_trace_file_only_when_it_is_open) {
    // Each line sets off a different trace: COLOR is a field the table does not know, SYSTEM_ID is
    // known but has no function, and MOUSE_TYPE is stored and later written.
    const std::string keywords = "Table=MOUSE[1]\nCOLOR=red\nSYSTEM_ID=1\nMOUSE_TYPE=a\n";
    // The run without a trace has to come first. Both runs share one folder, so a trace file left
    // by the other run would make the check for its absence fail.
    convert(keywords);
    EXPECT_FALSE(std::filesystem::exists(path("zelhwsw.trc")));
    convert(keywords, true);
    std::string trace = invtest::slurp(path("zelhwsw.trc"));
    // Each text is searched for by itself in the whole trace, so neither their order nor other
    // lines between them matter. The last one comes from inv_keyword, which shows that the writers
    // trace to the same file as the reader.
    for (const char* line : {"Processing Input File ", "Table MOUSE required; looking for .....\n",
                             "Field table found for MOUSE main table; getting .....\n",
                             "Unknown subfield COLOR specified at line 2.\n",
                             "No function found for SYSTEM_ID subfield; getting next .....\n", "Value a .....\n",
                             "Returning keyword Mouse.type/\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

}  // namespace
