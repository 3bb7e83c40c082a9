// The node's records database: refused when it cannot be trusted, each
// writer's turn in order, and a sync only where a commit is not yet durable.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zel_durable.h"
#include "zel_records.h"

namespace {

namespace fs = std::filesystem;

// Tests a node's records database from the outside: a test makes or spoils one in a temporary
// folder, then opens, commits, reads or syncs it and checks the result. Opening a database that is
// refused ends the whole program, so such calls run in a forked child, and the parent checks the
// exit status and the text on stderr. Children also play the other processes whose commits must
// mix with this one's. Rows go into the counters table through put_row in most places, and
// count_rows or a direct read looks at what was kept. A folder object must outlive the use of its
// database, as its destructor forgets the database and deletes the files.
class temp_folder {
public:
    temp_folder() {
        std::string t = "/tmp/zel_records.XXXXXX";
        // mkdtemp replaces the X characters inside t's own buffer, so t holds the real folder name
        // only after this call.
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        dir_ = t;
    }
    ~temp_folder() {
        // Comes before the removal, so that the records library is told to let go of the folder
        // while its files still exist.
        zel::records::forget(dir_);
        // With an error code remove_all reports a failed removal instead of throwing, which a
        // destructor must not do.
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
    // The exit code, or 128 plus the signal number when a signal ended the child.
    int status = -1;
    std::string err;
};
// The child works on a copy of the parent's memory, so whatever `f` changes in captured variables
// is lost; only the status and the stderr text come back. `f` may end the child with its own _exit
// code, and a plain return counts as 0.
template <typename F>
outcome in_child(const std::string& folder, F f) {
    const std::string err_file = folder + "/child.err";
    const pid_t pid = fork();
    if (pid == 0) {
        // From here on the child's stderr goes to the file that the parent reads after the wait;
        // 99 marks a child that could not set this up.
        if (!freopen(err_file.c_str(), "w", stderr)) _exit(99);
        f();
        // _exit skips destructors and exit handlers: a normal end could run the parent's cleanup
        // in the child too, or carry on with the remaining tests.
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::ifstream in(err_file);
    // A child that calls _exit(3) gives 3; one killed by signal 9 gives 128 + 9 = 137.
    outcome o{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st),
              std::string(std::istreambuf_iterator<char>(in), {})};
    fs::remove(err_file);
    return o;
}

// The body's return value comes back as the result of read, where 0 means success. When the read
// fails, n stays -1, a count no table can have, so the caller's comparison fails as well.
int64_t count_rows(zel::records& db) {
    int64_t n = -1;
    EXPECT_EQ(db.read([&](sqlite3* sql) {
        zel::statement st(sql, "SELECT count(*) FROM counters");
        if (st.step() != SQLITE_ROW) return EIO;
        n = st.integer(0);
        return 0;
    }),
              0);
    return n;
}

// Returns 0 or an error number. REPLACE lets a caller use one name again with a new value, as the
// eight writers do for their running counts. Called inside the body of another commit, it joins
// that transaction.
int put_row(zel::records& db, const std::string& name, int64_t value, zel::durability when) {
    return db.commit(when, [&](sqlite3* sql) {
        zel::statement st(sql, "INSERT OR REPLACE INTO counters (name, value) VALUES (?, ?)");
        // Parameters are numbered from 1, while the result columns read with integer() and text()
        // are numbered from 0.
        st.bind(1, name).bind(2, value);
        return st.step() == SQLITE_DONE ? 0 : EIO;
    });
}

// Every way a database may not be trusted: the program stops, naming the
// file and why.
TEST(records, a_database_that_cannot_be_trusted_stops_the_program_with_its_cause) {
    // `spoil` brings a fresh folder into the bad state, `cause` is a part of the message that must
    // then appear on stderr, and `what` only labels a failure.
    struct row {
        const char* what;
        std::function<void(const temp_folder&)> spoil;
        const char* cause;
    };
    const std::vector<row> rows = {
        {"missing", [](const temp_folder&) {}, "is missing"},
        {"not a database",
         [](const temp_folder& t) { std::ofstream(t.path("records.db")) << std::string(8192, 'x'); },
         "file is not a database"},
        {"a symbolic link",
         [](const temp_folder& t) {
             // The database behind the link is a good one, so the link itself is the only ground
             // for refusal.
             zel::records::make(t.path("elsewhere"));
             fs::create_symlink(t.path("elsewhere/records.db"), t.path("records.db"));
         },
         "is a symbolic link"},
        {"a hard link",
         [](const temp_folder& t) {
             // Again a good database, now with two names for one file; the link count is what
             // gives it away.
             zel::records::make(t.path("elsewhere"));
             fs::create_hard_link(t.path("elsewhere/records.db"), t.path("records.db"));
         },
         "has other hard links"},
        {"another SQLite database",
         [](const temp_folder& t) {
             // A well-formed SQLite file, so a check of the file format alone would accept it;
             // only its content shows that it is not a node's.
             sqlite3* db = nullptr;
             sqlite3_open(t.path("records.db").c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE x (y)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "is not a node's records database"},
        {"damaged",
         [](const temp_folder& t) {
             zel::records::make(t.dir());
             // Many rows, so that the tables span pages; then a page's
             // bytes overwritten in the middle of the file.
             sqlite3* db = nullptr;
             sqlite3_open(t.path("records.db").c_str(), &db);
             // Leaving WAL mode brings everything into records.db itself, so no log file is left
             // holding good copies of the pages that are overwritten next. Each name carries 80
             // hex digits, so 3000 rows take well over 200 KB, far beyond the spot that is hit.
             sqlite3_exec(db,
                          "PRAGMA journal_mode=DELETE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                          "WHERE i < 3000) INSERT INTO counters SELECT 'row' || i || hex(randomblob(40)), i FROM n",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
             std::fstream f(t.path("records.db"), std::ios::in | std::ios::out | std::ios::binary);
             // 4096 * 5 + 100 = 20580, which is 100 bytes into the sixth 4096-byte block; the 3000
             // bytes end at 23580, before the next block at 24576. The start of the file stays
             // whole, so it still looks like a SQLite database and the damage shows only when the
             // content is checked.
             f.seekp(4096 * 5 + 100);
             const std::string junk(3000, '\x5a');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         "fails its check"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_folder t;
        // Both link cases make their real database here. It lies inside the test's folder, and so
        // on the same file system, which a hard link needs.
        fs::create_directory(t.path("elsewhere"));
        r.spoil(t);
        // The call is expected not to return; if it does, the child exits with 0 and the status
        // check below fails.
        const outcome o = in_child(t.dir(), [&] { (void)zel::records::of(t.dir()); });
        EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
        // The message must name the path in the node's folder, also in the link cases, where the
        // real file lies under elsewhere.
        EXPECT_NE(o.err.find(t.path("records.db")), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(r.cause), std::string::npos) << o.err;
    }
}

// A database whose making a kill cut short, before its first commit, is made
// again by the next that may make one; one that holds anything is not.
TEST(records, a_database_cut_short_in_its_making_is_made_again_and_only_that) {
    // Switching to WAL mode writes the database header and creates no table, which gives the state
    // of a making that was cut short. `more` then adds content, or nothing when it is empty.
    const auto header_only = [](const std::string& path, const char* more) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, more, nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    temp_folder t;
    header_only(t.path("records.db"), "");
    // Makes sure that the case is a file with a header and not an empty one, which would test
    // something else.
    ASSERT_GT(fs::file_size(t.path("records.db")), 0u);
    // Opening alone never makes a database.
    outcome o = in_child(t.dir(), [&] { (void)zel::records::of(t.dir()); });
    EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
    o = in_child(t.dir(), [&] {
        zel::records::make(t.dir());
        // The commit shows that the counters table really exists after the making; exit code 3
        // marks a commit that failed.
        if (put_row(zel::records::of(t.dir()), "made", 1, zel::durability::now) != 0) _exit(3);
    });
    EXPECT_EQ(o.status, 0) << o.err;

    temp_folder holding;
    // The same header, but with one table in it: making must now refuse, since starting again
    // would destroy what the file holds.
    header_only(holding.path("records.db"), "CREATE TABLE kept (x)");
    o = in_child(holding.dir(), [&] { zel::records::make(holding.dir()); });
    EXPECT_EQ(o.status, zel::RECORDS_REFUSED) << o.err;
    EXPECT_NE(o.err.find("is not a node's records database"), std::string::npos) << o.err;
}

TEST(records, another_users_database_is_refused) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user (this test runs as uid " << geteuid() << ")";
    temp_folder t;
    zel::records::make(t.dir());
    // Any uid other than root's 0 would do. Root can still read the file, so the refusal must come
    // from the check of the owner and not from a failed open.
    ASSERT_EQ(chown(t.path("records.db").c_str(), 12345, 12345), 0);
    const outcome o = in_child(t.dir(), [&] { (void)zel::records::of(t.dir()); });
    EXPECT_EQ(o.status, zel::RECORDS_REFUSED);
    EXPECT_NE(o.err.find("belongs to another user"), std::string::npos) << o.err;
}

// A node made with the old record files is told how to convert.
TEST(records, a_node_of_record_files_is_refused_with_the_command_that_converts_it) {
    temp_folder t;
    // The folder holds no records.db, so without a look at the old files this would be reported as
    // a missing database.
    fs::create_directories(t.path("objects"));
    std::ofstream(t.path("objects/counter")) << "ZFSC";
    const outcome o = in_child(t.dir(), [&] { (void)zel::records::of(t.dir()); });
    EXPECT_EQ(o.status, zel::RECORDS_REFUSED);
    // The folder is part of the expected text, so the command can be run just as it is printed.
    EXPECT_NE(o.err.find("zelrecords convert " + t.dir()), std::string::npos) << o.err;
}

// A commit is kept by the kernel at once; a sync is spent only where one is
// owed and not yet durable, and covers other processes' commits that were
// read.
TEST(records, a_sync_is_spent_only_where_a_commit_is_not_yet_durable) {
    temp_folder t;
    zel::records::make(t.dir());
    zel::records& db = zel::records::of(t.dir());
    ASSERT_EQ(db.sync(), 0);   // the first sync of a process always syncs
    // A row committed by another process, left for its later sync.
    const auto other_commits = [&](const char* key, int value) {
        // The child ends with put_row's own result, so the status is 0 for a commit that worked
        // and an error number otherwise.
        return in_child(t.dir(), [&] {
                   zel::records& other = zel::records::of(t.dir());
                   _exit(put_row(other, key, value, zel::durability::later));
               })
            .status;
    };
    // `run` returns 0 on success, and `syncs` is by how much syncs_made() must grow in this
    // process while it runs.
    struct step {
        const char* what;
        std::function<int()> run;
        uint64_t syncs;
    };
    // The order matters, as each step starts from what the earlier ones left unsynced. Rows a and
    // b leave one debt that a single sync pays, so the sync after it costs 0. The lazy row e
    // leaves no debt, but the sync owed for f makes both durable.
    const std::vector<step> steps = {
        {"nothing committed since", [&] { return db.sync(); }, 0},
        {"a commit left for later", [&] { return put_row(db, "a", 1, zel::durability::later); }, 0},
        {"another one", [&] { return put_row(db, "b", 2, zel::durability::later); }, 0},
        {"the step's sync covers both", [&] { return db.sync(); }, 1},
        {"and nothing is left", [&] { return db.sync(); }, 0},
        {"a commit made durable now", [&] { return put_row(db, "c", 3, zel::durability::now); }, 1},
        {"a lazy commit is owed by no sync", [&] { return put_row(db, "e", 5, zel::durability::lazy); }, 0},
        {"so a sync finds nothing owed", [&] { return db.sync(); }, 0},
        {"an owed commit after it", [&] { return put_row(db, "f", 6, zel::durability::later); }, 0},
        {"whose sync carries both", [&] { return db.sync(); }, 1},
        {"another process's commit, then a sync here",
         [&] {
             // This process has nothing of its own to sync here; the sync is owed only because of
             // row d, which the other process left for later.
             const int rc = other_commits("d", 4);
             return rc != 0 ? rc : db.sync();
         },
         1},
        {"another process's commit, then a commit made durable now here",
         [&] {
             // The sync made for h comes after g was committed and so covers it too, which is why
             // the next step expects 0.
             const int rc = other_commits("g", 7);
             return rc != 0 ? rc : put_row(db, "h", 8, zel::durability::now);
         },
         1},
        {"whose sync covered the other's too", [&] { return db.sync(); }, 0},
        {"a commit made durable now, then another process's commit and a sync here",
         [&] {
             // The first sync is spent on i before j exists, so it cannot cover j and the sync at
             // the end has to make a second one.
             int rc = put_row(db, "i", 9, zel::durability::now);
             if (rc == 0) rc = other_commits("j", 10);
             return rc != 0 ? rc : db.sync();
         },
         2},
        {"commits joined to a step's transaction, one durable now: one sync when the step commits",
         [&] {
             // The outer commit asks for no sync, k asks for one now and l for one later. The
             // strongest wish decides, and it is met once, when the outer transaction commits, not
             // at each inner call.
             return db.commit(zel::durability::lazy, [&](sqlite3*) {
                 const int rc = put_row(db, "k", 11, zel::durability::now);
                 return rc != 0 ? rc : put_row(db, "l", 12, zel::durability::later);
             });
         },
         1},
        {"commits joined to a lazy step, one owed: owed by the step", [&] {
             // Here the strongest wish is `later`, so the step itself makes no sync but leaves a
             // debt, which the following step pays.
             return db.commit(zel::durability::lazy, [&](sqlite3*) { return put_row(db, "m", 13, zel::durability::later); });
         },
         0},
        {"which the next sync makes durable", [&] { return db.sync(); }, 1},
    };
    for (const step& s : steps) {
        // Only the growth during the step is compared, so the syncs made before it do not matter.
        const uint64_t before = zel::syncs_made();
        EXPECT_EQ(s.run(), 0) << s.what;
        EXPECT_EQ(zel::syncs_made() - before, s.syncs) << s.what;
    }
    // One row for each letter from a to m, including d, g and j, which came from other processes.
    EXPECT_EQ(count_rows(db), 13);
}

// A commit joined to an open transaction whose body fails takes back only
// its own changes: the transaction's others commit.
TEST(records, a_failed_joined_commit_takes_back_only_its_own_changes) {
    temp_folder t;
    zel::records::make(t.dir());
    zel::records& db = zel::records::of(t.dir());
    // Holds the inner commit's result, so that it can be checked apart from the outer one's.
    int joined = 0;
    ASSERT_EQ(db.commit(zel::durability::now, [&](sqlite3*) {
        if (const int rc = put_row(db, "kept", 1, zel::durability::later); rc != 0) return rc;
        // The insert works and the body then reports ENOSPC on purpose, so there is a real change
        // to take back. EIO would mean that the insert itself had failed, which the check of
        // `joined` tells apart.
        joined = db.commit(zel::durability::later, [&](sqlite3* sql) {
            zel::statement st(sql, "INSERT INTO counters (name, value) VALUES ('gone', 2)");
            return st.step() == SQLITE_DONE ? ENOSPC : EIO;
        });
        // Shows that the transaction can still be written to after the inner failure. The outer
        // body returns this result and not `joined`; returning `joined` would make the outer
        // commit fail as well.
        return put_row(db, "after", 3, zel::durability::later);
    }),
              0);
    EXPECT_EQ(joined, ENOSPC);
    std::vector<std::string> names;
    ASSERT_EQ(db.read([&](sqlite3* sql) {
        zel::statement st(sql, "SELECT name FROM counters ORDER BY name");
        while (st.step() == SQLITE_ROW) names.push_back(st.text(0));
        return 0;
    }),
              0);
    EXPECT_EQ(names, (std::vector<std::string>{"after", "kept"}));
}

// Statements are kept prepared between uses: the same text used twice at
// once works, one left in the middle of its rows holds no snapshot, and one
// kept while another process makes its table anew reads the new table.
TEST(records, kept_statements_serve_nested_uses_and_other_processes_changes) {
    temp_folder t;
    zel::records::make(t.dir());
    zel::records& db = zel::records::of(t.dir());
    ASSERT_EQ(put_row(db, "a", 1, zel::durability::later), 0);
    ASSERT_EQ(put_row(db, "b", 2, zel::durability::later), 0);
    const char* all = "SELECT name, value FROM counters ORDER BY name";
    std::vector<std::string> pairs;
    ASSERT_EQ(db.read([&](sqlite3* sql) {
        // The inner statement has the same text and runs while the outer one is between two rows.
        // If both shared one cursor, the inner loop would move the outer one; with two, the rows a
        // and b give the four pairs aa, ab, ba and bb.
        zel::statement outer(sql, all);
        while (outer.step() == SQLITE_ROW) {
            zel::statement inner(sql, all);
            while (inner.step() == SQLITE_ROW) pairs.push_back(outer.text(0) + inner.text(0));
        }
        return 0;
    }),
              0);
    EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ba", "bb"}));

    ASSERT_EQ(db.read([&](sqlite3* sql) {
        // Goes out of scope after one of its two rows, so the statement is put away in the middle
        // of its result.
        zel::statement first(sql, all);
        return first.step() == SQLITE_ROW ? 0 : EIO;
    }),
              0);
    const outcome added = in_child(t.dir(), [&] { _exit(put_row(zel::records::of(t.dir()), "c", 3, zel::durability::now)); });
    ASSERT_EQ(added.status, 0) << added.err;
    // A snapshot still held from the read above would show 2 rows here, without the one the child
    // has just added.
    EXPECT_EQ(count_rows(db), 3);

    // The new table has its columns the other way round, so a statement still laid out for the old
    // table could not give the right answer by chance.
    const outcome remade = in_child(t.dir(), [&] {
        _exit(zel::records::of(t.dir()).commit(zel::durability::now, [](sqlite3* sql) {
            return sqlite3_exec(sql,
                                "DROP TABLE counters; CREATE TABLE counters (value INTEGER NOT NULL, name TEXT "
                                "PRIMARY KEY) WITHOUT ROWID; INSERT INTO counters VALUES (7, 'z')",
                                nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : EIO;
        }));
    });
    ASSERT_EQ(remade.status, 0) << remade.err;
    pairs.clear();
    ASSERT_EQ(db.read([&](sqlite3* sql) {
        // Uses the same text as before the change; name 'z' and value 7 must come out as z7.
        zel::statement again(sql, all);
        while (again.step() == SQLITE_ROW) pairs.push_back(again.text(0) + std::to_string(again.integer(1)));
        return 0;
    }),
              0);
    EXPECT_EQ(pairs, (std::vector<std::string>{"z7"}));
}

// Eight processes writing at once, each as fast as it can: every one makes
// steady progress (none is starved by the others).
TEST(records, eight_writers_at_once_each_make_steady_progress) {
    temp_folder t;
    zel::records::make(t.dir());
    constexpr int kWriters = 8;
    constexpr auto kRun = std::chrono::milliseconds(2000);
    std::vector<pid_t> pids;
    // Leaves 300 ms for all the forks, so that the writers begin together and the first gets no
    // head start.
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Opened after the fork, so each writer comes to the database as a process of its own.
            zel::records& db = zel::records::of(t.dir());
            std::this_thread::sleep_until(start);
            const auto end = start + kRun;
            // Each writer counts its commits in its own row and notes the
            // longest it waited for one.
            int64_t n = 0, worst_ms = 0;
            while (std::chrono::steady_clock::now() < end) {
                const auto before = std::chrono::steady_clock::now();
                // n goes up with each commit and is the value stored, so a row w3 with value 57
                // means that writer 3 made 57 commits. A failed commit ends the writer with code
                // 2.
                if (put_row(db, "w" + std::to_string(w), ++n, zel::durability::later) != 0) _exit(2);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - before).count();
                if (took > worst_ms) worst_ms = took;
            }
            if (put_row(db, "worst" + std::to_string(w), worst_ms, zel::durability::now) != 0) _exit(3);
            // The child must end here; going on would take it back into the loop, where it would
            // fork writers itself.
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
    // `least` starts at the top of its range, so the first writer's count replaces it. The bound
    // at the end is a quarter of a fair share: of 8000 commits in all, each writer must have made
    // more than 8000 / 8 / 4 = 250.
    int64_t total = 0, least = INT64_MAX;
    for (int w = 0; w < kWriters; ++w) {
        // A row that is not found leaves 0, and a writer with 0 commits fails the check of the
        // least.
        int64_t commits = 0, worst = 0;
        ASSERT_EQ(db.read([&](sqlite3* sql) {
            zel::statement a(sql, "SELECT value FROM counters WHERE name = ?");
            a.bind(1, "w" + std::to_string(w));
            if (a.step() == SQLITE_ROW) commits = a.integer(0);
            zel::statement b(sql, "SELECT value FROM counters WHERE name = ?");
            b.bind(1, "worst" + std::to_string(w));
            if (b.step() == SQLITE_ROW) worst = b.integer(0);
            return 0;
        }),
                  0);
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

}  // namespace
