// Objects that no secure-list entry names, once their makers have ended.
//
// An object is made before the entry that names it: zelnode queue stores
// the objects and then adds the control block, and a receiving agent makes
// an object and then names it in its entry. A maker killed in between
// leaves an object nothing will ever use or give back, and one killed while
// it wrote an object's content leaves its temporary file. Such leftovers are
// told from a live maker's work by the makers' lock (fs_store.h): they are
// judged only when no process that makes objects lives, and then every
// object is either named by an entry, bound to one that is, or left over.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/zelfs/fs_store.h"
#include "zel_cause.h"
#include "zelfs_admin.h"

namespace zelfs {
namespace {

// The intact records filed under their own number, by number; false when
// the records cannot be read. Damaged ones are the node check's.
bool own_records(const std::string& objects, std::map<uint32_t, object_record>* out) {
    return records_of(objects).read([&](zel::records_tx& sql) {
        zel::statement all(sql, "SELECT number, record FROM fs_objects");
        zel::stepped got;
        while ((got = all.step()) == zel::stepped::row) {
            object_record rec;
            if (decode_record(all.blob_view(1), &rec) && int64_t{object_number(rec.ufid)} == all.integer(0))
                out->emplace(object_number(rec.ufid), rec);
        }
        return got == zel::stepped::done ? 0 : EIO;
    }).ok();
}

bool is_temporary(const std::string& name) {
    // "<number>.<type>.tmp.<pid>.<n>": a durable write's file beside its name.
    return name.size() > 17 && number_in_name(name.substr(0, 12), nullptr) != 0 && name.compare(12, 5, ".tmp.") == 0;
}

}  // namespace

uint32_t admin_unnamed_objects(const std::string& node_dir, const std::function<bool(std::vector<fs_ufid>&)>& named,
                               bool reclaim, std::vector<std::string>& findings) {
    const std::string objects = absolute(node_dir + "/" + OBJECTS_FOLDER);
    if (objects.empty()) return 0;   // the node check names a missing folder
    store_lock lock(objects);
    if (!lock.held()) return 0;
    const makers_ended makers(objects);
    if (!makers.held()) return 0;   // a live maker's objects may not be named yet

    std::map<uint32_t, object_record> records;
    std::vector<fs_ufid> ufids;
    if (!own_records(objects, &records) || !named(ufids)) return 0;
    std::map<uint32_t, bool> is_named;   // by number, every record's
    for (const auto& [number, rec] : records) is_named[number] = false;
    const auto name = [&](const fs_ufid& u) {
        const auto it = records.find(object_number(u));
        if (it == records.end() || !fs_ufid_equal(it->second.ufid, u) || is_named[it->first]) return false;
        is_named[it->first] = true;
        return true;
    };
    for (const fs_ufid& u : ufids) name(u);
    // A server object and its data object go together: either named names both.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [number, rec] : records) {
            if (fs_ufid_is_none(rec.link)) continue;
            const auto other = records.find(object_number(rec.link));
            if (other == records.end() || !fs_ufid_equal(other->second.ufid, rec.link)) continue;
            if (is_named[number]) grew = name(rec.link) || grew;
            else if (is_named[other->first]) grew = name(rec.ufid) || grew;
        }
    }

    uint32_t found = 0;
    for (const auto& [number, rec] : records) {
        if (is_named[number]) continue;
        ++found;
        const std::string what = "file server: object " + data_name(number, rec.type);
        findings.push_back(what + " is named by no secure-list entry and its maker has ended");
        if (!reclaim) continue;
        zelco::clear_cause();
        findings.push_back(remove_object(objects, rec) == 0 ? what + " removed"
                                                            : what + " cannot be removed: " + zelco::last_cause());
    }
    if (DIR* dir = opendir(objects.c_str())) {
        std::vector<std::string> temporary;
        while (const dirent* e = readdir(dir))
            if (is_temporary(e->d_name)) temporary.emplace_back(e->d_name);
        closedir(dir);
        for (const std::string& file : temporary) {
            ++found;
            const std::string what = "file server: " + std::string(OBJECTS_FOLDER) + "/" + file;
            findings.push_back(what + " is the temporary file of a maker that has ended");
            if (!reclaim) continue;
            findings.push_back(unlink((objects + "/" + file).c_str()) == 0 || errno == ENOENT
                                   ? what + " removed"
                                   : what + " cannot be removed: " + std::strerror(errno));
        }
    }
    return found;
}

}  // namespace zelfs
