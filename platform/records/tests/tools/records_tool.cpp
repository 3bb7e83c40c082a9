// A program of its own on a node's records, for the tests of the records:
// another process that commits, holds a transaction open, or makes a table
// anew, started with exec so that it inherits no connection.
//   records_tool put NODE NAME VALUE now|later|lazy|sync   a row of counters
//       (sync: left for later, then the step's sync)
//   records_tool hold NODE MARK                        a write transaction
//       that writes a row, creates the file MARK, stops itself (SIGSTOP)
//       and commits once continued
//   records_tool remake NODE                           counters made anew
// Exit status: 0, or the failed call's code with its cause on stderr.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zel_records.h"

namespace {

int finish(const zel::records_result& r) {
    if (!r.ok()) std::fprintf(stderr, "records_tool: %d %s\n", r.code, r.cause.c_str());
    return r.code;
}

int put(zel::records& db, const std::string& name, int64_t value, zel::durability when) {
    return finish(db.commit(when, [&](zel::records_tx& sql) {
        zel::statement st(sql, "INSERT OR REPLACE INTO counters (name, value) VALUES (?, ?)");
        st.bind(1, name).bind(2, value);
        return st.step() == zel::stepped::done ? 0 : EIO;
    }));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 2 ? argv[1] : "";
    if (what == "put" && argc == 6) {
        const std::string when = argv[5];
        const zel::durability d = when == "now"                      ? zel::durability::now
                                  : when == "later" || when == "sync" ? zel::durability::later
                                                                      : zel::durability::lazy;
        zel::records& db = zel::records::of(argv[2]);
        const int rc = put(db, argv[3], std::atoll(argv[4]), d);
        return rc != 0 || when != "sync" ? rc : finish(db.sync());
    }
    if (what == "hold" && argc == 4) {
        const std::string mark = argv[3];
        return finish(zel::records::of(argv[2]).commit(zel::durability::now, [&](zel::records_tx& sql) {
            zel::statement st(sql, "INSERT OR REPLACE INTO counters (name, value) VALUES ('held', 1)");
            if (st.step() != zel::stepped::done) return EIO;
            const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return errno;
            close(fd);
            raise(SIGSTOP);
            return 0;
        }));
    }
    if (what == "remake" && argc == 3) {
        return finish(zel::records::of(argv[2]).commit(zel::durability::now, [](zel::records_tx& sql) {
            for (const char* change : {"DROP TABLE counters",
                                       "CREATE TABLE counters (value INTEGER NOT NULL, name TEXT PRIMARY KEY) "
                                       "WITHOUT ROWID",
                                       "INSERT INTO counters VALUES (7, 'z')"})
                if (zel::statement(sql, change).step() != zel::stepped::done) return EIO;
            return 0;
        }));
    }
    std::fprintf(stderr, "usage: records_tool put NODE NAME VALUE now|later|lazy|sync | hold NODE MARK | remake NODE\n");
    return 2;
}
