// Running the administration program from the tests.
#pragma once

#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/node_fixture.h"

namespace zeltest {

struct zelnode_result {
    int code;          // exit status, -1 when the program did not exit
    std::string out;   // stdout and stderr together
};

inline zelnode_result zelnode(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin_path("zelnode")};
    argv.insert(argv.end(), args.begin(), args.end());
    zelnode_result r;
    const int status = run_program(argv, &r.out);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The same, with standard output and standard error kept apart: the
// program's standard error goes to a file beside the node.
struct zelnode_streams {
    int code;
    std::string out, err;
};

inline zelnode_streams zelnode_apart(const temp_node& node, const std::vector<std::string>& args) {
    const std::string err_file = node.path("zelnode.stderr");
    // A temporary folder's path needs no quoting beyond single quotes.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + err_file + "'", bin_path("zelnode")};
    argv.insert(argv.end(), args.begin(), args.end());
    zelnode_streams r;
    const int status = run_program(argv, &r.out);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(err_file);
    return r;
}

}  // namespace zeltest
