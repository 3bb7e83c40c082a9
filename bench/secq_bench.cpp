// Durable secure-queue writes per second, beside the machine's own durable
// writes done with plain system calls in the same run: the same pattern as
// the queue (write a file beside, fsync, rename over, fsync the folder) and
// a bare write + fsync of one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/support/node_fixture.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

using zelbench::measured;
using zelbench::repeat;
using zelbench::write_all;

constexpr uint64_t MIN_ROUNDS = 20;
// Raw replacements cycle over as many names as a queue of this size holds.
constexpr uint32_t RAW_NAMES = 100;

// Write beside, fsync, rename, fsync the folder: to a new name each time
// (what an add does), or over one of RAW_NAMES existing names (an update).
measured raw_beside(int dir_fd, const std::vector<uint8_t>& bytes, bool replace, uint32_t* counter) {
    return repeat("raw write beside", MIN_ROUNDS, [&] {
        char name[16];
        const uint32_t n = (*counter)++;
        std::snprintf(name, sizeof name, replace ? "old%05u" : "new%08u", replace ? n % RAW_NAMES : n);
        const int fd = openat(dir_fd, ".tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        if (fd < 0) return false;
        bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        return ok && renameat(dir_fd, ".tmp", dir_fd, name) == 0 && fsync(dir_fd) == 0;
    });
}

// Overwrite one file in place and fsync it.
measured raw_fsync_write(int fd, const std::vector<uint8_t>& bytes) {
    return repeat("raw write", MIN_ROUNDS, [&] {
        return pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    });
}

}  // namespace

int main() {
    zeltest::temp_node node;
    zelbench::print_title("Secure queue: durable element writes (co_add_secq, co_update_secq), node in " +
                          node.dir());
    const uint32_t sizes[] = {100, 4096, CO_SECQ_MAX_ELEMENT};
    for (const uint32_t size : sizes) {
        std::vector<uint8_t> record(size);
        for (uint32_t i = 0; i < size; ++i) record[i] = static_cast<uint8_t>(i * 131 + size);
        const std::string sz = std::to_string(size) + " B";

        const std::string raw_dir = node.path("raw" + std::to_string(size));
        if (mkdir(raw_dir.c_str(), 0770) != 0) zelbench::fail("mkdir " + raw_dir);
        const int dir_fd = open(raw_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int bare_fd = open((raw_dir + "/bare").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
        if (dir_fd < 0 || bare_fd < 0) zelbench::fail("open in " + raw_dir);

        // A fresh queue for each size, so that every add takes a new id.
        const std::string queue = "BENCH" + std::to_string(size);
        if (zelco::create_secure_queue(node.dir(), queue) != 0) zelbench::fail("create queue " + queue);
        co_secq_handle q = 0;
        if (co_open_secq(nullptr, queue.c_str(), &q, 100, 512, "DX") != 0) zelbench::fail("open queue " + queue);

        std::vector<uint16_t> ids;
        size_t next_update = 0;
        uint32_t raw_new = 0, raw_old = 0;
        std::vector<double> fresh, replace, bare, add, update;
        for (int pass = 0; pass < zelbench::PASSES; ++pass) {
            fresh.push_back(raw_beside(dir_fd, record, false, &raw_new).per_second());
            add.push_back(repeat("co_add_secq", MIN_ROUNDS, [&] {
                              uint16_t id = 0;
                              uint8_t key[8];
                              if (co_add_secq(nullptr, q, record.data(), size, &id, key) != 0) return false;
                              ids.push_back(id);
                              return true;
                          }).per_second());
            replace.push_back(raw_beside(dir_fd, record, true, &raw_old).per_second());
            update.push_back(repeat("co_update_secq", MIN_ROUNDS, [&] {
                                 const uint16_t id = ids[next_update++ % ids.size()];
                                 return co_update_secq(nullptr, q, record.data(), size, id) == 0;
                             }).per_second());
            bare.push_back(raw_fsync_write(bare_fd, record).per_second());
        }
        // Clean-up after the measurement.
        (void)co_close_secq(nullptr, q);
        close(bare_fd);
        close(dir_fd);

        using zelbench::median;
        zelbench::print_row("raw: write+fsync in place, " + sz, median(bare), "writes/s");
        zelbench::print_row("raw: beside+fsync+rename new+fsync dir, " + sz, median(fresh), "writes/s");
        zelbench::print_row("co_add_secq, " + sz, median(add), "elts/s", median(fresh));
        zelbench::print_row("raw: beside+fsync+rename over+fsync dir, " + sz, median(replace), "writes/s");
        zelbench::print_row("co_update_secq, " + sz, median(update), "elts/s", median(replace));
    }
    return 0;
}
