// Bounded reading of text inputs. Each format reads its lines within the
// limits it needs (characters in a line, lines in the input), so that a file
// that never ends a line (a device such as /dev/zero) or never ends at all is
// refused at the limit instead of being read until memory runs out. Every
// refusal is one message that names the file and, where it has one, the line:
//
//   PATH: cannot be read: <system error text>
//   PATH: is a folder, not a file
//   PATH:LINE: line is longer than N characters
//   PATH: more than N lines
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

struct line_limits {
    std::size_t max_length;   // characters of one line, its line end (LF or CR LF) not counted
    std::size_t max_lines;    // lines of the whole input
};

class line_reader {
public:
    // Reads the file at `path`. A file that cannot be opened, or a folder,
    // makes the first next() fail with the message; open_errno() tells why.
    line_reader(const std::string& path, line_limits limits);
    // Reads from a descriptor that stays the caller's (standard input);
    // `name` stands for the file in messages.
    line_reader(int fd, std::string name, line_limits limits);
    ~line_reader();
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    // The next line without its line end; a last line without one is a line.
    // False at the end of the input, or on a fault (error() is then set).
    [[nodiscard]] bool next(std::string& line);

    const std::string& error() const { return error_; }
    // The system error of opening: ENOENT for a missing file, EISDIR for a
    // folder; 0 when it opened.
    [[nodiscard]] int open_errno() const { return open_errno_; }
    [[nodiscard]] std::size_t line_number() const { return lines_; }

private:
    [[nodiscard]] bool fail(std::string why);
    [[nodiscard]] bool fill();

    std::string name_;
    line_limits limits_;
    int fd_ = -1;
    bool owned_ = false;
    int open_errno_ = 0;
    std::string error_;
    std::size_t lines_ = 0;
    bool at_end_ = false;
    char buffer_[4096];
    std::size_t pos_ = 0, len_ = 0;
};

// Every line of a file within the limits; false with *error set, and no
// line, on a fault.
[[nodiscard]] bool read_lines(const std::string& path, line_limits limits, std::vector<std::string>& lines, std::string* error);

// The whole of a file of at most `limit` bytes; false with *error set when it
// cannot be read, is a folder or holds more.
[[nodiscard]] bool read_bounded(const std::string& path, std::size_t limit, std::vector<uint8_t>& bytes, std::string* error);

}  // namespace zel
