// A fresh node folder in a temporary directory, named by OSTMBASE for the
// life of the fixture and removed afterwards.
#pragma once

#include <cstdint>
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

// Bytes that look different at every position, so that a lost, repeated or
// moved piece shows.
std::string pattern_bytes(size_t n, uint32_t seed);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Whether some process came to wait for the node semaphore whose file is
// `path` while the test holds it: the C library's mutex in the file marks
// its lock word (its first word) as waited for before the waiter sleeps. A
// test that holds a node semaphore learns so that a program has come to it.
bool lock_waited_for(const std::string& path);

// Runs argv (argv[0] is the program path) with the given environment
// additions, waits at most timeout_ms, and returns the wait status; the
// child's stdout and stderr are captured into *output when given.
// exec_path, when given, is the file run in place of argv[0]; env holds
// variables set in the child only.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                int timeout_ms = 30000, const std::string& exec_path = "",
                const std::vector<std::pair<std::string, std::string>>& env = {});

// The node's records database as a test sees it, through a connection of
// its own (zel_records.h gives the tables). Each call stops the test on a
// failure of the database.
// The number of secure queues the node's database holds (0 without one).
size_t queue_count(const std::string& node);
// The names of the node's secure queues.
std::vector<std::string> queue_names(const std::string& node);
// The ids of a secure queue's elements, ascending.
std::vector<uint16_t> queue_ids(const std::string& node, const std::string& queue);
// An element's bytes, empty when there is none.
std::vector<uint8_t> queue_element(const std::string& node, const std::string& queue, uint16_t id);
// Writes an element's bytes as they are (a key of zeros for a new one).
void put_queue_element(const std::string& node, const std::string& queue, uint16_t id,
                       const std::vector<uint8_t>& bytes);
// Fills every free id of the queue with copies of the given bytes.
void fill_queue(const std::string& node, const std::string& queue, const std::vector<uint8_t>& bytes);
// Removes a secure queue from the node, or puts one back (empty) under its name.
void drop_queue(const std::string& node, const std::string& queue);
// Gives a secure queue another name, its elements with it.
void rename_queue(const std::string& node, const std::string& from, const std::string& to);
void make_queue(const std::string& node, const std::string& queue);
// The file server's records: numbers, a record's bytes, rewriting one.
std::vector<uint32_t> object_numbers(const std::string& node);
std::vector<uint8_t> object_record_bytes(const std::string& node, uint32_t number);
// -1: no record of the number; 0: a lasting one; 1: a provisional one.
int object_record_kind(const std::string& node, uint32_t number);
void put_object_record_bytes(const std::string& node, uint32_t number, const std::vector<uint8_t>& bytes);
// The file server's counter of object numbers (0: none), and setting it.
int64_t object_counter(const std::string& node);
void set_object_counter(const std::string& node, int64_t next);
// Runs any SQL on the node's database (tests that damage what it holds).
void records_sql(const std::string& node, const std::string& sql);
// The first column of a query's first row as an integer (0 for no row or
// a query that fails).
int64_t records_value(const std::string& node, const std::string& sql);

}  // namespace zeltest
