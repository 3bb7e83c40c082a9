// zelnode routing: what routing finds on this node. Each routing notice on
// ZELNGRTQ names a secure-list entry that a transmission task handed over;
// the entry is shown as routing would take it, with the files that hold its
// objects. Notices are only read: routing, not this command, consumes them.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/zelnode.h"
#include "tc/formats/ds_control_block.h"
#include "zel_cursor.h"
#include "zelco.h"
#include "zelfs.h"

namespace zelnode {
namespace {

std::string hex_text(const uint8_t* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", unsigned{p[i]});
        s += two;
    }
    return s;
}

std::string restart_text(const ds_control_block& cb) {
    char buf[64];
    if (cb.restart_structure == 0) return "nothing received";
    if (cb.restart_bytes == DS_BYTES_COMPLETE)
        std::snprintf(buf, sizeof buf, "X'%04X' complete", unsigned{cb.restart_structure});
    else
        std::snprintf(buf, sizeof buf, "X'%04X' with %" PRIu32 " bytes held", unsigned{cb.restart_structure},
                      cb.restart_bytes);
    return buf;
}

// The file that holds an object, when it has one.
void show_object_file(void* ws, const char* what, const fs_ufid& u) {
    if (fs_ufid_is_none(u)) return;
    char path[FS_NAME_SIZE];
    struct stat st {};
    if (db_ufid_getname(ws, &u, 0, 0, path) == FS_UFID_OK && stat(path, &st) == 0)
        std::printf("      %s file: %s\n", what, path);
}

// The entry a notice names, with what routing needs beyond show's view: the
// connection it arrived on, how far it got and where its objects are.
void show_handed_over(void* ws, co_secq_handle list, uint16_t notice_id, const ds_routing_notice& n) {
    std::vector<uint8_t> element(CO_SECQ_MAX_ELEMENT);
    uint32_t length = static_cast<uint32_t>(element.size());
    uint8_t key[8];
    const uint16_t rc = co_getelt_secq(ws, list, element.data(), &length, n.sl_entry_id, key);
    if (rc != 0) {
        std::printf("    its entry is not on the secure list (result %u)\n", unsigned{rc});
        return;
    }
    if (std::memcmp(key, n.sl_entry_key, sizeof key) != 0) {
        std::printf("    its entry's key is %s: the notice names an entry that was replaced\n",
                    hex_text(key, sizeof key).c_str());
        return;
    }
    show_control_block(ws, n.sl_entry_id, element.data(), length,
                       {"handed to routing by notice " + std::to_string(notice_id)});
    if (length < DS_CB_HEADER_SIZE) return;
    ds_control_block cb;
    std::memcpy(&cb, element.data(), sizeof cb);
    std::printf("      arrived on %s, restart point %s\n",
                cb.arrival_conn[0] ? field_text(cb.arrival_conn, sizeof cb.arrival_conn).c_str() : "no connection",
                restart_text(cb).c_str());
    show_object_file(ws, "agent object", cb.agent_ufid);
    show_object_file(ws, "server object", cb.server_ufid);
    // A committed server object has taken over its data object's file; a
    // data object with a file of its own is a server object still partial.
    show_object_file(ws, "data object (server object not complete)", cb.data_ufid);
}

}  // namespace

int cmd_routing(const std::string& node, const std::vector<std::string>&) {
    node_task task(node);
    void* ws = task.ws();
    co_secq_handle notices = 0, list = 0;
    if (!ws ||
        co_open_secq(ws, TC_RTQ_QUEUE.name, &notices, TC_SECQ_COUNT, TC_RTQ_QUEUE.element_size, TC_RTQ_QUEUE.mode) !=
            0) {
        std::fprintf(stderr, "zelnode: node %s: the routing queue %s cannot be opened\n", node.c_str(),
                     TC_RTQ_QUEUE.name);
        return EXIT_FAILED;
    }
    if (co_open_secq(ws, TC_SEQ_QUEUE.name, &list, TC_SECQ_COUNT, TC_SEQ_QUEUE.element_size, TC_SEQ_QUEUE.mode) != 0) {
        std::fprintf(stderr, "zelnode: node %s: the secure list %s cannot be opened\n", node.c_str(),
                     TC_SEQ_QUEUE.name);
        // Closing a queue that was only read: nothing is left to do when it fails.
        (void)co_close_secq(ws, notices);
        return EXIT_FAILED;
    }
    std::vector<uint16_t> ids(CO_SECQ_ID_COUNT);
    uint32_t count = 0;
    int status = EXIT_DONE;
    if (co_list_secq(ws, notices, ids.data(), static_cast<uint32_t>(ids.size()), &count) != 0) {
        std::fprintf(stderr, "zelnode: node %s: the routing queue cannot be listed\n", node.c_str());
        status = EXIT_FAILED;
        count = 0;
    }
    ids.resize(count);
    if (status == EXIT_DONE) std::printf("routing notices (%s): %zu\n", TC_RTQ_QUEUE.name, ids.size());
    for (uint16_t id : ids) {
        uint8_t element[64];
        uint32_t length = sizeof element;
        uint8_t key[8];
        const uint16_t rc = co_getelt_secq(ws, notices, element, &length, id, key);
        if (rc == CO_SECQ_NOT_FOUND) continue;   // taken by routing since it was listed
        ds_routing_notice n{};
        zel::byte_reader r(element, length);
        std::span<const uint8_t> reserved, entry_key;
        if (rc != 0 || length != sizeof n || !r.get_u16_le(n.sl_entry_id) || !r.get_bytes(2, reserved) ||
            !r.get_bytes(8, entry_key)) {
            std::printf("  notice %u: cannot be read or is not a routing notice (result %u, %" PRIu32 " bytes)\n",
                        unsigned{id}, unsigned{rc}, length);
            continue;
        }
        std::memcpy(n.sl_entry_key, entry_key.data(), entry_key.size());
        std::printf("  notice %u: hands over secure-list entry %u, key %s\n", unsigned{id}, unsigned{n.sl_entry_id},
                    hex_text(n.sl_entry_key, sizeof n.sl_entry_key).c_str());
        show_handed_over(ws, list, id, n);
    }
    // Closing a queue that was only read: nothing is left to do when it fails.
    (void)co_close_secq(ws, list);
    (void)co_close_secq(ws, notices);
    return status;
}

}  // namespace zelnode
