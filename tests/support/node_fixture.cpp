/*
 * Gives tests throwaway folders and nodes, runs programs with their output captured, and reaches
 * into a node's SQLite database to inspect or alter what is stored. A temp_node points OSTMBASE at
 * its folder, and programs started by run_program inherit that. The helpers for stored queues and
 * objects work through a short-lived records_connection, so they hold no lock between calls.
 * Through it, a missing row or table reads as an empty, zero or -1 result, while a change that
 * fails throws.
 */
#include "tests/support/node_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zel_node.h"
#include "zel_records.h"

#include <sqlite3.h>

namespace zeltest {

// Entries that are neither links, folders nor regular files, such as sockets, are left out. A file
// already present in `to` under the same name makes the copy throw.
void copy_node(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    // The iterator does not yield `from` itself, so the root is made here; below it, a folder
    // comes before its contents.
    fs::create_directories(to);
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        // With `from` /tmp/a and `to` /tmp/b, the file /tmp/a/cpic/x goes to /tmp/b/cpic/x.
        const fs::path target = to / fs::relative(e.path(), from);
        // Asked first because the other two questions follow a link and would answer for its
        // target.
        if (e.is_symlink())
            fs::copy_symlink(e.path(), target);
        else if (e.is_directory())
            fs::create_directory(target, e.path());
        else if (e.is_regular_file())
            fs::copy_file(e.path(), target);
    }
}

// OSTMBASE belongs to the whole process, so nodes that overlap in time must be destroyed in
// reverse order for the right value to come back.
temp_node::temp_node(const std::string& parent) {
    std::string tmpl = parent + "/zelnode.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + parent);
    dir_ = tmpl;
    // The flag keeps a variable that was set but empty apart from one that was not set. The value
    // is copied because the setenv below may invalidate the pointer.
    if (const char* old = getenv("OSTMBASE")) {
        had_base_ = true;
        old_base_ = old;
    }
    setenv("OSTMBASE", dir_.c_str(), 1);
    if (zelco::create_node_folders(dir_) != 0) throw std::runtime_error("the node folders cannot be made");
}

temp_node::~temp_node() {
    // With an error code, a folder that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (had_base_)
        setenv("OSTMBASE", old_base_.c_str(), 1);
    else
        unsetenv("OSTMBASE");
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/zeltest.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string bin_path(const std::string& program) { return std::string(ZEL_BIN_DIR) + "/" + program; }

// The same seed gives the same bytes on each run, and a shorter result is the start of a longer
// one.
std::string pattern_bytes(size_t n, uint32_t seed) {
    std::string b(n, '\0');
    // Arithmetic wraps at 32 bits. Seed 0 starts at x = 1; the first step gives 1103527590, whose
    // bits 16 to 23 make the first byte 0xC6.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : b) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so a higher byte is taken.
        c = char(x >> 16);
    }
    return b;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool lock_waited_for(const std::string& path) {
    // The semaphore file: magic "ZELSEM01", the boot id, then the mutex at
    // byte 64, whose lock word has bit 31 set once a taker waits.
    const std::string bytes = read_file(path);
    // 68 is byte 64 plus the four bytes of the lock word; a shorter file would be read past its
    // end.
    if (bytes.size() < 68 || bytes.compare(0, 8, "ZELSEM01") != 0) return false;
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + 64, sizeof word);
    return (word & 0x80000000u) != 0;
}

// Returns the raw wait status, or -1 when the pipe or the fork failed. `timeout_ms` adds up the
// 100 ms polls in which nothing arrived, so 10000 allows a hundred of them in total.
int run_program(const std::vector<std::string>& argv, std::string* output, int timeout_ms,
                const std::string& exec_path, const std::vector<std::pair<std::string, std::string>>& env) {
    int pipefd[2];
    // The flag closes both ends at exec; the copies dup2 makes on 1 and 2 do not carry it and stay
    // open.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        // Set in the child, so the test's own environment is unchanged.
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // `exec_path` lets argv[0] differ from the file that runs. PATH is not searched.
        execv(exec_path.empty() ? args[0] : exec_path.c_str(), args.data());
        // _exit, so that the child does not run the test process's exit handlers or flush its
        // copied buffers.
        _exit(127);
    }
    // While this process held a write end, the read below would never see the end of the output.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    int waited = 0;
    for (;;) {
        pollfd p{pipefd[0], POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r > 0) {
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        } else if (r == 0) {
            waited += 100;
            if (waited >= timeout_ms) {
                kill(pid, SIGKILL);
                break;
            }
        }
    }
    close(pipefd[0]);
    int status = 0;
    // Also collects a program killed above; its status then shows a signal instead of an exit.
    waitpid(pid, &status, 0);
    if (output) *output = out;
    return status;
}

namespace {

// A connection of the test's own to the node's database, outside the records
// layer, as another program would open it: the test looks at and tampers
// with what the node keeps (tables dropped, rows planted) behind the layer.
class records_connection {
public:
    explicit records_connection(const std::string& node) {
        const std::string path = node + "/" + zel::RECORDS_FILE;
        // Without the CREATE flag a missing database is an error; no empty one appears in its
        // place.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error(path + ": " + sqlite3_errmsg(db_));
        // A program under test may hold the lock; wait up to ten seconds for it before failing.
        sqlite3_busy_timeout(db_, 10000);
    }
    ~records_connection() { sqlite3_close_v2(db_); }
    records_connection(const records_connection&) = delete;
    records_connection& operator=(const records_connection&) = delete;
    // Takes several statements separated by semicolons and stops at the first that fails.
    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            const std::string why = msg ? msg : "?";
            sqlite3_free(msg);
            throw std::runtime_error(sql + ": " + why);
        }
    }

    // One statement, bound, then stepped: a read that fails (a table
    // gone) gives no row; a change that fails throws.
    class query {
    public:
        // A statement that cannot be prepared leaves st_ null: row() then says false and change()
        // throws. The query must not outlive its connection.
        query(records_connection& c, const std::string& sql) : db_(c.db_) {
            if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
                sqlite3_finalize(st_);
                st_ = nullptr;
            }
        }
        ~query() { sqlite3_finalize(st_); }
        query(const query&) = delete;
        query& operator=(const query&) = delete;
        // Parameters count from 1, result columns from 0.
        query& bind(int i, int64_t v) {
            if (st_) sqlite3_bind_int64(st_, i, v);
            return *this;
        }
        query& bind(int i, const std::string& text) {
            // SQLite takes its own copy, so the caller's string may go before the step.
            if (st_) sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            return *this;
        }
        query& bind(int i, std::span<const uint8_t> bytes) {
            static const uint8_t none = 0;   // an empty blob stays a blob, not NULL
            if (st_)
                sqlite3_bind_blob(st_, i, bytes.empty() ? &none : bytes.data(), static_cast<int>(bytes.size()),
                                  SQLITE_TRANSIENT);
            return *this;
        }
        bool row() { return st_ && sqlite3_step(st_) == SQLITE_ROW; }
        // Expects the statement to finish in one step; one that returns a row counts as failed.
        void change(const std::string& what) {
            if (!st_ || sqlite3_step(st_) != SQLITE_DONE) throw std::runtime_error(what + ": " + sqlite3_errmsg(db_));
        }
        // The column readers need a row() that has just returned true.
        int64_t integer(int column) const { return sqlite3_column_int64(st_, column); }
        // The length comes from SQLite, so a zero byte inside the text does not cut it short.
        std::string text(int column) const {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
            return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, column))) : std::string();
        }
        std::vector<uint8_t> blob(int column) const {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, column));
            return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(st_, column)) : std::vector<uint8_t>();
        }

    private:
        sqlite3* db_;
        sqlite3_stmt* st_ = nullptr;
    };

private:
    sqlite3* db_ = nullptr;
};
using query = records_connection::query;

}  // namespace

size_t queue_count(const std::string& node) {
    // Opening would throw for a node that has no database yet; here that means no queues.
    if (!std::filesystem::exists(node + "/" + zel::RECORDS_FILE)) return 0;
    records_connection c(node);
    query st(c, "SELECT count(*) FROM secq_queues");
    return st.row() ? static_cast<size_t>(st.integer(0)) : 0;
}

std::vector<std::string> queue_names(const std::string& node) {
    records_connection c(node);
    query st(c, "SELECT name FROM secq_queues ORDER BY name");
    std::vector<std::string> names;
    while (st.row()) names.push_back(st.text(0));
    return names;
}

std::vector<uint16_t> queue_ids(const std::string& node, const std::string& queue) {
    records_connection c(node);
    // A table's name cannot be a bound parameter, so it is joined into the statement.
    query st(c, "SELECT id FROM " + zel::queue_table(queue) + " ORDER BY id");
    std::vector<uint16_t> ids;
    while (st.row()) ids.push_back(static_cast<uint16_t>(st.integer(0)));
    return ids;
}

std::vector<uint8_t> queue_element(const std::string& node, const std::string& queue, uint16_t id) {
    records_connection c(node);
    query st(c, "SELECT element FROM " + zel::queue_table(queue) + " WHERE id = ?");
    st.bind(1, int64_t{id});
    return st.row() ? st.blob(0) : std::vector<uint8_t>();
}

// A new id gets a key of eight zero bytes; an id already there keeps its key and has just its
// element replaced.
void put_queue_element(const std::string& node, const std::string& queue, uint16_t id,
                       const std::vector<uint8_t>& bytes) {
    records_connection c(node);
    query st(c, "INSERT INTO " + zel::queue_table(queue) +
                    " (id, key, element) VALUES (?, zeroblob(8), ?)"
                    " ON CONFLICT (id) DO UPDATE SET element = excluded.element");
    st.bind(1, int64_t{id}).bind(2, std::span<const uint8_t>(bytes)).change("element");
}

// The recursion yields ids 0 to 65534, which is 65535 rows, and never 65535 itself. Ids already in
// the queue keep their elements.
void fill_queue(const std::string& node, const std::string& queue, const std::vector<uint8_t>& bytes) {
    records_connection c(node);
    query st(c, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 65534) "
                "INSERT OR IGNORE INTO " + zel::queue_table(queue) +
                    " (id, key, element) SELECT i, zeroblob(8), ? FROM n");
    st.bind(1, std::span<const uint8_t>(bytes)).change("fill");
}

// The table and its line in secq_queues go in one transaction. If a step throws, the connection
// closes without COMMIT and SQLite undoes the rest.
void drop_queue(const std::string& node, const std::string& queue) {
    records_connection c(node);
    c.exec("BEGIN IMMEDIATE; DROP TABLE " + zel::queue_table(queue));
    query(c, "DELETE FROM secq_queues WHERE name = ?").bind(1, queue).change("queue");
    c.exec("COMMIT");
}

void rename_queue(const std::string& node, const std::string& from, const std::string& to) {
    records_connection c(node);
    c.exec("BEGIN IMMEDIATE; ALTER TABLE " + zel::queue_table(from) + " RENAME TO " + zel::queue_table(to));
    // The new name is bound first, following the order in the SQL and not that of the arguments.
    query(c, "UPDATE secq_queues SET name = ? WHERE name = ?").bind(1, to).bind(2, from).change("queue");
    c.exec("COMMIT");
}

void make_queue(const std::string& node, const std::string& queue) {
    if (zelco::create_secure_queue(node, queue) != 0) throw std::runtime_error("queue " + queue);
}

std::vector<uint32_t> object_numbers(const std::string& node) {
    records_connection c(node);
    query st(c, "SELECT number FROM fs_objects ORDER BY number");
    std::vector<uint32_t> out;
    while (st.row()) out.push_back(static_cast<uint32_t>(st.integer(0)));
    return out;
}

std::vector<uint8_t> object_record_bytes(const std::string& node, uint32_t number) {
    records_connection c(node);
    query st(c, "SELECT record FROM fs_objects WHERE number = ?");
    st.bind(1, int64_t{number});
    return st.row() ? st.blob(0) : std::vector<uint8_t>();
}

// 1 for a provisional record, 0 for one that is not, -1 when there is none.
int object_record_kind(const std::string& node, uint32_t number) {
    records_connection c(node);
    query st(c, "SELECT provisional FROM fs_objects WHERE number = ?");
    st.bind(1, int64_t{number});
    return st.row() ? (st.integer(0) != 0 ? 1 : 0) : -1;
}

// A new record is stored as not provisional; an existing one keeps its mark.
void put_object_record_bytes(const std::string& node, uint32_t number, const std::vector<uint8_t>& bytes) {
    records_connection c(node);
    query st(c, "INSERT INTO fs_objects (number, provisional, record) VALUES (?, 0, ?)"
                " ON CONFLICT (number) DO UPDATE SET record = excluded.record");
    st.bind(1, int64_t{number}).bind(2, std::span<const uint8_t>(bytes)).change("record");
}

// 0 also stands for a counter that was never stored.
int64_t object_counter(const std::string& node) {
    records_connection c(node);
    query st(c, "SELECT value FROM counters WHERE name = 'fs_next_number'");
    return st.row() ? st.integer(0) : 0;
}

void set_object_counter(const std::string& node, int64_t next) {
    records_connection c(node);
    c.exec("INSERT OR REPLACE INTO counters (name, value) VALUES ('fs_next_number', " + std::to_string(next) + ")");
}

void records_sql(const std::string& node, const std::string& sql) {
    records_connection c(node);
    c.exec(sql);
}

// Gives the first column of the first row; a statement that fails also gives 0, so a misspelt
// table looks like a zero.
int64_t records_value(const std::string& node, const std::string& sql) {
    records_connection c(node);
    query st(c, sql);
    return st.row() ? st.integer(0) : 0;
}

}  // namespace zeltest
