// The file server's part of the node check: every record intact, filed
// under its own number and naming its own data file (objects/<number>.<type>),
// the counter readable and ahead of every number in use, each complete
// server object's file holding the length its record says, each agent
// object's file a regular file an agent object can be, and no data file that
// no record names.
//
// It holds the store lock, so that no record, counter or data file is seen
// half way through a change. Repaired: a counter that is behind or cannot be
// read (set past every number in use, so that none is issued again), an
// intact record filed under another row than its own number (filed again
// under its own, when that row is free), a garbled provisional record (a
// power cut came before its write's first durable point: it held nothing
// durable) and a data file no record names (what a removal cut short between
// its record and its file leaves). The number an intact record holds names
// its data file whatever row it sits under: that file is never removed. A
// garbled or foreign lasting record, and an agent object's file that is
// missing or not a regular file, cannot be rebuilt from anything and stay
// faults.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/zelfs/fs_store.h"
#include "zel_cause.h"
#include "zelfs_admin.h"

namespace zelfs {

namespace {

constexpr int64_t kLastNumber = 0xFFFFFFFE;   // the highest an object may have

std::string hex(uint32_t number) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", number);
    return text;
}

// A row as it is stored, its number as SQLite holds it (a damaged one may be
// anything).
struct stored {
    int64_t row = 0;
    bool provisional = false;
    std::vector<uint8_t> bytes;
    bool intact = false;   // the record decodes
    object_record rec;     // when intact
    uint32_t held() const { return intact ? object_number(rec.ufid) : 0; }
    bool row_valid() const { return row >= 1 && row <= kLastNumber; }
    bool filed_right() const { return intact && row == int64_t{held()}; }
};

std::string row_text(int64_t row) {
    return row >= 1 && row <= kLastNumber ? hex(static_cast<uint32_t>(row)) : std::to_string(row);
}

[[nodiscard]] zel::records_result load_rows(const std::string& objects, std::vector<stored>* rows) {
    return records_of(objects).read([&](zel::records_tx& sql) {
        zel::statement all(sql, "SELECT number, provisional, record FROM fs_objects ORDER BY number");
        zel::stepped got;
        while ((got = all.step()) == zel::stepped::row) {
            stored s;
            s.row = all.integer(0);
            s.provisional = all.integer(1) != 0;
            s.bytes = all.blob(2);
            s.intact = decode_record(s.bytes, &s.rec);
            rows->push_back(std::move(s));
        }
        return got == zel::stepped::done ? 0 : EIO;
    });
}

// The numbers whose data files a record names: the number each intact
// record holds, wherever it is filed, and the row of each garbled one (what
// a garbled record named cannot be told, so its row's file is left alone).
std::set<uint32_t> named_numbers(const std::vector<stored>& rows) {
    std::set<uint32_t> numbers;
    for (const stored& s : rows) {
        if (s.intact) numbers.insert(s.held());
        else if (s.row_valid()) numbers.insert(static_cast<uint32_t>(s.row));
    }
    return numbers;
}

// Why a record cannot stand, "" when it can.
std::string record_fault(const std::string& objects, const stored& s) {
    if (!s.intact) return "is garbled";
    const object_record& rec = s.rec;
    const std::string name = data_name(s.held(), rec.type);
    if (rec.path != std::string(OBJECTS_FOLDER) + "/" + name && rec.path != objects + "/" + name)
        return "names " + rec.path + ", not its own file " + OBJECTS_FOLDER + "/" + name;
    if (rec.type != obj_type::server || rec.state != svr_state::committed) return {};
    const std::string file = objects + "/" + name;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) return "names " + file + ", which is missing";
    if (S_ISLNK(st.st_mode)) return "names " + file + ", which is a symbolic link";
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != rec.length)
        return "says " + std::to_string(rec.length) + " bytes, its file " + file + " has " +
               std::to_string(st.st_size);
    return {};
}

// Why an agent object's data file cannot be the object, "" when it can. A
// missing file is judged only while no maker lives: a receiving agent makes
// the record before it writes the file.
std::string agent_file_fault(const std::string& objects, uint32_t number, bool makers_ended) {
    const std::string file = objects + "/" + data_name(number, obj_type::agent);
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) {
        if (errno != ENOENT) return "names " + file + ", which cannot be looked at: " + std::strerror(errno);
        return makers_ended ? "names " + file + ", which is missing" : std::string();
    }
    if (S_ISLNK(st.st_mode)) return "names " + file + ", which is a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "names " + file + ", which is a FIFO";
    if (!S_ISREG(st.st_mode)) return "names " + file + ", which is not a regular file";
    if (static_cast<uint64_t>(st.st_size) > FS_AGENT_OBJECT_MAX)
        return "names " + file + ", which has " + std::to_string(st.st_size) + " bytes, more than the " +
               std::to_string(FS_AGENT_OBJECT_MAX) + " an agent object may have";
    return {};
}

// The data files of the objects folder whose number no record names; the
// highest number a data file has to *highest when given.
std::vector<std::string> unnamed_files(const std::string& objects, const std::set<uint32_t>& numbers, bool* readable,
                                       uint32_t* highest = nullptr) {
    std::vector<std::string> out;
    *readable = false;
    if (DIR* dir = opendir(objects.c_str())) {
        *readable = true;
        while (const dirent* e = readdir(dir)) {
            const uint32_t number = number_in_name(e->d_name, nullptr);
            if (number != 0 && !numbers.count(number)) out.emplace_back(e->d_name);
            if (highest && number > *highest) *highest = number;
        }
        closedir(dir);
    }
    return out;
}

zel::records_result drop_row(const std::string& objects, int64_t row) {
    return records_of(objects).commit(zel::durability::now, [row](zel::records_tx& db) {
        zel::statement drop(db, "DELETE FROM fs_objects WHERE number = ?");
        drop.bind(1, row);
        return drop.step() == zel::stepped::done ? 0 : EIO;
    });
}

// Files an intact record again under its own number, its bytes and kind as
// they are, in one transaction.
zel::records_result refile_row(const std::string& objects, const stored& s) {
    return records_of(objects).commit(zel::durability::now, [&](zel::records_tx& db) {
        zel::statement put(db, "INSERT INTO fs_objects (number, provisional, record) VALUES (?, ?, ?)");
        put.bind(1, int64_t{s.held()})
            .bind(2, int64_t{s.provisional ? 1 : 0})
            .bind(3, std::span<const uint8_t>(s.bytes));
        if (put.step() != zel::stepped::done) return EIO;
        zel::statement drop(db, "DELETE FROM fs_objects WHERE number = ?");
        drop.bind(1, s.row);
        return drop.step() == zel::stepped::done ? 0 : EIO;
    });
}

}  // namespace

uint32_t admin_check_store(const std::string& node_dir, bool repair, std::vector<std::string>& findings,
                           uint32_t* lasting) {
    uint32_t lasting_faults = 0;   // faults no repair mends
    const auto result = [&](uint32_t faults) {
        if (lasting) *lasting = lasting_faults;
        return faults;
    };
    const std::string objects = absolute(node_dir + "/" + OBJECTS_FOLDER);
    if (objects.empty()) {
        findings.push_back("file server: " + node_dir + "/" + OBJECTS_FOLDER + " cannot be found: " +
                           std::strerror(errno));
        ++lasting_faults;
        return result(1);
    }
    store_lock lock(objects);
    if (!lock.held()) {
        findings.push_back("file server: " + objects + " cannot be locked: " + std::strerror(errno));
        ++lasting_faults;
        return result(1);
    }
    std::vector<stored> rows;
    if (const zel::records_result read = load_rows(objects, &rows); !read.ok()) {
        findings.push_back("file server: the records cannot be read: " + read.cause);
        ++lasting_faults;
        return result(1);
    }
    const makers_ended makers(objects);
    uint32_t faults = 0;
    const auto lasting_fault = [&](const std::string& line) {
        findings.push_back(line + " (not repairable)");
        ++faults;
        ++lasting_faults;
    };
    std::set<int64_t> taken_rows;
    for (const stored& s : rows) taken_rows.insert(s.row);
    for (stored& s : rows) {
        const std::string what =
            (s.provisional ? "provisional record of object " : "record of object ") + row_text(s.row);
        if (s.intact && !s.filed_right()) {
            // Its number says which object it is, and so which data file.
            ++faults;
            const std::string line = "file server: row " + row_text(s.row) + " holds the record of object " +
                                     hex(s.held()) + ", filed under another number than its own";
            if (taken_rows.count(int64_t{s.held()})) {
                findings.push_back(line + "; row " + hex(s.held()) + " is taken too (not repairable)");
                ++lasting_faults;
                continue;
            }
            findings.push_back(line);
            if (!repair) continue;
            if (const zel::records_result filed = refile_row(objects, s); !filed.ok()) {
                findings.push_back("file server: the record of object " + hex(s.held()) +
                                   " cannot be filed again: " + filed.cause);
                continue;
            }
            findings.push_back("file server: the record of object " + hex(s.held()) + " filed under its own number");
            taken_rows.erase(s.row);
            s.row = s.held();
            taken_rows.insert(s.row);
        }
        const std::string fault = record_fault(objects, s);
        if (!fault.empty()) {
            if (!s.provisional || s.intact) {
                lasting_fault("file server: " + what + " " + fault);
                continue;
            }
            ++faults;
            findings.push_back("file server: " + what + " " + fault);
            if (repair) {
                const zel::records_result dropped = drop_row(objects, s.row);
                findings.push_back(dropped.ok() ? "file server: " + what + " removed"
                                                : "file server: " + what + " cannot be removed: " + dropped.cause);
            }
            continue;
        }
        if (s.rec.type != obj_type::agent) continue;
        if (const std::string bad = agent_file_fault(objects, s.held(), makers.held()); !bad.empty())
            lasting_fault("file server: " + what + " " + bad);
    }

    // Data files that no record names. A number whose file is left is
    // passed over when objects are made, so it holds the counter back in no
    // case.
    bool readable = false;
    uint32_t highest = 0;   // the highest number in use
    const std::vector<std::string> orphans = unnamed_files(objects, named_numbers(rows), &readable, &highest);
    if (!readable) lasting_fault("file server: " + objects + " cannot be read: " + std::strerror(errno));
    for (const std::string& name : orphans) {
        ++faults;
        findings.push_back("file server: " + std::string(OBJECTS_FOLDER) + "/" + name + " is named by no record");
        if (repair)
            findings.push_back(unlink((objects + "/" + name).c_str()) == 0
                                   ? "file server: " + std::string(OBJECTS_FOLDER) + "/" + name + " removed"
                                   : "file server: " + std::string(OBJECTS_FOLDER) + "/" + name +
                                         " cannot be removed: " + std::strerror(errno));
    }

    // The counter goes past every number a record or a data file uses: a
    // number an intact record holds, the row of any other that an object
    // may have, and the files' (a damaged row's number, negative or past
    // 32 bits, is none).
    for (const stored& s : rows) {
        const uint32_t n = s.intact ? s.held() : s.row_valid() ? static_cast<uint32_t>(s.row) : 0;
        if (n > highest) highest = n;
    }
    const uint32_t next = read_counter(objects);
    std::string counter_fault;
    if (next == 0)
        counter_fault = "the object counter cannot be read (objects are numbered past every number in use)";
    else if (highest >= next)
        counter_fault = "the object counter says " + hex(next) + " next, object " + hex(highest) + " exists";
    if (counter_fault.empty()) return result(faults);
    if (highest >= kLastNumber - 1) {
        lasting_fault("file server: " + counter_fault + "; no number is left past object " + hex(highest));
        return result(faults);
    }
    ++faults;
    findings.push_back("file server: " + counter_fault);
    if (repair) {
        const int wrc = write_counter(objects, highest + 1);
        findings.push_back(wrc == 0 ? "file server: the object counter set to " + hex(highest + 1) + " next"
                                    : "file server: the object counter cannot be written: " + zelco::last_cause());
    }
    return result(faults);
}

std::string admin_remove_unnamed_files(const std::string& node_dir) {
    const std::string objects = absolute(node_dir + "/" + OBJECTS_FOLDER);
    if (objects.empty()) return node_dir + "/" + OBJECTS_FOLDER + ": " + std::strerror(errno);
    store_lock lock(objects);
    if (!lock.held()) return objects + "/.lock: " + std::strerror(errno);
    std::vector<stored> rows;
    if (const zel::records_result r = load_rows(objects, &rows); !r.ok()) return r.cause;
    bool readable = false;
    for (const std::string& name : unnamed_files(objects, named_numbers(rows), &readable))
        if (unlink((objects + "/" + name).c_str()) != 0 && errno != ENOENT)
            return objects + "/" + name + ": " + std::strerror(errno);
    return readable ? std::string() : objects + ": " + std::strerror(errno);
}

}  // namespace zelfs
