// The spool back end: a start opens a link to the folder <node>/rb/<RB name>/
// and every accepted send block is kept there as one file, written beside its
// name, made durable and then renamed, so that a reader sees whole blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/zelco/node_files.h"
#include "zel_cursor.h"
#include "zel_node.h"
#include "platform/zelrb/rb_backend.h"
#include "zelrb.h"

namespace zelrb {
namespace {

std::mutex g_lock;
std::map<uint64_t, std::string>& links() {
    static std::map<uint64_t, std::string> m;
    return m;
}
uint32_t g_sequence = 0;

uint64_t handle_of(const request& r) {
    zel::byte_reader in(r.bytes.data() + RB_OFF_HANDLE, RB_HANDLE_SIZE);
    uint32_t low = 0, high = 0;
    // The handle is exactly two u32s.
    (void)in.get_u32_le(low);
    (void)in.get_u32_le(high);
    return uint64_t{high} << 32 | low;
}

// The RB name names a folder: it must be one plain, printable folder entry.
bool usable_name(const std::string& name) {
    if (!zelco::valid_object_name(name) || name[0] == '.') return false;
    for (unsigned char ch : name)
        if (ch < 0x21 || ch > 0x7E) return false;
    return true;
}

// Writes the block beside, makes it durable, then gives it the first free
// name of its process: a process id comes back after a wrap, and a block an
// earlier process kept under the same name must not be replaced.
// The RB name's folder is reached from the node without a link on the way.
bool write_file(const std::string& name, std::span<const uint8_t> data) {
    static uint32_t blocks = 0;
    const auto pid = static_cast<unsigned>(getpid());
    std::string why;
    const int dir = zelco::open_node_file("rb/" + name, zel::node_folder(), &why);
    if (dir < 0) {
        std::fprintf(stderr, "zelrb: %s\n", why.c_str());
        return false;
    }
    int rc;
    do {
        char file[48];
        std::snprintf(file, sizeof file, "%u-%06u.blk", pid, ++blocks);
        rc = zel::write_durably(zel::durable_file(file, dir)
                                    .beside(".tmp." + std::to_string(pid))
                                    .taking(zel::take_name::only_if_free),
                                data);
    } while (rc == EEXIST);
    close(dir);
    return rc == 0;
}

uint16_t start(const request& r) {
    const char* field = reinterpret_cast<const char*>(r.bytes.data() + RB_START_OFF_NAME);
    const std::string name(field, strnlen(field, RB_NAME_SIZE - 1));
    if (!usable_name(name)) return RB_BAD_NAME;
    const std::string dir = zelco::node_path("rb/" + name);
    if (dir.empty()) return RB_IO_ERROR;
    mkdir(zelco::node_path("rb").c_str(), zelco::NODE_FOLDER_MODE);
    if (mkdir(dir.c_str(), zelco::NODE_FOLDER_MODE) != 0 && errno != EEXIST) return RB_IO_ERROR;
    std::lock_guard<std::mutex> guard(g_lock);
    const uint32_t seq = ++g_sequence;
    const auto pid = static_cast<uint32_t>(getpid());
    links()[uint64_t{pid} << 32 | seq] = name;
    zel::byte_writer out(r.bytes.data() + RB_OFF_HANDLE, RB_HANDLE_SIZE);
    out.put_u32_le(seq);
    out.put_u32_le(pid);
    return RB_OK;
}

}  // namespace

uint16_t spool_call(void*, const request& r) {
    if (r.code == RB_REQ_START) return start(r);
    std::string name;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto found = links().find(handle_of(r));
        if (found == links().end()) return RB_BAD_HANDLE;
        name = found->second;
        if (r.code == RB_REQ_STOP) {
            links().erase(found);
            return RB_OK;
        }
    }
    return write_file(name, r.bytes) ? RB_OK : RB_IO_ERROR;
}

}  // namespace zelrb
