// The file server's General Server writing, reading and copying a server
// object, in MB/s (10^6 bytes), beside the same bytes moved through plain
// files in the same run: a raw write (write + fsync), a raw read and a raw
// copy (read + write + fsync). Reads come from the page cache on both sides.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/support/node_fixture.h"
#include "zelfs.h"

namespace {

using zelbench::fail;
using zelbench::repeat;
using zelbench::write_all;

constexpr uint32_t OBJECT_BYTES = 64u << 20;
// The pieces an agent reads and writes: a data segment's worth.
constexpr uint32_t PIECE = 32u << 10;
// The bytes come from one block, repeated, so that the process's memory
// shows what the file server uses rather than the object's size.
constexpr uint32_t BLOCK = 1u << 20;
static_assert(BLOCK % PIECE == 0 && OBJECT_BYTES % BLOCK == 0);
constexpr uint64_t MIN_ROUNDS = 3;
const uint8_t KEY[8] = {'B', 'E', 'N', 'C', 'H', 0, 0, 1};

std::vector<uint8_t> block() {
    std::vector<uint8_t> b(BLOCK);
    for (uint32_t i = 0; i < BLOCK; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return b;
}

double mb_per_s(double rounds_per_s) { return rounds_per_s * OBJECT_BYTES / 1e6; }

// One PIECE from fd; the count read, 0 at the end, -1 on error.
ssize_t read_piece(int fd, uint8_t* p) {
    size_t got = 0;
    while (got < PIECE) {
        const ssize_t r = read(fd, p + got, PIECE - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool raw_write(const std::string& path, const std::vector<uint8_t>& src) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    bool ok = true;
    for (uint32_t at = 0; ok && at < OBJECT_BYTES; at += PIECE) ok = write_all(fd, src.data() + at % BLOCK, PIECE);
    ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

bool raw_read(const std::string& path, std::vector<uint8_t>& buf) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t total = 0;
    for (ssize_t n; (n = read_piece(fd, buf.data())) > 0;) total += static_cast<uint64_t>(n);
    close(fd);
    return total == OBJECT_BYTES;
}

bool raw_copy(const std::string& from, const std::string& to, std::vector<uint8_t>& buf) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    bool ok = in >= 0 && out >= 0;
    uint64_t total = 0;
    for (ssize_t n; ok && (n = read_piece(in, buf.data())) != 0;) {
        ok = n > 0 && write_all(out, buf.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    ok = ok && fsync(out) == 0 && total == OBJECT_BYTES;
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

// The General Server's side, on one handle.
struct server {
    uint32_t h = 0;
    std::vector<std::pair<fs_ufid, fs_ufid>> made;   // backed out at the end

    server() {
        if (gs_initiate_svr(nullptr, &h) != FS_GS_OK) fail("gs_initiate_svr");
    }
    ~server() {
        for (const auto& [svo, sdf] : made) (void)gs_backout(nullptr, h, &svo, &sdf, KEY);  // clean-up after the measurement
    }

    // A new server object written as a receive agent writes one: pieces
    // from next(buffer), committed durable.
    template <typename F>
    bool write(F next, fs_ufid* out = nullptr) {
        fs_ufid svo, sdf;
        if (db_ufid_get(nullptr, &svo, 0, 0, FS_TYPE_SERVER, nullptr, 0, nullptr) != 0 ||
            db_ufid_get(nullptr, &sdf, 0, 0, FS_TYPE_DATA, nullptr, 0, nullptr) != 0 ||
            db_ufid_add_use(nullptr, &svo, 0, 0) != 0 || db_ufid_add_use(nullptr, &sdf, 0, 0) != 0)
            return false;
        made.emplace_back(svo, sdf);
        if (gs_init_write(nullptr, h, 1, &svo, &sdf, KEY) != FS_GS_OK) return false;
        for (uint32_t at = 0; at < OBJECT_BYTES; at += PIECE) {
            const uint8_t* piece = next(at);
            if (!piece || gs_write(nullptr, h, piece, PIECE, &svo, &sdf) != FS_GS_OK) return false;
        }
        if (gs_term_write(nullptr, h, 1, &svo, &sdf) != FS_GS_OK) return false;
        if (out) *out = svo;
        return true;
    }

    // Reads an object in pieces as a send agent does; f(piece) sees each.
    template <typename F>
    bool read(const fs_ufid& svo, std::vector<uint8_t>& buf, F f) {
        if (gs_init_read(nullptr, h, &svo, 1) != FS_GS_OK) return false;
        uint64_t total = 0;
        int16_t rc = FS_GS_OK;
        while (rc == FS_GS_OK) {
            uint32_t count = 0;
            rc = gs_read(nullptr, h, buf.data(), PIECE, &count);
            if ((rc != FS_GS_OK && rc != FS_GS_LAST) || !f(buf.data(), count)) rc = FS_GS_STORE_ERROR;
            total += count;
        }
        return gs_term_read(nullptr, h) == FS_GS_OK && rc == FS_GS_LAST && total == OBJECT_BYTES;
    }
};

}  // namespace

int main() {
    zeltest::temp_node node;
    zelbench::print_title("File server: a " + std::to_string(OBJECT_BYTES >> 20) + " MiB server object in " +
                          std::to_string(PIECE >> 10) + " KiB pieces, node in " + node.dir());
    const std::vector<uint8_t> src = block();
    std::vector<uint8_t> buf(PIECE);
    const std::string raw_source = node.path("raw_source");
    // Raw writes go to a new file each time, as the General Server's do.
    uint32_t targets = 0;
    auto raw_target = [&] { return node.path("raw_target" + std::to_string(targets++)); };
    server gs;
    fs_ufid source{};
    if (!raw_write(raw_source, src) || !gs.write([&](uint32_t at) { return src.data() + at % BLOCK; }, &source))
        fail("making the source objects");
    // What the General Server gives back is what was written.
    uint32_t at = 0;
    if (!gs.read(source, buf, [&](const uint8_t* p, uint32_t n) {
            const bool same = std::memcmp(p, src.data() + at % BLOCK, n) == 0;
            at += n;
            return same;
        }))
        fail("reading back the source object");

    std::vector<double> raw_w, raw_r, raw_c, gs_w, gs_r, gs_c;
    for (int pass = 0; pass < zelbench::PASSES; ++pass) {
        raw_w.push_back(repeat("raw write", MIN_ROUNDS, [&] { return raw_write(raw_target(), src); }).per_second());
        gs_w.push_back(repeat("gs_write", MIN_ROUNDS, [&] {
                           return gs.write([&](uint32_t at) { return src.data() + at % BLOCK; });
                       }).per_second());
        raw_r.push_back(repeat("raw read", MIN_ROUNDS, [&] { return raw_read(raw_source, buf); }).per_second());
        gs_r.push_back(repeat("gs_read", MIN_ROUNDS, [&] {
                           return gs.read(source, buf, [](const uint8_t*, uint32_t) { return true; });
                       }).per_second());
        raw_c.push_back(
            repeat("raw copy", MIN_ROUNDS, [&] { return raw_copy(raw_source, raw_target(), buf); }).per_second());
        // Copy: read the source object piece by piece into a new object.
        gs_c.push_back(repeat("gs copy", MIN_ROUNDS, [&] {
                           if (gs_init_read(nullptr, gs.h, &source, 1) != FS_GS_OK) return false;
                           const bool ok = gs.write([&](uint32_t) -> const uint8_t* {
                               uint32_t count = 0;
                               const int16_t rc = gs_read(nullptr, gs.h, buf.data(), PIECE, &count);
                               return (rc == FS_GS_OK || rc == FS_GS_LAST) && count == PIECE ? buf.data() : nullptr;
                           });
                           return gs_term_read(nullptr, gs.h) == FS_GS_OK && ok;
                       }).per_second());
        // Only the sources stay on disk.
        while (targets > 0) unlink(node.path("raw_target" + std::to_string(--targets)).c_str());
        while (gs.made.size() > 1) {   // made[0] is the source
            const auto [svo, sdf] = gs.made.back();
            if (gs_backout(nullptr, gs.h, &svo, &sdf, KEY) != FS_GS_OK) fail("gs_backout");
            gs.made.pop_back();
        }
    }
    using zelbench::median;
    zelbench::print_row("raw: write+fsync", mb_per_s(median(raw_w)), "MB/s");
    zelbench::print_row("gs_init_write, gs_write, gs_term_write commit", mb_per_s(median(gs_w)), "MB/s",
                        mb_per_s(median(raw_w)));
    zelbench::print_row("raw: read (page cache)", mb_per_s(median(raw_r)), "MB/s");
    zelbench::print_row("gs_init_read, gs_read (page cache)", mb_per_s(median(gs_r)), "MB/s", mb_per_s(median(raw_r)));
    zelbench::print_row("raw: copy, read+write+fsync", mb_per_s(median(raw_c)), "MB/s");
    zelbench::print_row("gs_read into gs_write, commit", mb_per_s(median(gs_c)), "MB/s", mb_per_s(median(raw_c)));
    return 0;
}
