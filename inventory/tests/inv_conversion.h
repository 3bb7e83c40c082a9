// A conversion run in a temporary folder: the keyword text is written to a
// file, read_file converts it, and the result, the error file's text and the
// inventory file's bytes are kept.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "inventory/inv_files.h"
#include "inventory/inv_reader.h"

namespace invtest {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct conversion {
    int rc = 0;
    std::string errors;
    std::string report;
};

struct conversion_test : ::testing::Test {
    std::string dir;

    conversion_test() {
        char tmpl[] = "/tmp/zelinv.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
    }
    ~conversion_test() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // read_file from `input` to `output` with the error file (and the trace
    // file when asked) open around it.
    conversion run(const std::string& input, const std::string& output, bool trace = false) {
        conversion c;
        EXPECT_TRUE(inv_open_error_file(path("zelhwsw.err").c_str()));
        if (trace) {
            EXPECT_TRUE(inv_open_trace_file(path("zelhwsw.trc").c_str()));
        }
        c.rc = read_file(input.c_str(), output.c_str());
        inv_close_files();
        c.errors = slurp(path("zelhwsw.err"));
        if (std::filesystem::is_regular_file(output)) c.report = slurp(output);
        return c;
    }
    conversion convert(const std::string& keywords, bool trace = false) {
        std::ofstream(path("nfoutvq5"), std::ios::binary) << keywords;
        return run(path("nfoutvq5"), path("ZELHWINV"), trace);
    }
};

}  // namespace invtest
