// The records' generation, in the records (a row of counters that the
// commits changing rows advance once in each log, see zel_records.h) and in
// the segments (the file shm/.generation, mapped shared like a segment and,
// like them, built again from the records after a reboot), which this
// process raises after each advance it commits.
#include "platform/zelco/generation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "zel_cause.h"
#include "zel_cursor.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_node_file.h"
#include "zel_records.h"
#include "zelco.h"

namespace {

constexpr const char* kFile = "shm/.generation";
constexpr uint8_t kMagic[8] = {'Z', 'E', 'L', 'G', 'E', 'N', '0', '1'};
constexpr size_t kFileSize = 16;   // the magic, then the generation (u64, host order, mapped)

// The mapped generation word of each node seen (null where the node keeps
// none), with the file it maps. Mappings live as long as the process, as
// the segments' do.
struct mapped_word {
    uint64_t* word = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
};
std::mutex g_mutex;
std::map<std::string, mapped_word> g_words;

// The word of `node`'s segments, mapped; none (errno set) when the file is
// missing or not the generation's.
mapped_word map_word(const std::string& node, std::string* why) {
    const int fd = zel::open_beneath(node, kFile, zel::node_write(O_RDWR), why);
    if (fd < 0) return {};
    struct stat st {};
    uint8_t magic[sizeof kMagic] = {};
    void* base = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kFileSize) &&
        zel::pread_full(fd, magic, sizeof magic, 0).full() && std::memcmp(magic, kMagic, sizeof kMagic) == 0)
        base = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    else if (why)
        *why = node + "/" + kFile + ": is not the segments' generation";
    close(fd);
    if (base == MAP_FAILED) {
        errno = EINVAL;
        return {};
    }
    return {reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(base) + sizeof kMagic), st.st_dev, st.st_ino};
}

// The word of `node`, mapped once. `again` looks once more where the file
// was missing and makes sure that the file mapped is still the one at the
// name (a node made anew at the same path); a commit does neither, so that
// it costs no system call.
uint64_t* word_of(const std::string& node, bool again, std::string* why = nullptr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_words.find(node);
    if (found != g_words.end() && !again) {
        errno = ENOENT;
        return found->second.word;
    }
    if (found != g_words.end() && found->second.word) {
        struct stat st {};
        if (stat((node + "/" + kFile).c_str(), &st) == 0 && st.st_dev == found->second.dev &&
            st.st_ino == found->second.ino)
            return found->second.word;
    }
    const mapped_word mapped = map_word(node, why);
    const int err = errno;
    g_words[node] = mapped;
    errno = err;
    return mapped.word;
}

// The generation the records hold: 0 for none yet; -1 when it cannot be read.
int64_t records_generation(zel::records_tx& db) {
    zel::statement get(db, "SELECT value FROM counters WHERE name = ?");
    get.bind(1, std::string(zel::RECORDS_GENERATION_ROW));
    const zel::stepped rc = get.step();
    if (rc == zel::stepped::done) return 0;
    return rc == zel::stepped::row && get.integer(0) >= 0 ? get.integer(0) : -1;
}

// Records in node's segments that the records reached `generation` (the
// larger of it and what they hold); nothing for a node whose segments keep
// no generation yet. A word already mapped costs no system call.
void segments_reached(const std::string& node, int64_t generation) {
    uint64_t* word = word_of(node, false);
    if (!word || generation <= 0) return;
    std::atomic_ref<uint64_t> kept(*word);
    uint64_t seen = kept.load();
    while (seen < static_cast<uint64_t>(generation) && !kept.compare_exchange_weak(seen, generation)) {
    }
}

}  // namespace

bool zelco::keep_generation_in_segments() {
    zel::watch_generation(segments_reached);
    return true;
}

uint16_t co_generation(void*, uint64_t* records, uint64_t* segments, bool* kept) {
    zelco::clear_cause();
    const std::string node = zelco::node_dir();
    if (node.empty() || !records || !segments || !kept) return CO_SECQ_NO_QUEUE;
    // The segments first: a process raises them only after its commit, so
    // records read after them hold every commit they count, however many
    // other programs commit meanwhile.
    std::string refused;
    const uint64_t* word = word_of(node, true, &refused);
    // A missing file is a node that kept none yet; anything else there is
    // no generation to trust.
    if (!word && errno != ENOENT) {
        zelco::note_cause_text(refused);
        return CO_SECQ_IO_ERROR;
    }
    *kept = word != nullptr;
    *segments = word ? std::atomic_ref<const uint64_t>(*word).load() : 0;
    zel::records& db = zel::records::of(node);
    int64_t in_records = -1;
    std::string why;
    const zel::records_result rc = db.read([&](zel::records_tx& sql) {
        in_records = records_generation(sql);
        if (in_records >= 0) return 0;
        why = sql.cause();
        return EIO;
    });
    if (!rc.ok()) {
        zelco::note_cause_text(why.empty() ? rc.cause : why);
        return CO_SECQ_IO_ERROR;
    }
    *records = static_cast<uint64_t>(in_records);
    return 0;
}

uint16_t co_set_generation(void*, uint64_t generation) {
    zelco::clear_cause();
    const std::string node = zelco::node_dir();
    if (node.empty()) return CO_SECQ_NO_QUEUE;
    std::string why;
    uint64_t* word = word_of(node, true, &why);
    if (!word && errno == ENOENT) {
        // Made whole beside its name and taken only where no other program
        // made it meanwhile: a file already mapped is never replaced.
        uint8_t bytes[kFileSize] = {};
        std::memcpy(bytes, kMagic, sizeof kMagic);
        std::memcpy(bytes + sizeof kMagic, &generation, sizeof generation);
        const std::string path = node + "/" + kFile;
        const int rc = zel::write_durably(zel::durable_file(path).taking(zel::take_name::only_if_free).unsynced(),
                                          std::span<const uint8_t>(bytes, sizeof bytes));
        // Mapped at once: the commits of this process record in it from now on.
        if (rc == 0) {
            (void)word_of(node, true);
            return 0;
        }
        if (rc != EEXIST) {
            zelco::note_cause(rc, path);
            return CO_SECQ_IO_ERROR;
        }
        word = word_of(node, true, &why);
    }
    if (!word) {
        zelco::note_cause_text(why);
        return CO_SECQ_IO_ERROR;
    }
    std::atomic_ref<uint64_t>(*word).store(generation);
    return 0;
}
