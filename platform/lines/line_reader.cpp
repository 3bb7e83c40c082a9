// Bounded reading of text inputs: see include/zel_lines.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zel_durable.h"
#include "zel_lines.h"

namespace zel {
namespace {

// Opens for reading without waiting for a writer (a FIFO planted at the
// path), then reads blocking as usual. -1 with errno set; EISDIR for a folder.
int open_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // If fstat failed, st is still all zero and does not look like a folder, so errno is
        // taken. It is saved before the close, which may change it.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string open_message(const std::string& name, int err) {
    if (err == EISDIR) return name + ": is a folder, not a file";
    return name + ": cannot be read: " + std::strerror(err);
}

}  // namespace

// A failed open does not throw: the cause is kept in open_errno_ and error_, and next() returns
// false because fd_ is negative.
line_reader::line_reader(const std::string& path, line_limits limits) : name_(path), limits_(limits), owned_(true) {
    fd_ = open_text(path);
    if (fd_ < 0) {
        // Saved first, as building the message may change errno.
        open_errno_ = errno;
        error_ = open_message(name_, open_errno_);
    }
}

// The descriptor stays the caller's and is not closed here; `name` serves only for messages.
line_reader::line_reader(int fd, std::string name, line_limits limits)
    : name_(std::move(name)), limits_(limits), fd_(fd) {}

line_reader::~line_reader() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

// Setting at_end_ makes a fault final, so later calls of next() return false without reading. The
// false returned lets callers report and leave in one statement.
bool line_reader::fail(std::string why) {
    error_ = std::move(why);
    at_end_ = true;
    return false;
}

// More bytes into the buffer; false at the end of the input or on a fault.
bool line_reader::fill() {
    // What the input holds now: a terminal gives a line at a time.
    const read_result r = read_some(fd_, buffer_, sizeof buffer_);
    if (r.end == read_end::error)
        return fail(r.error == EISDIR ? open_message(name_, r.error)
                                      : name_ + ":" + std::to_string(lines_ + 1) + ": cannot be read: " +
                                            std::strerror(r.error));
    // fill() is called only once the buffer is used up, so no unread bytes are overwritten.
    pos_ = 0;
    len_ = r.got;
    // Remembered, so that no further read is tried, which on a terminal could wait for new input.
    if (r.got == 0) at_end_ = true;
    return r.got > 0;
}

// False means the end or a fault, and only error() tells which; `line` may then hold part of a
// refused line.
bool line_reader::next(std::string& line) {
    line.clear();
    if (at_end_ || fd_ < 0) return false;
    const auto too_long = [&] {
        return fail(name_ + ":" + std::to_string(lines_ + 1) + ": line is longer than " +
                    std::to_string(limits_.max_length) + " characters");
    };
    bool ended = false;
    bool any = false;
    while (!ended) {
        if (pos_ == len_ && !fill()) {
            if (!error_.empty()) return false;
            // Nothing was read since the last line end, so "a\n" gives one line and not an empty
            // second one.
            if (!any) return false;
            break;   // a last line without a line end
        }
        any = true;
        const char* start = buffer_ + pos_;
        const std::size_t left = len_ - pos_;
        const void* lf = std::memchr(start, '\n', left);
        const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : left;
        // One more than the limit for a CR before the LF.
        if (line.size() + take > limits_.max_length + 1) return too_long();
        line.append(start, take);
        pos_ += take + (lf ? 1 : 0);
        ended = lf != nullptr;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With a limit of 5, both "xxxxx\r" and "xxxxxy" pass the check in the loop with 6 characters;
    // the first has lost its CR by now, the second is refused here.
    if (line.size() > limits_.max_length) return too_long();
    // With a limit of 3, the third line passes and the fourth is refused.
    if (++lines_ > limits_.max_lines)
        return fail(name_ + ": more than " + std::to_string(limits_.max_lines) + " lines");
    return true;
}

// All or nothing: a fault in any line also drops the lines before it. `error` may be null and is
// set to empty on success.
bool read_lines(const std::string& path, line_limits limits, std::vector<std::string>& lines, std::string* error) {
    lines.clear();
    line_reader in(path, limits);
    for (std::string line; in.next(line);) lines.push_back(std::move(line));
    if (!in.error().empty()) lines.clear();
    if (error) *error = in.error();
    return in.error().empty();
}

bool read_bounded(const std::string& path, std::size_t limit, std::vector<uint8_t>& bytes, std::string* error) {
    bytes.clear();
    std::string why;
    const int fd = open_text(path);
    if (fd < 0) {
        why = open_message(path, errno);
    } else {
        uint8_t piece[4096];
        // A piece that comes back short is the last one.
        for (read_result r; r.full();) {
            r = read_full(fd, piece, sizeof piece);
            if (r.end == read_end::error) {
                why = open_message(path, r.error);
            } else if (bytes.size() + r.got > limit) {
                // Checked before the piece is added, so `bytes` does not grow past the limit, and
                // exactly `limit` bytes are accepted.
                why = path + ": holds more than " + std::to_string(limit) + " bytes";
            } else {
                bytes.insert(bytes.end(), piece, piece + r.got);
                continue;
            }
            break;
        }
        ::close(fd);
    }
    if (!why.empty()) bytes.clear();
    if (error) *error = why;
    return why.empty();
}

}  // namespace zel
