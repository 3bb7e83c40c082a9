// Connection records from <node>/db/connections (see zeldb.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/zelco/node_files.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_node_file.h"
#include "zel_lines.h"
#include "zeldb.h"

namespace {

// Looks up and replaces connection lines in a text file, one "name, blanks, RB name" per line.
// db_get scans for the first line whose first word is the wanted name and fills a fixed-size
// record from it, without taking the lock. db_set_connection holds the folder's lock while it
// reads the file, builds the new text and writes it out whole, so writers take turns. Failures of
// the store are printed to stderr and returned as DB_NO_DATABASE.
struct file_closer {
    int fd;
    ~file_closer() { close(fd); }
};

}  // namespace

uint16_t db_get(void*, int table, int key, const char* const* name, void* record, uint32_t size) {
    if (table != DB_TABLE_CONNECTION || key != DB_KEY_NAME || !name || !*name || !record ||
        size < DB_CONN_RECORD_SIZE)
        return DB_BAD_REQUEST;
    // The name may fill all 16 bytes without a terminator, so the read stops there.
    const std::string wanted(*name, strnlen(*name, 16));
    const std::string path = zelco::node_path("db/connections");
    if (path.empty()) return DB_NO_DATABASE;
    std::string why;
    const int fd = zelco::open_node_file("db/connections", zel::node_read(), &why);
    if (fd < 0) {
        if (errno != ENOENT) std::fprintf(stderr, "zeldb: %s\n", why.c_str());
        return DB_NO_DATABASE;
    }
    const file_closer closer{fd};
    zel::line_reader in(fd, path, {DB_CONN_LINE_MAX, DB_CONN_LINES_MAX});
    std::string line;
    while (in.next(line)) {
        if (line.empty() || line[0] == '#') continue;
        std::size_t end = line.find_first_of(" \t");
        // A line that starts with a blank has an empty first word; the second test keeps an empty
        // name from matching it.
        if (line.substr(0, end) != wanted || wanted.empty()) continue;
        // For "PARTNER1   RB.ONE" end is 8 and rb is 11, so 6 bytes are copied; a bare name puts
        // rb at the line's end and copies none.
        std::size_t rb = end == std::string::npos ? line.size() : line.find_first_not_of(" \t", end);
        if (rb == std::string::npos) rb = line.size();
        auto* out = static_cast<uint8_t*>(record);
        std::memset(out, 0, DB_CONN_RECORD_SIZE);
        std::memcpy(out + DB_CONN_OFF_NAME, wanted.data(), wanted.size());
        // The field takes what fits; a name that fills it has no terminator,
        // and the reader must stay within the record.
        const std::size_t n = std::min(line.size() - rb, DB_CONN_RB_NAME_SIZE);
        std::memcpy(out + DB_CONN_OFF_RB_NAME, line.data() + rb, n);
        return DB_OK;
    }
    // The loop also ends when the reader fails, and then the name may stand in the part not read.
    if (in.error().empty()) return DB_NOT_FOUND;
    std::fprintf(stderr, "zeldb: %s\n", in.error().c_str());
    return DB_NO_DATABASE;
}

namespace {

uint16_t no_database(const std::string& why) {
    std::fprintf(stderr, "zeldb: %s\n", why.c_str());
    return DB_NO_DATABASE;
}

// The file's lock, held while this object lives: the folder's .lock, reached
// from the node as every node file is.
class db_lock {
public:
    explicit db_lock(std::string* why) {
        fd_ = zelco::open_node_file("db/.lock", zel::node_write(O_RDWR | O_CREAT), why);
        if (fd_ < 0) return;
        if (const int err = zel::wait_for_write_lock(fd_); err != 0) {
            *why = std::string(std::strerror(err)) + ": " + zelco::node_path("db/.lock");
            // Closing here leaves fd_ at -1, so held() is false and the destructor does not close
            // it again.
            close(fd_);
            fd_ = -1;
        }
    }
    ~db_lock() {
        if (fd_ >= 0) close(fd_);   // the lock goes with the open file
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // counts on it.
    db_lock(const db_lock&) = delete;
    db_lock& operator=(const db_lock&) = delete;
    [[nodiscard]] bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

// Replaces the connection's line or adds it. The callback runs under the lock, once the new text
// is ready and before anything is written to the file; a nonzero result from it leaves the file as
// it was.
uint16_t db_set_connection(void*, const char* name, const char* rb_name, int (*before)(void*), void* context) {
    if (!name || !rb_name) return DB_BAD_REQUEST;
    const std::string conn(name), rb(rb_name);
    // Refuses what db_get could not find again: a leading '#' reads as a comment, a blank ends the
    // name, and a line break would split the record.
    if (conn.empty() || conn.size() > 16 || conn[0] == '#' || conn.find_first_of(" \t\r\n") != std::string::npos ||
        rb.empty() || rb.find_first_of("\r\n") != std::string::npos || conn.size() + 1 + rb.size() > DB_CONN_LINE_MAX)
        return DB_BAD_REQUEST;
    if (zelco::node_dir().empty()) return no_database("no node folder: set OSTMBASE");
    const std::string path = zelco::node_path("db/connections");
    if (mkdir(zelco::node_path("db").c_str(), zelco::NODE_FOLDER_MODE) != 0 && errno != EEXIST)
        return no_database(std::string(std::strerror(errno)) + ": " + zelco::node_path("db"));
    std::string why;
    const db_lock lock(&why);
    if (!lock.held()) return no_database(why);
    // Read under the lock: a writer that read before another's change would
    // write over it.
    std::string text;
    const int fd = zelco::open_node_file("db/connections", zel::node_read(), &why);
    // A missing file just means this is the first connection; any other failure must stop here, or
    // the new text would replace records that were never read.
    if (fd < 0 && errno != ENOENT) return no_database(why);
    if (fd >= 0) {
        const file_closer closer{fd};
        zel::line_reader in(fd, path, {DB_CONN_LINE_MAX, DB_CONN_LINES_MAX});
        // Comment lines stay, since their first word starts with '#' and conn cannot.
        for (std::string line; in.next(line);)
            if (line.substr(0, line.find_first_of(" \t")) != conn) text += line + "\n";
        // After a read error the text holds only part of the lines, and writing it would lose the
        // rest.
        if (!in.error().empty()) return no_database(in.error());
    }
    text += conn + " " + rb + "\n";
    if (before && before(context) != 0) return DB_NOT_WRITTEN;
    const int dir = zelco::open_node_file("db", zel::node_folder(), &why);
    if (dir < 0) return no_database(why);
    const int rc = zel::write_durably(zel::durable_file("connections", dir), text);
    close(dir);
    if (rc != 0) return no_database(std::string(std::strerror(rc)) + ": " + path);
    return DB_OK;
}
