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

}  // namespace zeltest
