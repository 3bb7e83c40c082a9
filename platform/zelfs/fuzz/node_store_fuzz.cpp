// libFuzzer target: the node's stored records that its tasks read back,
// chosen by the first byte of the input, the rest being the record:
//   0  a file-server record, read by a lookup of its UFID;
//   1  a file-server record, read by the file server's part of the node
//      check;
//   2  a secure-queue element, read, listed, and a new one added beside it;
//   3  db/connections, read for a connection's record.
// Nothing may read past the bytes; what is accepted keeps its bounds.
//
//   node_store_fuzz -max_total_time=60 NEW-DIR platform/zelfs/fuzz/corpus/node_store_fuzz
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>


#include "platform/zelfs/fs_store.h"
#include "tc/common/tests/support/fuzz_node.h"
#include "zelco.h"
#include "zeldb.h"
#include "zelfs_admin.h"

namespace {

void put(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stores the bytes as they are with `sql`, which binds them as ?1 (and
// `number` as ?2).
void store_raw(const std::string& sql, std::span<const uint8_t> bytes, int64_t number = 0) {
    (void)zel::records::of(fuzz_node::folder()).commit(zel::durability::later, [&](zel::records_tx& db) {
        zel::statement st(db, sql);
        st.bind(1, bytes).bind(2, number);
        return st.step() == zel::stepped::done ? 0 : EIO;
    });
}

struct node_state {
    void* ws = nullptr;
    std::string objects;
    co_secq_handle queue = 0;
};

node_state& state() {
    static node_state s = [] {
        fuzz_node::create({}, {});
        node_state n;
        n.objects = fuzz_node::folder() + "/objects";
        if (zelco::create_secure_queue(fuzz_node::folder(), "ZELFUZZQ") != 0) fuzz_node::give_up("queue");
        if (mkdir((fuzz_node::folder() + "/db").c_str(), 0700) != 0) fuzz_node::give_up("db");
        n.ws = co_init_task("zelfuzz", 16, 0);
        if (!n.ws || co_open_secq(n.ws, "ZELFUZZQ", &n.queue, 16, CO_SECQ_MAX_ELEMENT, "D ") != 0)
            fuzz_node::give_up("open queue");
        return n;
    }();
    return s;
}

// The UFID that record number 1 of this node would carry, as it stands in
// the record at bytes 8..19.
fs_ufid ufid_in(std::span<const uint8_t> record) {
    fs_ufid u = fs_ufid_none();
    if (record.size() >= 20) std::memcpy(u.bytes, record.data() + 8, sizeof u.bytes);
    return u;
}

void secure_queue(node_state& n, std::span<const uint8_t> element) {
    store_raw("INSERT OR REPLACE INTO \"secq_ZELFUZZQ\" (id, key, element) VALUES (?2, zeroblob(8), ?1)", element, 1);
    std::vector<uint8_t> buffer(CO_SECQ_MAX_ELEMENT);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    uint8_t key[8];
    if (co_getelt_secq(n.ws, n.queue, buffer.data(), &length, 1, key) == 0 && length > element.size())
        std::abort();
    uint16_t ids[8];
    uint32_t count = 0;
    (void)co_list_secq(n.ws, n.queue, ids, 8, &count);
    uint16_t id = 0;
    const uint8_t record[4] = {1, 2, 3, 4};
    if (co_add_secq(n.ws, n.queue, record, sizeof record, &id, key) == 0) {
        if (id == 1) std::abort();   // an element in place is never written over
        co_delelt_secq(n.ws, n.queue, id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    node_state& n = state();
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0]) {
    case 0: {
        const fs_ufid u = ufid_in(rest);
        const uint32_t number = zelfs::object_number(u);
        if (number == 0 || number > 0xFF) break;   // a few record names only
        // Odd numbers as provisional records, read the same way but for damage.
        store_raw("INSERT OR REPLACE INTO fs_objects (number, provisional, record) VALUES (?2, " +
                      std::string(number & 1 ? "1" : "0") + ", ?1)",
                  rest, number);
        zelfs::object_record rec;
        if (zelfs::load(n.objects, u, &rec) == zelfs::found::yes && rec.path.size() >= FS_NAME_SIZE) std::abort();
        store_raw("DELETE FROM fs_objects WHERE ?1 IS NOT NULL AND number = ?2", rest, number);
        break;
    }
    case 1: {
        store_raw("INSERT OR REPLACE INTO fs_objects (number, provisional, record) VALUES (?2, 0, ?1)", rest, 7);
        std::vector<std::string> findings;
        (void)zelfs::admin_check_store(fuzz_node::folder(), false, findings);
        store_raw("DELETE FROM fs_objects WHERE ?1 IS NOT NULL AND number = ?2", rest, 7);
        break;
    }
    case 2: secure_queue(n, rest); break;
    case 3: {
        put(fuzz_node::folder() + "/db/connections", rest);
        uint8_t record[DB_CONN_RECORD_SIZE + 1];
        record[DB_CONN_RECORD_SIZE] = 0xA5;
        const char* name = "PARTNER1";
        (void)db_get(n.ws, DB_TABLE_CONNECTION, DB_KEY_NAME, &name, record, DB_CONN_RECORD_SIZE);
        if (record[DB_CONN_RECORD_SIZE] != 0xA5) std::abort();
        break;
    }
    default: break;
    }
    return 0;
}
