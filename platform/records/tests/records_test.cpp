// The node's records database: refused when it cannot be trusted (and then
// left as it was found), each writer's turn in order and bounded in time, a
// sync only where a commit is not yet durable, and a failed sync the end of
// the program.
//
// A child that uses the records is forked before this process opens them,
// or execs records_tool: a forked child never uses its parent's connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zel_durable.h"
#include "zel_records.h"

namespace {

namespace fs = std::filesystem;

class temp_folder {
public:
    temp_folder() {
        std::string t = "/tmp/zel_records.XXXXXX";
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        dir_ = t;
    }
    ~temp_folder() {
        zel::records::forget(dir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Runs `f` in a child process: its exit status and what it wrote to stderr.
struct outcome {
    int status = -1;
    std::string err;
};
template <typename F>
outcome in_child(const std::string& folder, F f) {
    const std::string err_file = folder + "/child.err";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(err_file.c_str(), "w", stderr)) _exit(99);
        f();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::ifstream in(err_file);
    outcome o{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st),
              std::string(std::istreambuf_iterator<char>(in), {})};
    fs::remove(err_file);
    return o;
}

// Makes the node's database in a child, stopping as `of` would where it cannot.
void make_or_stop(const std::string& dir) {
    if (const std::string refused = zel::records::make(dir); !refused.empty()) {
        std::fprintf(stderr, "%s\n", refused.c_str());
        std::fflush(stderr);
        _exit(zel::RECORDS_REFUSED);
    }
}

// records_tool started with posix_spawn, which runs no fork handlers (the
// test's own connection stays open): its exit status (128 + the signal
// when killed) and its standard error; `env` holds variables set for it
// alone.
outcome run_tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    const std::string err_file = "/tmp/zel_records_tool." + std::to_string(getpid()) + ".err";
    std::vector<std::string> words{std::string(ZEL_BIN_DIR) + "/records_tool"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        if (!env.count(std::string(*e).substr(0, std::string(*e).find('=')))) vars.emplace_back(*e);
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, std::string("cannot start records_tool: ") + std::strerror(rc)};
    int st = 0;
    waitpid(pid, &st, 0);
    std::ifstream in(err_file);
    outcome o{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), std::string(std::istreambuf_iterator<char>(in), {})};
    fs::remove(err_file);
    return o;
}

// The rows the tests put in the counters: the records' generation, which
// the commits that change rows advance, left out.
const std::string kTestRows = std::string(" FROM counters WHERE name <> '") + zel::RECORDS_GENERATION_ROW + "'";

int64_t count_rows(zel::records& db) {
    int64_t n = -1;
    EXPECT_TRUE(db.read([&](zel::records_tx& sql) {
                      zel::statement st(sql, "SELECT count(*)" + kTestRows);
                      if (st.step() != zel::stepped::row) return EIO;
                      n = st.integer(0);
                      return 0;
                  })
                    .ok());
    return n;
}

// The commits in the log file at `path` now: its frames under the salts of
// its header that end a transaction.
int commits_in_log(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto word = [&](size_t at) {
        return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
               uint32_t{bytes[at + 3]};
    };
    if (bytes.size() < 32) return 0;
    const size_t frame = 24 + word(8);
    int commits = 0;
    for (size_t at = 32; at + frame <= bytes.size(); at += frame) {
        if (std::memcmp(&bytes[at + 8], &bytes[16], 8) != 0) break;   // an older log's frame
        commits += word(at + 4) != 0;
    }
    return commits;
}

int put_row(zel::records& db, const std::string& name, int64_t value, zel::durability when) {
    return db.commit(when, [&](zel::records_tx& sql) {
                 zel::statement st(sql, "INSERT OR REPLACE INTO counters (name, value) VALUES (?, ?)");
                 st.bind(1, name).bind(2, value);
                 return st.step() == zel::stepped::done ? 0 : EIO;
             })
        .code;
}

// Every file of a folder with its bytes (a FIFO as its kind alone).
std::map<std::string, std::string> folder_bytes(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "child.err") continue;
        if (e.is_symlink()) {
            out[name] = "link to " + fs::read_symlink(e.path()).string();
        } else if (!e.is_regular_file()) {
            out[name] = "not a regular file";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// A database of another application (WAL mode or not), closed.
void other_database(const std::string& path, const char* mode) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, (std::string("PRAGMA journal_mode=") + mode + "; CREATE TABLE x (y); INSERT INTO x VALUES (1)").c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Every way a database may not be trusted: the program stops, naming the
// file and why.
TEST(records, a_database_that_cannot_be_trusted_stops_the_program_with_its_cause) {
    struct row {
        const char* what;
        std::function<void(const temp_folder&)> spoil;
        const char* cause;
    };
    const std::vector<row> rows = {
        {"missing", [](const temp_folder&) {}, "is missing"},
        {"not a database",
         [](const temp_folder& t) { std::ofstream(t.path("records.db")) << std::string(8192, 'x'); },
         "is not a database"},
        {"a symbolic link",
         [](const temp_folder& t) {
             ASSERT_EQ(zel::records::make(t.path("elsewhere")), "");
             fs::create_symlink(t.path("elsewhere/records.db"), t.path("records.db"));
         },
         "is a symbolic link"},
        {"a hard link",
         [](const temp_folder& t) {
             ASSERT_EQ(zel::records::make(t.path("elsewhere")), "");
             fs::create_hard_link(t.path("elsewhere/records.db"), t.path("records.db"));
         },
         "has other hard links"},
        {"another SQLite database",
         [](const temp_folder& t) {
             sqlite3* db = nullptr;
             sqlite3_open(t.path("records.db").c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE x (y)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "is not a node's records database"},
        {"damaged",
         [](const temp_folder& t) {
             ASSERT_EQ(zel::records::make(t.dir()), "");
             // Many rows, so that the tables span pages; then a page's
             // bytes overwritten in the middle of the file.
             sqlite3* db = nullptr;
             sqlite3_open(t.path("records.db").c_str(), &db);
             sqlite3_exec(db,
                          "PRAGMA journal_mode=DELETE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                          "WHERE i < 3000) INSERT INTO counters SELECT 'row' || i || hex(randomblob(40)), i FROM n; "
                          "PRAGMA journal_mode=WAL",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
             std::fstream f(t.path("records.db"), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096 * 5 + 100);
             const std::string junk(3000, '\x5a');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         "fails its check"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_folder t;
        fs::create_directory(t.path("elsewhere"));
        r.spoil(t);
        const outcome o = in_child(t.dir(), [&] { (void)zel::records::of(t.dir()); });
        EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
        EXPECT_NE(o.err.find(t.path("records.db")), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(r.cause), std::string::npos) << o.err;
    }
}

// A database whose making a kill cut short, before its first commit, is made
// again by the next that may make one; one that holds anything is not.
TEST(records, a_database_cut_short_in_its_making_is_made_again_and_only_that) {
    const auto header_only = [](const std::string& path, const char* more) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, more, nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    temp_folder t;
    header_only(t.path("records.db"), "");
    ASSERT_GT(fs::file_size(t.path("records.db")), 0u);
    // Opening alone never makes a database.
    outcome o = in_child(t.dir(), [&] { (void)zel::records::of(t.dir()); });
    EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
    o = in_child(t.dir(), [&] {
        make_or_stop(t.dir());
        if (put_row(zel::records::of(t.dir()), "made", 1, zel::durability::now) != 0) _exit(3);
    });
    EXPECT_EQ(o.status, 0) << o.err;

    temp_folder holding;
    header_only(holding.path("records.db"), "CREATE TABLE kept (x)");
    o = in_child(holding.dir(), [&] { make_or_stop(holding.dir()); });
    EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
    EXPECT_NE(o.err.find("is not a node's records database"), std::string::npos) << o.err;
}

TEST(records, another_users_database_is_refused) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user (this test runs as uid " << geteuid() << ")";
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    ASSERT_EQ(chown(t.path("records.db").c_str(), 12345, 12345), 0);
    const outcome o = in_child(t.dir(), [&] { (void)zel::records::of(t.dir()); });
    EXPECT_EQ(o.status, zel::RECORDS_REFUSED);
    EXPECT_NE(o.err.find("belongs to another user"), std::string::npos) << o.err;
}

// A node made with the old record files is told how to convert.
TEST(records, a_node_of_record_files_is_refused_with_the_command_that_converts_it) {
    temp_folder t;
    fs::create_directories(t.path("objects"));
    std::ofstream(t.path("objects/counter")) << "ZFSC";
    const outcome o = in_child(t.dir(), [&] { (void)zel::records::of(t.dir()); });
    EXPECT_EQ(o.status, zel::RECORDS_REFUSED);
    EXPECT_NE(o.err.find("zelrecords convert " + t.dir()), std::string::npos) << o.err;
}

// A commit is kept by the kernel at once; a sync is spent only where one is
// owed and not yet durable, and covers other processes' commits that were
// read.
TEST(records, a_sync_is_spent_only_where_a_commit_is_not_yet_durable) {
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    zel::records& db = zel::records::of(t.dir());
    ASSERT_TRUE(db.sync().ok());   // the first sync of a process always syncs
    // A row committed by another process, left for its later sync.
    const auto other_commits = [&](const char* key, int value) {
        return run_tool({"put", t.dir(), key, std::to_string(value), "later"}).status;
    };
    const auto sync = [&] { return db.sync().code; };
    struct step {
        const char* what;
        std::function<int()> run;
        uint64_t syncs;
    };
    const std::vector<step> steps = {
        {"nothing committed since", sync, 0},
        {"a commit left for later", [&] { return put_row(db, "a", 1, zel::durability::later); }, 0},
        {"another one", [&] { return put_row(db, "b", 2, zel::durability::later); }, 0},
        {"the step's sync covers both", sync, 1},
        {"and nothing is left", sync, 0},
        {"a commit made durable now", [&] { return put_row(db, "c", 3, zel::durability::now); }, 1},
        {"a lazy commit is owed by no sync", [&] { return put_row(db, "e", 5, zel::durability::lazy); }, 0},
        {"so a sync finds nothing owed", sync, 0},
        {"an owed commit after it", [&] { return put_row(db, "f", 6, zel::durability::later); }, 0},
        {"whose sync carries both", sync, 1},
        {"another process's commit, then a sync here",
         [&] {
             const int rc = other_commits("d", 4);
             return rc != 0 ? rc : sync();
         },
         1},
        {"another process's commit, then a commit made durable now here",
         [&] {
             const int rc = other_commits("g", 7);
             return rc != 0 ? rc : put_row(db, "h", 8, zel::durability::now);
         },
         1},
        {"whose sync covered the other's too", sync, 0},
        {"a commit made durable now, then another process's commit and a sync here",
         [&] {
             int rc = put_row(db, "i", 9, zel::durability::now);
             if (rc == 0) rc = other_commits("j", 10);
             return rc != 0 ? rc : sync();
         },
         2},
        {"commits joined to a step's transaction, one durable now: one sync when the step commits",
         [&] {
             return db.commit(zel::durability::lazy, [&](zel::records_tx&) {
                           const int rc = put_row(db, "k", 11, zel::durability::now);
                           return rc != 0 ? rc : put_row(db, "l", 12, zel::durability::later);
                       })
                 .code;
         },
         1},
        {"commits joined to a lazy step, one owed: owed by the step", [&] {
             return db.commit(zel::durability::lazy, [&](zel::records_tx&) { return put_row(db, "m", 13, zel::durability::later); })
                 .code;
         },
         0},
        {"which the next sync makes durable", sync, 1},
    };
    for (const step& s : steps) {
        const uint64_t before = zel::syncs_made();
        EXPECT_EQ(s.run(), 0) << s.what;
        EXPECT_EQ(zel::syncs_made() - before, s.syncs) << s.what;
    }
    EXPECT_EQ(count_rows(db), 13);
}

// A commit joined to an open transaction whose body fails takes back only
// its own changes: the transaction's others commit.
TEST(records, a_failed_joined_commit_takes_back_only_its_own_changes) {
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    zel::records& db = zel::records::of(t.dir());
    int joined = 0;
    ASSERT_EQ(db.commit(zel::durability::now, [&](zel::records_tx&) {
        if (const int rc = put_row(db, "kept", 1, zel::durability::later); rc != 0) return rc;
        joined = db.commit(zel::durability::later, [&](zel::records_tx& sql) {
                       zel::statement st(sql, "INSERT INTO counters (name, value) VALUES ('gone', 2)");
                       return st.step() == zel::stepped::done ? ENOSPC : EIO;
                   })
                     .code;
        return put_row(db, "after", 3, zel::durability::later);
    }).code,
              0);
    EXPECT_EQ(joined, ENOSPC);
    std::vector<std::string> names;
    ASSERT_EQ(db.read([&](zel::records_tx& sql) {
        zel::statement st(sql, "SELECT name" + kTestRows + " ORDER BY name");
        while (st.step() == zel::stepped::row) names.push_back(st.text(0));
        return 0;
    }).code,
              0);
    EXPECT_EQ(names, (std::vector<std::string>{"after", "kept"}));
}

// The generation the watcher was last told, by node.
std::map<std::string, int64_t> g_told;
void tell(const std::string& node, int64_t generation) { g_told[node] = generation; }

// Records that lose their log lose every commit since the last checkpoint,
// so one advance of the generation in each log is enough: a process's first
// commit that changes a row in a log advances it in its own transaction
// (once however many commits joined it), later ones in that log do not, and
// a commit that started the log again is followed by an advance. The
// watcher hears the node and the generation after each advance; a commit
// that changes nothing or fails advances nothing and tells nothing.
TEST(records, the_first_change_in_each_log_advances_the_generation) {
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    zel::records& db = zel::records::of(t.dir());
    const auto generation = [&] {
        int64_t g = -1;
        EXPECT_TRUE(db.read([&](zel::records_tx& sql) {
                          zel::statement st(sql, "SELECT value FROM counters WHERE name = ?");
                          st.bind(1, std::string(zel::RECORDS_GENERATION_ROW));
                          g = st.step() == zel::stepped::row ? st.integer(0) : 0;
                          return 0;
                      })
                        .ok());
        return g;
    };
    const auto run = [&](const char* sql_text, int rc) {
        return db.commit(zel::durability::later, [&](zel::records_tx& sql) {
                     zel::statement st(sql, sql_text);
                     return st.step() != zel::stepped::failed ? rc : EIO;
                 })
            .code;
    };
    // Every page of the log copied into the database, so that the next
    // commit writes the log again from its start.
    const auto start_log_again = [&] {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2((t.dir() + "/" + zel::RECORDS_FILE).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        // A connection that has read nothing has not opened the log yet.
        EXPECT_EQ(sqlite3_exec(raw, "SELECT count(*) FROM counters", nullptr, nullptr, nullptr), SQLITE_OK);
        int log = -1, copied = -2;
        EXPECT_EQ(sqlite3_wal_checkpoint_v2(raw, "main", SQLITE_CHECKPOINT_RESTART, &log, &copied), SQLITE_OK);
        EXPECT_GT(log, 0);
        EXPECT_EQ(log, copied);
        sqlite3_close(raw);
    };
    ASSERT_EQ(put_row(db, "row", 1, zel::durability::later), 0);
    ASSERT_EQ(generation(), 1);
    zel::watch_generation(tell);
    struct row {
        const char* what;
        bool log_started_again;
        std::function<int()> commit;
        int result;
        int64_t advance;
    };
    const std::vector<row> rows = {
        {"a row added in the same log", false,
         [&] { return run("INSERT INTO counters (name, value) VALUES ('added', 1)", 0); }, 0, 0},
        {"a row changed in the same log", false,
         [&] { return run("UPDATE counters SET value = 2 WHERE name = 'row'", 0); }, 0, 0},
        {"a row changed in a log started again", true,
         [&] { return run("UPDATE counters SET value = 3 WHERE name = 'row'", 0); }, 0, 1},
        {"a row removed after it in that log", false, [&] { return run("DELETE FROM counters WHERE name = 'added'", 0); },
         0, 0},
        {"no row matched", false,
         [&] { return run("UPDATE counters SET value = 3 WHERE name = 'none'", 0); }, 0, 0},
        {"only read", false, [&] { return run("SELECT count(*) FROM counters WHERE name = 'none'", 0); }, 0, 0},
        {"a change taken back", false,
         [&] { return run("UPDATE counters SET value = 4 WHERE name = 'row'", ENOSPC); }, ENOSPC, 0},
        {"the same value written again in that log", false,
         [&] { return run("UPDATE counters SET value = 3 WHERE name = 'row'", 0); }, 0, 0},
        {"three commits joined in one in a log started again", true,
         [&] {
             return db.commit(zel::durability::now, [&](zel::records_tx&) {
                          const int a = put_row(db, "j1", 1, zel::durability::later);
                          const int b = put_row(db, "j2", 1, zel::durability::lazy);
                          return a != 0 ? a : b;
                      })
                 .code;
         },
         0, 1},
        {"a row changed after them", false, [&] { return run("UPDATE counters SET value = 5 WHERE name = 'row'", 0); },
         0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.log_started_again) start_log_again();
        const int64_t before = generation();
        g_told.clear();
        EXPECT_EQ(r.commit(), r.result);
        EXPECT_EQ(generation(), before + r.advance);
        // The advance is in the commit that started the log again: a task
        // killed after it leaves the new log holding one.
        if (r.log_started_again) {
            EXPECT_EQ(commits_in_log(t.dir() + "/" + zel::RECORDS_FILE + "-wal"), 1);
        }
        if (r.advance) {
            EXPECT_EQ(g_told, (std::map<std::string, int64_t>{{t.dir(), before + r.advance}}));
        } else {
            EXPECT_TRUE(g_told.empty());
        }
    }
    zel::watch_generation(nullptr);
}

// Statements are kept prepared between uses: the same text used twice at
// once works, one left in the middle of its rows holds no snapshot, and one
// kept while another process makes its table anew reads the new table.
TEST(records, kept_statements_serve_nested_uses_and_other_processes_changes) {
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    zel::records& db = zel::records::of(t.dir());
    ASSERT_EQ(put_row(db, "a", 1, zel::durability::later), 0);
    ASSERT_EQ(put_row(db, "b", 2, zel::durability::later), 0);
    const std::string all = "SELECT name, value" + kTestRows + " ORDER BY name";
    std::vector<std::string> pairs;
    ASSERT_TRUE(db.read([&](zel::records_tx& sql) {
                      zel::statement outer(sql, all);
                      while (outer.step() == zel::stepped::row) {
                          zel::statement inner(sql, all);
                          while (inner.step() == zel::stepped::row) pairs.push_back(outer.text(0) + inner.text(0));
                      }
                      return 0;
                  })
                    .ok());
    EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ba", "bb"}));

    ASSERT_TRUE(db.read([&](zel::records_tx& sql) {
                      zel::statement first(sql, all);
                      return first.step() == zel::stepped::row ? 0 : EIO;
                  })
                    .ok());
    const outcome added = run_tool({"put", t.dir(), "c", "3", "now"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(count_rows(db), 3);

    const outcome remade = run_tool({"remake", t.dir()});
    ASSERT_EQ(remade.status, 0) << remade.err;
    pairs.clear();
    ASSERT_TRUE(db.read([&](zel::records_tx& sql) {
                      zel::statement again(sql, all);
                      while (again.step() == zel::stepped::row)
                          pairs.push_back(again.text(0) + std::to_string(again.integer(1)));
                      return 0;
                  })
                    .ok());
    EXPECT_EQ(pairs, (std::vector<std::string>{"z7"}));
}

// A statement that fails says why with the code the header's table gives
// and a cause naming the file and SQLite's message, and its commit gives
// the same; a change counts its rows; a queue's table and a fixed table the
// database lacks are made by the layer.
TEST(records, a_failed_statement_gives_its_code_and_cause_and_tables_are_made_by_the_layer) {
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    zel::records& db = zel::records::of(t.dir());
    ASSERT_EQ(put_row(db, "taken", 1, zel::durability::later), 0);
    struct failing {
        const char* what;
        std::vector<const char*> sql;   // the last one fails
        int code;
        const char* message;
    };
    const std::vector<failing> cases = {
        {"no such table", {"SELECT 1 FROM nowhere"}, EIO, "no such table: nowhere"},
        {"a constraint", {"INSERT INTO counters (name, value) VALUES ('taken', 2)"}, EIO, "UNIQUE constraint failed"},
        {"a full database",
         {"PRAGMA max_page_count = 1", "INSERT INTO counters (name, value) VALUES ('big', zeroblob(100000))"},
         ENOSPC,
         "database or disk is full"},
    };
    for (const failing& c : cases) {
        SCOPED_TRACE(c.what);
        int code = 0;
        std::string cause;
        const zel::records_result r = db.commit(zel::durability::later, [&](zel::records_tx& tx) {
            for (size_t i = 0; i + 1 < c.sql.size(); ++i) (void)zel::statement(tx, c.sql[i]).step();
            zel::statement st(tx, c.sql.back());
            if (st.step() != zel::stepped::failed) return 0;
            code = st.error();
            cause = st.cause();
            return code;
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(cause.rfind(t.path("records.db") + ": ", 0), 0u) << cause;
        EXPECT_NE(cause.find(c.message), std::string::npos) << cause;
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.cause, cause);
    }
    EXPECT_EQ(count_rows(db), 1);

    int64_t changed = -1;
    bool queue_made = false, deaths_back = false;
    ASSERT_TRUE(db.commit(zel::durability::later, [&](zel::records_tx& tx) {
                      (void)zel::statement(tx, "PRAGMA max_page_count = 1000000").step();   // the connection's again
                      zel::statement all(tx, std::string("UPDATE counters SET value = value + 1 WHERE name <> '") +
                                                  zel::RECORDS_GENERATION_ROW + "'");
                      if (const int err = all.run(); err != 0) return err;
                      changed = all.changes();
                      if (const int err = zel::make_queue_table(tx, "Q\"1"); err != 0) return err;
                      queue_made = zel::table_exists(tx, "secq_Q\"1");
                      if (zel::make_queue_table(tx, "Q\"1") != EIO) return ENOTRECOVERABLE;
                      if (const int err = zel::statement(tx, "DROP TABLE local_deaths").run(); err != 0) return err;
                      if (const int err = zel::make_fixed_tables(tx); err != 0) return err;
                      deaths_back = zel::table_exists(tx, "local_deaths");
                      return 0;
                  })
                    .ok());
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(queue_made);
    EXPECT_TRUE(deaths_back);
    EXPECT_EQ(zel::queue_table("Q\"1"), "\"secq_Q\"\"1\"");
}

// The converter's builder makes a database whole under a name of its own,
// which every program then takes as the node's, with what it was given;
// one left unfinished holds nothing, and one that cannot be made says why.
TEST(records, a_built_database_is_the_nodes_and_an_unfinished_one_holds_nothing) {
    temp_folder t;
    const std::string building = t.path("records.db.building");
    const uint8_t key[8] = {1, 0, 0, 0, 2, 0, 0, 0}, bytes[3] = {7, 8, 9}, record[4] = {4, 3, 2, 1};
    const std::vector<zel::records_builder::element> elements = {{5, key, bytes}, {0, key, bytes}};
    {
        zel::records_builder b(building);
        ASSERT_EQ(b.made(), "");
        ASSERT_EQ(b.queue("Q1", elements, 1234, 56), "");
        ASSERT_EQ(b.queue("Q2", {}, 1, 2), "");
        ASSERT_EQ(b.object(9, true, record), "");
        ASSERT_EQ(b.counter("fs_next_number", 10), "");
        EXPECT_NE(b.queue("Q1", {}, 0, 0), "");   // the second of one name fails, and so does the rest
        EXPECT_NE(b.finish(), "");
    }
    {
        zel::records_builder b(building);
        ASSERT_EQ(b.queue("Q1", elements, 1234, 56), "");
        ASSERT_EQ(b.object(9, true, record), "");
        ASSERT_EQ(b.counter("fs_next_number", 10), "");
        ASSERT_EQ(b.finish(), "");
    }
    EXPECT_FALSE(fs::exists(building + "-journal"));
    fs::rename(building, t.path("records.db"));
    ASSERT_EQ(zel::records::make(t.dir()), "");   // as the converter opens it last
    zel::records& db = zel::records::of(t.dir());
    std::vector<std::string> rows;
    ASSERT_TRUE(db.read([&](zel::records_tx& tx) {
                      for (const char* sql :
                           {"SELECT name || ':' || last_seconds || '.' || last_sequence FROM secq_queues",
                            "SELECT id || ':' || hex(key) || ':' || hex(element) FROM \"secq_Q1\" ORDER BY id",
                            "SELECT number || ':' || provisional || ':' || hex(record) FROM fs_objects",
                            "SELECT name || ':' || value FROM counters"}) {
                          zel::statement st(tx, sql);
                          while (st.step() == zel::stepped::row) rows.push_back(st.text(0));
                      }
                      return 0;
                  })
                    .ok());
    EXPECT_EQ(rows, (std::vector<std::string>{"Q1:1234.56", "0:0100000002000000:070809", "5:0100000002000000:070809",
                                              "9:1:04030201", "fs_next_number:10"}));

    zel::records_builder nowhere(t.path("no/such/folder/records.db"));
    EXPECT_NE(nowhere.made().find(t.path("no/such/folder/records.db") + ": "), std::string::npos) << nowhere.made();
    EXPECT_EQ(nowhere.object(1, false, record), nowhere.made());
}

// Eight processes writing at once, each as fast as it can: every one makes
// steady progress (none is starved by the others).
TEST(records, eight_writers_at_once_each_make_steady_progress) {
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    constexpr int kWriters = 8;
    constexpr auto kRun = std::chrono::milliseconds(2000);
    std::vector<pid_t> pids;
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            zel::records& db = zel::records::of(t.dir());
            std::this_thread::sleep_until(start);
            const auto end = start + kRun;
            // Each writer counts its commits in its own row and notes the
            // longest it waited for one.
            int64_t n = 0, worst_ms = 0;
            while (std::chrono::steady_clock::now() < end) {
                const auto before = std::chrono::steady_clock::now();
                if (put_row(db, "w" + std::to_string(w), ++n, zel::durability::later) != 0) _exit(2);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - before).count();
                if (took > worst_ms) worst_ms = took;
            }
            if (put_row(db, "worst" + std::to_string(w), worst_ms, zel::durability::now) != 0) _exit(3);
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    zel::records& db = zel::records::of(t.dir());
    int64_t total = 0, least = INT64_MAX;
    for (int w = 0; w < kWriters; ++w) {
        int64_t commits = 0, worst = 0;
        ASSERT_TRUE(db.read([&](zel::records_tx& sql) {
                          zel::statement a(sql, "SELECT value FROM counters WHERE name = ?");
                          a.bind(1, "w" + std::to_string(w));
                          if (a.step() == zel::stepped::row) commits = a.integer(0);
                          zel::statement b(sql, "SELECT value FROM counters WHERE name = ?");
                          b.bind(1, "worst" + std::to_string(w));
                          if (b.step() == zel::stepped::row) worst = b.integer(0);
                          return 0;
                      })
                        .ok());
        total += commits;
        least = std::min(least, commits);
        // Far below any agent's time-out.
        EXPECT_LT(worst, 1000) << "writer " << w << " waited " << worst << " ms for one commit";
    }
    std::printf("8 writers: %lld commits in all, the least by one writer %lld\n", static_cast<long long>(total),
                static_cast<long long>(least));
    // A fair share is total / 8; a starved writer gets next to nothing.
    EXPECT_GT(least, total / kWriters / 4) << "a writer made " << least << " of " << total << " commits";
}

// A database the program may not use is refused before anything is
// written to it or beside it: the folder holds the same files with the same
// bytes afterwards, and no -wal or -shm was made. A companion file SQLite
// would open (a journal it would play back, a FIFO it would hang on) is
// refused as the database itself is.
TEST(records, a_refused_database_and_its_companions_are_left_byte_for_byte) {
    struct row {
        const char* what;
        std::function<void(const temp_folder&)> plant;
        const char* cause;
    };
    const auto newer = [](const temp_folder& t) {
        ASSERT_EQ(zel::records::make(t.dir()), "");
        sqlite3* db = nullptr;
        sqlite3_open(t.path("records.db").c_str(), &db);
        sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    const std::vector<row> rows = {
        {"another application's database", [](const temp_folder& t) { other_database(t.path("records.db"), "DELETE"); },
         "is not a node's records database (application id 0)"},
        {"another application's database in WAL mode",
         [](const temp_folder& t) { other_database(t.path("records.db"), "WAL"); },
         "is not a node's records database (application id 0)"},
        {"a zero-length file", [](const temp_folder& t) { std::ofstream(t.path("records.db")); }, "is empty"},
        {"records of a newer version", newer, "has records of version 2"},
        {"a rollback journal beside the records",
         [](const temp_folder& t) {
             ASSERT_EQ(zel::records::make(t.dir()), "");
             // A journal's header, as another database's hot journal starts.
             std::ofstream(t.path("records.db-journal"), std::ios::binary)
                 << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) << std::string(4088, '\1');
         },
         "is a rollback journal"},
        {"a FIFO at the journal's name",
         [](const temp_folder& t) {
             ASSERT_EQ(zel::records::make(t.dir()), "");
             ASSERT_EQ(mkfifo(t.path("records.db-journal").c_str(), 0600), 0);
         },
         "is not a regular file"},
        {"a FIFO at the log's name",
         [](const temp_folder& t) {
             ASSERT_EQ(zel::records::make(t.dir()), "");
             ASSERT_EQ(mkfifo(t.path("records.db-wal").c_str(), 0600), 0);
         },
         "is not a regular file"},
        {"a link at the shared memory's name",
         [](const temp_folder& t) {
             ASSERT_EQ(zel::records::make(t.dir()), "");
             fs::create_symlink("/dev/null", t.path("records.db-shm"));
         },
         "is a symbolic link"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_folder t;
        r.plant(t);
        const auto before = folder_bytes(t.dir());
        // Each program that opens the records, and a maker too, may not
        // take another's database for an empty one.
        for (const bool create : {false, true}) {
            const outcome o = in_child(t.dir(), [&] {
                if (create) make_or_stop(t.dir());
                (void)zel::records::of(t.dir());
            });
            if (create && std::string(r.what) == "a zero-length file") {
                EXPECT_EQ(o.status, 0) << o.err;   // the one a maker may make
                continue;
            }
            EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
            EXPECT_NE(o.err.find(r.cause), std::string::npos) << o.err;
            EXPECT_EQ(folder_bytes(t.dir()), before) << (create ? "made" : "opened");
        }
    }
}

// A node reached through a linked folder above it (its parent, or its own
// name) is made and used as any other; a link at the records' own name is
// still refused (see the first test).
TEST(records, a_node_reached_through_linked_folders_is_made_and_used) {
    temp_folder t;
    fs::create_directories(t.path("real/node"));
    fs::create_directory_symlink(t.path("real"), t.path("parent"));
    fs::create_directory_symlink(t.path("real/node"), t.path("named"));
    for (const std::string& node : {t.path("parent/node"), t.path("named")}) {
        SCOPED_TRACE(node);
        const outcome o = in_child(t.dir(), [&] {
            make_or_stop(node);
            _exit(put_row(zel::records::of(node), node, 1, zel::durability::now));
        });
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(run_tool({"put", node, "again", "2", "now"}).status, 0);
    }
    zel::records& db = zel::records::of(t.path("real/node"));
    EXPECT_EQ(count_rows(db), 3);
    zel::records::forget(t.path("real/node"));
}

// SQLite keeps its locks per file and process: a child must never use a
// connection it inherited open. The records close every idle connection
// before a fork, so that a child opens its own (and the parent opens its
// again); a child forked from inside a transaction inherits it open and is
// stopped at its first use, whether of that connection or of a new one.
TEST(records, a_forked_child_uses_the_records_only_through_a_connection_of_its_own) {
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    zel::records& db = zel::records::of(t.dir());
    ASSERT_EQ(put_row(db, "parent", 1, zel::durability::now), 0);
    outcome o = in_child(t.dir(), [&] { _exit(put_row(db, "idle fork", 2, zel::durability::now)); });
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<std::pair<const char*, std::function<void()>>> uses = {
        {"the inherited connection", [&] { _exit(put_row(db, "child", 3, zel::durability::now)); }},
        {"a connection of its own", [&] { _exit(put_row(zel::records::of(t.dir()), "child", 3, zel::durability::now)); }},
        {"a read", [&] { _exit(count_rows(zel::records::of(t.dir())) >= 0 ? 0 : 1); }},
    };
    for (const auto& [what, use] : uses) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(db.commit(zel::durability::later, [&](zel::records_tx&) {
                          o = in_child(t.dir(), use);
                          return 0;
                      })
                        .ok());
        EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
        EXPECT_NE(o.err.find("forked"), std::string::npos) << o.err;
    }
    EXPECT_EQ(count_rows(db), 2);
}

// A writer stopped inside its transaction (Ctrl-Z, a debugger) fails the
// others' changes once the wait's bound has passed, whether it holds the
// write lock or its turn; it never hangs them. Once it goes on, so do they.
TEST(records, a_change_waits_for_a_stopped_writer_only_within_the_bound) {
    constexpr int kBoundMs = 300;
    const std::map<std::string, std::string> bound{{"ZEL_RECORDS_WAIT_MS", std::to_string(kBoundMs)}};
    struct row {
        const char* what;
        std::function<pid_t(const temp_folder&)> hold;   // the holder's pid, or 0 for the test's own turn
    };
    const std::vector<row> rows = {
        {"a writer stopped with the write lock",
         [&](const temp_folder& t) {
             std::string tool = std::string(ZEL_BIN_DIR) + "/records_tool", hold = "hold", dir = t.dir(),
                         mark = t.path("held");
             char* argv[] = {tool.data(), hold.data(), dir.data(), mark.data(), nullptr};
             pid_t pid = 0;
             EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
             for (int i = 0; i < 5000 && !fs::exists(t.path("held")); ++i) usleep(1000);
             return pid;
         }},
        {"a writer holding its turn", [](const temp_folder&) { return pid_t{0}; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_folder t;
        ASSERT_EQ(zel::records::make(t.dir()), "");
        // The turn's work byte, held as a writer in its turn holds it.
        const int lock = open(t.path("records.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1;
        fl.l_len = 1;
        const pid_t holder = r.hold(t);
        if (holder == 0) {
            ASSERT_EQ(fcntl(lock, F_OFD_SETLK, &fl), 0);
        }
        const auto start = std::chrono::steady_clock::now();
        const outcome o = run_tool({"put", t.dir(), "waiter", "1", "now"}, bound);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   start).count();
        EXPECT_EQ(o.status, ETIMEDOUT) << o.err;
        EXPECT_NE(o.err.find("past the wait's bound"), std::string::npos) << o.err;
        EXPECT_GE(waited, kBoundMs);
        EXPECT_LT(waited, kBoundMs + 3000);
        // The holder goes on and commits; then the change goes through.
        if (holder != 0) {
            kill(holder, SIGCONT);
            int st = 0;
            waitpid(holder, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        close(lock);
        EXPECT_EQ(run_tool({"put", t.dir(), "waiter", "1", "now"}, bound).status, 0);
    }
}

// A sync that fails stops the program at once, naming the file and the
// system's cause: the kernel reports a writeback error once, and a later
// sync would count the commits before it as durable.
TEST(records, a_failed_sync_stops_the_program_with_the_file_and_its_cause) {
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* fails;   // the path's end whose first sync fails
    };
    temp_folder t;
    ASSERT_EQ(zel::records::make(t.dir()), "");
    const std::vector<row> rows = {
        {"a commit made durable now", {"put", t.dir(), "now", "1", "now"}, "records.db-wal"},
        {"a step's sync of a commit left for later", {"put", t.dir(), "later", "1", "sync"}, "records.db-wal"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const outcome o = run_tool(r.args, {{"ZEL_FAIL_SYNC_SUFFIX", r.fails}});
        EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
        EXPECT_NE(o.err.find(r.fails), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(std::strerror(EIO)), std::string::npos) << o.err;
    }
    // Without the failure the node goes on.
    EXPECT_EQ(run_tool({"put", t.dir(), "after", "2", "now"}).status, 0);
}

}  // namespace
