// A fresh node folder in a temporary directory, named by OSTMBASE for the
// life of the fixture and removed afterwards.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zeltest {

class temp_node {
public:
    temp_node() : temp_node("/tmp") {}
    // In `parent`: a test that kills processes many rounds over, and proves
    // nothing about a machine's crash, may put its nodes in memory.
    explicit temp_node(const std::string& parent);
    ~temp_node();
    temp_node(const temp_node&) = delete;
    temp_node& operator=(const temp_node&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }

private:
    std::string dir_;
    std::string old_base_;
    bool had_base_ = false;
};

// A fresh folder in /tmp for the life of the object, removed with all it holds.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// Path of a program built by this tree.
std::string bin_path(const std::string& program);

// Copies a node folder: its folders, files and links (a socket is a running
// stand-in's, and goes with it).
void copy_node(const std::string& from, const std::string& to);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Whether some process waits for a lock on the file `path` (the kernel lists
// blocked lock requests with "->" in /proc/locks): a test that holds a node
// semaphore learns so that a program has come to it.
bool lock_waited_for(const std::string& path);

// Runs argv (argv[0] is the program path) with the given environment
// additions, waits at most timeout_ms, and returns the wait status; the
// child's stdout and stderr are captured into *output when given.
// exec_path, when given, is the file run in place of argv[0]; env holds
// variables set in the child only.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                int timeout_ms = 30000, const std::string& exec_path = "",
                const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace zeltest
