// The file server's part of the node check: every record intact, holding
// its own number and naming its own data file (objects/<number>.<type>),
// the counter ahead of every number in use, each complete server object's
// file holding the length its record says, and no data file that no record
// names.
//
// It holds the store lock, so that no record, counter or data file is seen
// half way through a change. Repaired: a counter that is behind (set past
// every number in use, so that none is issued again), a garbled provisional
// record (a power cut came before its write's first durable point: it held
// nothing durable) and a data file no record names (what a removal cut
// short between its record and its file leaves). A garbled or foreign
// lasting record cannot be rebuilt from anything and stays a fault.
#include <dirent.h>
#include <sqlite3.h>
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

std::string hex(uint32_t number) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", number);
    return text;
}

struct stored {
    uint32_t number = 0;
    bool provisional = false;
    std::vector<uint8_t> bytes;
};

// Why a record cannot stand, "" when it can.
std::string record_fault(const std::string& objects, const stored& s) {
    object_record rec;
    if (!decode_record(s.bytes, &rec)) return "is garbled";
    if (object_number(rec.ufid) != s.number) return "holds object " + hex(object_number(rec.ufid));
    const std::string name = data_name(s.number, rec.type);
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

// The data files of the objects folder whose number has no record (a
// garbled record's file is left alone: what it named cannot be told).
std::vector<std::string> unnamed_files(const std::string& objects, const std::set<uint32_t>& numbers, bool* readable) {
    std::vector<std::string> out;
    *readable = false;
    if (DIR* dir = opendir(objects.c_str())) {
        *readable = true;
        while (const dirent* e = readdir(dir)) {
            const uint32_t number = number_in_name(e->d_name, nullptr);
            if (number != 0 && !numbers.count(number)) out.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    return out;
}

// The numbers that have a record, garbled or not.
zel::records_result record_numbers(const std::string& objects, std::set<uint32_t>* numbers) {
    return records_of(objects).read([&](sqlite3* sql) {
        zel::statement all(sql, "SELECT number FROM fs_objects");
        int got;
        while ((got = all.step()) == SQLITE_ROW) numbers->insert(static_cast<uint32_t>(all.integer(0)));
        return got == SQLITE_DONE ? 0 : EIO;
    });
}

zel::records_result drop_record(const std::string& objects, uint32_t number) {
    return records_of(objects).commit(zel::durability::now, [number](sqlite3* db) {
        zel::statement drop(db, "DELETE FROM fs_objects WHERE number = ?");
        drop.bind(1, int64_t{number});
        return drop.step() == SQLITE_DONE ? 0 : EIO;
    });
}

}  // namespace

uint32_t admin_check_store(const std::string& node_dir, bool repair, std::vector<std::string>& findings) {
    const std::string objects = absolute(node_dir + "/" + OBJECTS_FOLDER);
    if (objects.empty()) {
        findings.push_back("file server: " + node_dir + "/" + OBJECTS_FOLDER + " cannot be found: " +
                           std::strerror(errno));
        return 1;
    }
    store_lock lock(objects);
    if (!lock.held()) {
        findings.push_back("file server: " + objects + " cannot be locked: " + std::strerror(errno));
        return 1;
    }
    std::vector<stored> records;
    uint32_t next = 0;
    zel::records& db = records_of(objects);
    const zel::records_result read = db.read([&](sqlite3* sql) {
        zel::statement all(sql, "SELECT number, provisional, record FROM fs_objects ORDER BY number");
        int got;
        while ((got = all.step()) == SQLITE_ROW)
            records.push_back({static_cast<uint32_t>(all.integer(0)), all.integer(1) != 0, all.blob(2)});
        return got == SQLITE_DONE ? 0 : EIO;
    });
    if (!read.ok()) {
        findings.push_back("file server: the records cannot be read: " + read.cause);
        return 1;
    }
    next = read_counter(objects);
    uint32_t faults = 0;
    uint32_t highest = 0;   // the highest number a record uses
    std::set<uint32_t> numbers;   // of every record, garbled or not
    for (const stored& s : records) {
        if (s.number > highest) highest = s.number;
        numbers.insert(s.number);
        const std::string fault = record_fault(objects, s);
        if (fault.empty()) continue;
        ++faults;
        const std::string what = (s.provisional ? "provisional record of object " : "record of object ") + hex(s.number);
        if (!s.provisional || fault != "is garbled") {
            findings.push_back("file server: " + what + " " + fault + " (not repairable)");
            continue;
        }
        findings.push_back("file server: " + what + " " + fault);
        if (repair) {
            const zel::records_result dropped = drop_record(objects, s.number);
            findings.push_back(dropped.ok() ? "file server: " + what + " removed"
                                            : "file server: " + what + " cannot be removed: " + dropped.cause);
        }
    }

    // Data files that no record names. A number whose file is left is
    // passed over when objects are made, so it holds the counter back in no
    // case.
    bool readable = false;
    const std::vector<std::string> orphans = unnamed_files(objects, numbers, &readable);
    if (!readable) {
        findings.push_back("file server: " + objects + " cannot be read: " + std::strerror(errno));
        ++faults;
    }
    for (const std::string& name : orphans) {
        ++faults;
        findings.push_back("file server: " + std::string(OBJECTS_FOLDER) + "/" + name + " is named by no record");
        if (repair)
            findings.push_back(unlink((objects + "/" + name).c_str()) == 0
                                   ? "file server: " + std::string(OBJECTS_FOLDER) + "/" + name + " removed"
                                   : "file server: " + std::string(OBJECTS_FOLDER) + "/" + name +
                                         " cannot be removed: " + std::strerror(errno));
    }

    std::string counter_fault;
    if (next == 0)
        counter_fault = "the object counter cannot be read";
    else if (highest >= next)
        counter_fault = "the object counter says " + hex(next) + " next, object " + hex(highest) + " exists";
    if (!counter_fault.empty()) {
        findings.push_back("file server: " + counter_fault);
        ++faults;
        if (repair && highest < UINT32_MAX - 1) {
            const int wrc = write_counter(objects, highest + 1);
            findings.push_back(wrc == 0 ? "file server: the object counter set to " + hex(highest + 1) + " next"
                                        : "file server: the object counter cannot be written: " + zelco::last_cause());
        }
    }
    return faults;
}

std::string admin_remove_unnamed_files(const std::string& node_dir) {
    const std::string objects = absolute(node_dir + "/" + OBJECTS_FOLDER);
    if (objects.empty()) return node_dir + "/" + OBJECTS_FOLDER + ": " + std::strerror(errno);
    store_lock lock(objects);
    if (!lock.held()) return objects + "/.lock: " + std::strerror(errno);
    std::set<uint32_t> numbers;
    if (const zel::records_result r = record_numbers(objects, &numbers); !r.ok()) return r.cause;
    bool readable = false;
    for (const std::string& name : unnamed_files(objects, numbers, &readable))
        if (unlink((objects + "/" + name).c_str()) != 0 && errno != ENOENT)
            return objects + "/" + name + ": " + std::strerror(errno);
    return readable ? std::string() : objects + ": " + std::strerror(errno);
}

}  // namespace zelfs
