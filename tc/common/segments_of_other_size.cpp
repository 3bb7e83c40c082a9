// Segments made by another build, made again (see segments_of_other_size.h).
#include "tc/common/segments_of_other_size.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <span>

#include "platform/zelco/faults.h"
#include "tc/common/segments_after_boot.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_node_file.h"
#include "zelco.h"

namespace {

// How this build sizes a segment from what its record holds.
enum class sizing {
    fixed,     // its record's size
    pooled,    // its fixed head and pool_max entries, pool_max from its pool header
    control,   // fixed; the connections, names and flags before the token slots carried
};
struct segment_row {
    const char* name;
    sizing how;
    uint32_t fixed_size;                  // fixed, control
    uint32_t pool_at;                     // pooled: the pool header's offset
    uint32_t (*pooled_size)(uint16_t);    // pooled
};
const segment_row SEGMENTS[] = {
    {TC_CONTROL_SEGMENT, sizing::control, tc_control_segment_size(), 0, nullptr},
    {TC_TXLIST_SEGMENT, sizing::pooled, 0, offsetof(tc_txlist_segment, pool), tc_txlist_segment_size},
    {TC_MUID_SEGMENT, sizing::pooled, 0, offsetof(tc_muid_segment, pool), tc_muid_segment_size},
    {TC_CMUQ_SEGMENT, sizing::pooled, 0, offsetof(tc_cmuq_segment, pool), tc_cmuq_segment_size},
    {TC_LOCK_OWNER_SEGMENT, sizing::fixed, static_cast<uint32_t>(sizeof(tc_muid_lock_owners)), 0, nullptr},
};

// What the control segment must hold to carry its connections, names and
// flags over: everything before the token slots (which no task of the last
// build holds any more).
constexpr uint32_t kControlCarried = offsetof(tc_control_segment, token);

// Reads `n` bytes of a segment's record at `offset` into `out`.
using record_reader = std::function<bool(uint32_t offset, void* out, uint32_t n)>;

// The size this build makes a segment whose record has `have` bytes; only
// what the size depends on is read.
tc_segment_size size_of(const segment_row& row, uint32_t have, const record_reader& read_at) {
    tc_segment_size s{row.name, have, 0, {}};
    switch (row.how) {
    case sizing::fixed:
        s.want = row.fixed_size;
        break;
    case sizing::control: {
        if (have == row.fixed_size) {
            s.want = have;
            break;
        }
        if (have < kControlCarried) {
            s.why = "holds too little to carry the node's connections and flags over (" + std::to_string(have) +
                    " bytes, " + std::to_string(kControlCarried) + " needed)";
            break;
        }
        uint16_t ready = 0, conns = 0;
        if (!read_at(offsetof(tc_control_segment, ready), &ready, sizeof ready) ||
            !read_at(offsetof(tc_control_segment, conn_count), &conns, sizeof conns))
            s.why = "cannot be read";
        else if (ready != 1)
            s.why = "was never made ready";
        else if (conns > TC_MAX_CONNECTIONS)
            s.why = "counts " + std::to_string(conns) + " connections, more than a node has";
        else
            s.want = row.fixed_size;
        break;
    }
    case sizing::pooled: {
        tc_pool_header pool{};
        if (have < row.pool_at + sizeof pool)
            s.why = "ends before its pool header";
        else if (!read_at(row.pool_at, &pool, sizeof pool))
            s.why = "cannot be read";
        else if (pool.pool_max == 0)
            s.why = "gives its pool no entries";
        else
            s.want = row.pooled_size(pool.pool_max);
        break;
    }
    }
    return s;
}

void find_other_sizes(const std::string& node, std::vector<tc_segment_size>& out) {
    for (const segment_row& row : SEGMENTS) {
        uint32_t have = 0;
        if (!zelco::segment_fault(node, row.name, &have).empty()) continue;   // refused where it is mapped
        const int fd = zel::open_beneath(node, std::string("shm/") + row.name, zel::node_read(), nullptr);
        if (fd < 0) continue;
        tc_segment_size s = size_of(row, have, [fd](uint32_t offset, void* bytes, uint32_t n) {
            return zel::pread_full(fd, bytes, n, offset).full();
        });
        close(fd);
        if (s.want != have) out.push_back(std::move(s));
    }
}

std::string list_of(const std::vector<tc_segment_size>& found) {
    std::string text;
    for (const tc_segment_size& s : found) {
        text += (text.empty() ? "segment " : "; segment ") + std::string(s.name) + " has " + std::to_string(s.have) +
                " bytes";
        text += s.want != 0 ? ", this build makes it " + std::to_string(s.want) : " and " + s.why;
    }
    return text + " (made by another build)";
}

// The segment's record as far as it is carried into the new one: all of
// it up to the new size.
bool carried_bytes(const std::string& node, const tc_segment_size& s, std::vector<uint8_t>& out, std::string* why) {
    out.assign(std::min(s.have, s.want), 0);
    const int fd = zel::open_beneath(node, std::string("shm/") + s.name, zel::node_read(), why);
    if (fd < 0) return false;
    const zel::read_result r = zel::pread_full(fd, out.data(), out.size(), 0);
    close(fd);
    if (!r.full()) *why = node + "/shm/" + s.name + ": " + (r.error != 0 ? std::strerror(r.error) : "ends early");
    return r.full();
}

// Under the segments' lock; "" or the refusal.
std::string remake_locked(const std::string& node, std::vector<std::string>& done) {
    std::vector<tc_segment_size> found;
    find_other_sizes(node, found);
    if (found.empty()) return {};
    for (const tc_segment_size& s : found)
        if (s.want == 0) return list_of(found) + ": its size here cannot be told, so it cannot be made again";
    std::string who, why;
    const int in_use = zelco::node_in_use(node, &who, &why);
    if (in_use < 0)
        return list_of(found) + ": whether a task of the node runs cannot be told (" + why +
               "), and the segments are made again only when none runs";
    if (in_use > 0)
        return list_of(found) + ": it is made again, and the segments built again from the records, only when no "
               "task of the node runs, and " + (who.empty() ? std::string("one runs") : "these run: " + who) +
               "; once they have ended, run: zelnode --node " + node + " recover";
    // First the mark: a kill after it leaves either a segment of another
    // size, which every program refuses, or segments that the next program
    // builds from the records.
    if (const int rc = tc_mark_no_boot(node); rc != 0)
        return list_of(found) + ": " + node + "/" + TC_BOOT_MARK + ": " + std::strerror(rc);
    zelco::die_after("segments_remade.marked");
    for (const tc_segment_size& s : found) {
        std::vector<uint8_t> carried;
        if (!carried_bytes(node, s, carried, &why)) return "segment " + std::string(s.name) + ": " + why;
        if (const int rc = zelco::remake_segment(node, s.name, s.want, carried); rc != 0)
            return "segment " + std::string(s.name) + " cannot be made again: " + node + "/shm/" + s.name + ": " +
                   std::strerror(rc);
        zelco::die_after("segments_remade.made");
        done.push_back("segment " + std::string(s.name) + " had " + std::to_string(s.have) +
                       " bytes (made by another build): made again with " + std::to_string(s.want) +
                       ", to be built from the records as after a reboot");
    }
    return {};
}

}  // namespace

void tc_segments_of_other_size(const std::string& node, std::vector<tc_segment_size>& out) {
    find_other_sizes(node, out);
}

std::string tc_mapped_segments_of_other_size(tws* ws) {
    const void* mapped[] = {ws->ctl, ws->txlist, ws->muid_seg, ws->cmuq_seg, co_shmfind(ws, TC_LOCK_OWNER_SEGMENT)};
    static_assert(std::size(mapped) == std::size(SEGMENTS));
    std::vector<tc_segment_size> found;
    for (size_t k = 0; k < std::size(SEGMENTS); ++k) {
        if (!mapped[k]) continue;
        const uint32_t have = co_shmsize(ws, mapped[k]);
        const auto* bytes = static_cast<const uint8_t*>(mapped[k]);
        tc_segment_size s = size_of(SEGMENTS[k], have, [bytes, have](uint32_t offset, void* out, uint32_t n) {
            if (offset > have || n > have - offset) return false;
            std::memcpy(out, bytes + offset, n);
            return true;
        });
        if (s.want != have) found.push_back(std::move(s));
    }
    return found.empty() ? std::string() : tc_other_size_refusal(zelco::node_dir(), found);
}

std::string tc_other_size_refusal(const std::string& node, const std::vector<tc_segment_size>& found) {
    return list_of(found) + ": make it again, and build the segments from the records, once no task of the node "
           "runs, with: zelnode --node " + node + " recover";
}

std::string tc_remake_segments_of_other_size(const std::string& node, std::vector<std::string>& done) {
    std::string refused;
    const int dir = zel::open_beneath(node, "shm", zel::node_folder(), &refused);
    if (dir < 0) return {};   // the attach that follows names what is missing
    while (flock(dir, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string err = remake_locked(node, done);
    close(dir);
    return err;
}
