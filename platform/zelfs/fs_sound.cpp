// Whether the node's store serves objects at all: what tells the failure of
// one object (its record or its file) from a failure of the store itself,
// which every object would meet.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/zelfs/fs_store.h"
#include "zel_cause.h"
#include "zel_node.h"
#include "zel_node_file.h"
#include "zelfs.h"

using namespace zelfs;

int16_t db_store_check(void*) {
    zelco::clear_cause();
    const std::string node = zelco::node_dir();
    if (node.empty()) {
        zelco::note_cause_text("no node is named by OSTMBASE");
        return FS_UFID_STORE_ERROR;
    }
    // The objects folder, reached as every object file is: from the node,
    // never through a link.
    std::string why;
    const int fd = zel::open_beneath(node, OBJECTS_FOLDER, zel::node_folder(), &why);
    if (fd < 0) {
        zelco::note_cause_text(why);
        return FS_UFID_STORE_ERROR;
    }
    close(fd);
    // The records of the objects and their counter can be read (a garbled
    // counter's value is passed by where numbers are issued).
    const std::string objects = objects_dir_from_env();
    if (objects.empty()) {
        zelco::note_cause(ENOENT, node + "/" + OBJECTS_FOLDER);
        return FS_UFID_STORE_ERROR;
    }
    std::string failed;
    const zel::records_result rc = records_of(objects).read([&](zel::records_tx& db) {
        for (const char* sql : {"SELECT number FROM fs_objects LIMIT 1", "SELECT value FROM counters LIMIT 1"}) {
            zel::statement probe(db, sql);
            if (probe.step() == zel::stepped::failed) {
                failed = probe.cause();
                return EIO;
            }
        }
        return 0;
    });
    if (!rc.ok()) {
        zelco::note_cause_text(failed.empty() ? rc.cause : failed);
        return FS_UFID_STORE_ERROR;
    }
    return FS_UFID_OK;
}
