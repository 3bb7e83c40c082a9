// The file server's part of the node check: every record intact and filed
// under its own number, the counter intact and ahead of every number in use,
// and each complete server object's file holding the length its record says.
//
// It holds the store lock, so that no record or counter is seen half way
// through a change. A counter that is garbled, missing or behind is the only
// thing repaired: it is set past every number that a record or an object
// file in the objects folder still uses, so that no number in use is issued
// again. A garbled record cannot be rebuilt from anything and stays a fault;
// a garbled provisional record (a power cut came before its write's first
// durable point) held nothing durable and is removed by the repair. A
// provisional record beside a lasting one of its number is what a task
// ended while making it lasting leaves: the lasting one holds, and it is
// passed over.
#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/zelfs/fs_store.h"
#include "zelfs_admin.h"

namespace zelfs {

namespace {

std::string hex(uint32_t number) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", number);
    return text;
}

// Why a record read from `name` cannot stand, "" when it can.
std::string record_fault(const std::string& objects, const std::string& name, uint32_t number) {
    FILE* f = std::fopen((objects + "/" + name).c_str(), "rb");
    if (!f) return std::string("cannot be read: ") + std::strerror(errno);
    uint8_t buf[RECORD_SIZE + 1];
    const size_t got = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    object_record rec;
    if (!decode_record(std::span<const uint8_t>(buf, got), &rec)) return "is garbled";
    if (object_number(rec.ufid) != number) return "holds object " + hex(object_number(rec.ufid));
    if (rec.type != obj_type::server || rec.state != svr_state::committed) return {};
    struct stat st {};
    if (stat(rec.path.c_str(), &st) != 0) return "names " + rec.path + ", which is missing";
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != rec.length)
        return "says " + std::to_string(rec.length) + " bytes, its file " + rec.path + " has " +
               std::to_string(st.st_size);
    return {};
}

}  // namespace

uint32_t admin_check_store(const std::string& node_dir, bool repair, std::vector<std::string>& findings) {
    const std::string objects = node_dir + "/objects";
    store_lock lock(objects);
    if (!lock.held()) {
        findings.push_back("file server: " + objects + " cannot be locked: " + std::strerror(errno));
        return 1;
    }
    DIR* dir = opendir(objects.c_str());
    if (!dir) {
        findings.push_back("file server: " + objects + " cannot be read: " + std::strerror(errno));
        return 1;
    }
    uint32_t faults = 0;
    uint32_t highest = 0;   // the highest number a record or an object file uses
    bool any_record = false;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        bool record = false;
        const uint32_t number = number_in_name(name, &record);
        if (number == 0) continue;
        if (number > highest) highest = number;
        if (!record) continue;
        any_record = true;
        const bool provisional = name.ends_with(".new");
        struct stat lasting {};
        if (provisional && stat(record_path(objects, number).c_str(), &lasting) == 0) continue;
        const std::string fault = record_fault(objects, name, number);
        if (fault.empty()) continue;
        ++faults;
        if (!provisional || fault != "is garbled") {
            findings.push_back("file server: record " + name + " " + fault + " (not repairable)");
            continue;
        }
        findings.push_back("file server: provisional record " + name + " " + fault);
        if (repair)
            findings.push_back(unlink((objects + "/" + name).c_str()) == 0
                                   ? "file server: " + name + " removed"
                                   : "file server: " + name + " cannot be removed: " + std::strerror(errno));
    }
    closedir(dir);

    struct stat st {};
    const bool counter_file = stat((objects + "/counter").c_str(), &st) == 0;
    const uint32_t next = read_counter(objects);
    std::string counter_fault;
    if (next == 0)
        counter_fault = "objects/counter is garbled";
    else if (!counter_file && any_record)
        counter_fault = "objects/counter is missing while records exist";
    else if (highest >= next)
        counter_fault = "objects/counter says " + hex(next) + " next, object " + hex(highest) + " exists";
    if (!counter_fault.empty()) {
        findings.push_back("file server: " + counter_fault);
        ++faults;
        if (repair && highest < UINT32_MAX - 1) {
            const int rc = write_counter(objects, highest + 1);
            findings.push_back(rc == 0 ? "file server: objects/counter set to " + hex(highest + 1) + " next"
                                       : "file server: objects/counter cannot be written: " +
                                             std::string(std::strerror(rc)));
        }
    }
    return faults;
}

}  // namespace zelfs
