// zelrecords convert NODE: moves the records of a node made before the
// records database (secure-queue elements under secq/<NAME>/, the file
// server's objects/<number>.rec and .new and objects/counter, and the
// node's journal) into <node>/records.db, once.
//
// Safe against a kill at any moment and a rerun: the database is built
// whole under a name of its own, made durable, and only then takes its
// name; the old files go after that, and a rerun that finds the database
// only finishes their removal. It holds the file server's store lock and
// the node's lock file throughout, so no program of the node changes
// records meanwhile (none runs on the node anyway: without the database
// every program refuses to start). A journal written under this boot holds
// nothing the files lack; one of an earlier boot (a power cut may have
// taken changes back) is read over the files, for the record files inside
// the node it names. A record that names a file other than its own is
// refused with what it names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zelfs/fs_store.h"
#include "zel_cursor.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_records.h"
#include "zel_usage.h"
#include "zelco.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "zelrecords: %s\n", why.c_str());
    std::exit(1);
}

std::optional<bytes> read_whole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(path + ": not a regular file");
    bytes out(static_cast<size_t>(st.st_size));
    if (!zel::read_full(fd, out.data(), out.size()).full()) fail(path + ": cannot be read");
    close(fd);
    return out;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

bool element_name(const std::string& n) {
    return n.size() == 5 && n.find_first_not_of("0123456789") == std::string::npos && std::stoul(n) <= 0xFFFE;
}

bool record_name(const std::string& n) {
    return n == "counter" ||
           (n.size() == 12 && n[8] == '.' && (n.ends_with(".rec") || n.ends_with(".new")) &&
            n.substr(0, 8).find_first_not_of("0123456789ABCDEF") == std::string::npos);
}

// The old record files by their path relative to the node, as the disk
// holds them, with what a journal of an earlier boot holds read over them.
std::map<std::string, bytes> old_files(const std::string& node, const std::string& real_node) {
    std::map<std::string, bytes> files;
    for (const std::string& q : entries(node + "/secq"))
        for (const std::string& e : entries(node + "/secq/" + q))
            if (element_name(e))
                if (auto b = read_whole(node + "/secq/" + q + "/" + e)) files["secq/" + q + "/" + e] = *b;
    for (const std::string& n : entries(node + "/objects"))
        if (record_name(n))
            if (auto b = read_whole(node + "/objects/" + n)) files["objects/" + n] = *b;

    const auto journal = read_whole(node + "/journal");
    if (!journal || journal->size() < 64) return files;
    zel::byte_reader h(journal->data(), 64);
    uint32_t magic = 0, end_low = 0, end_high = 0, crc = 0;
    std::span<const uint8_t> boot;
    if (!h.get_u32_le(magic) || !h.get_bytes(40, boot) || !h.get_u32_le(end_low) || !h.get_u32_le(end_high) ||
        !h.skip(8) || !h.get_u32_le(crc) || magic != 0x314A4E5A || crc != zel::crc32(journal->data(), 60))
        fail(node + "/journal: its header is damaged; the node's records cannot be told complete");
    const std::string written_under(reinterpret_cast<const char*>(boot.data()), strnlen(reinterpret_cast<const char*>(boot.data()), 40));
    const std::string now = zel::boot_id();
    if (now.empty()) fail("this boot's id cannot be read: the node's journal cannot be judged");
    // Under this boot the files hold every change the journal names.
    if (written_under == now.substr(0, 40)) return files;
    const uint64_t end = std::min<uint64_t>(journal->size(), uint64_t{end_low} | uint64_t{end_high} << 32);
    size_t at = 64;
    while (at + 12 <= end) {
        zel::byte_reader in(journal->data() + at, end - at);
        uint32_t entry_magic = 0, length = 0, sum = 0;
        std::span<const uint8_t> body;
        if (!in.get_u32_le(entry_magic) || !in.get_u32_le(length) || !in.get_u32_le(sum) || entry_magic != 0x454A4E5A ||
            !in.get_bytes(length, body) || zel::crc32(body.data(), body.size()) != sum)
            break;   // a power cut cut the journal there
        zel::byte_reader b(body.data(), body.size());
        uint8_t op = 0, flags = 0;
        uint16_t mode = 0;
        uint32_t path_length = 0, data_length = 0;
        std::span<const uint8_t> path, contents;
        if (!b.get_u8(op) || !b.get_u8(flags) || !b.get_u16_le(mode) || !b.get_u32_le(path_length) ||
            !b.get_u32_le(data_length) || !b.get_bytes(path_length, path) || !b.get_bytes(data_length, contents))
            break;
        at += 12 + length;
        const std::string p(path.begin(), path.end());
        if (p.compare(0, real_node.size() + 1, real_node + "/") != 0)
            fail(node + "/journal names " + p + ", outside the node: replay it where the node was made");
        const std::string rel = p.substr(real_node.size() + 1);
        const size_t slash = rel.find_last_of('/');
        const std::string leaf = rel.substr(slash + 1);
        const bool record = (rel.starts_with("secq/") && element_name(leaf) && std::count(rel.begin(), rel.end(), '/') == 2) ||
                            (rel.starts_with("objects/") && slash == 7 && record_name(leaf));
        if (!record) continue;   // a data file's removal: the node check finds what is left of it
        if (op == 1)
            files[rel] = bytes(contents.begin(), contents.end());
        else if (op == 2)
            files.erase(rel);
    }
    return files;
}

// The element of an old element file: its key and bytes; false for a
// damaged one (never durable, so nothing relied on it).
bool element_of(const bytes& file, bytes* key, bytes* data) {
    zel::byte_reader in(file.data(), file.size());
    uint32_t magic = 0, length = 0, crc = 0;
    std::span<const uint8_t> k, d;
    if (!in.get_u32_le(magic) || !in.get_u32_le(length) || !in.get_bytes(8, k) || !in.get_u32_le(crc) ||
        magic != 0x31515345 || length == 0 || length > CO_SECQ_MAX_ELEMENT || !in.get_bytes(length, d) ||
        in.remaining() != 0)
        return false;
    if (zel::crc32(d.data(), d.size(), zel::crc32(file.data(), 16)) != crc) return false;
    *key = bytes(k.begin(), k.end());
    *data = bytes(d.begin(), d.end());
    return true;
}

// Builds the database at `path` from the old files, in one transaction.
void build(const std::string& node, const std::string& path, const std::map<std::string, bytes>& files) {
    const std::string objects = zelfs::absolute(node + "/objects");
    std::map<std::string, std::vector<std::tuple<uint16_t, bytes, bytes>>> queues;
    for (const std::string& q : entries(node + "/secq")) queues[q];
    std::map<uint32_t, std::pair<bool, bytes>> records;   // number -> provisional, record
    uint32_t counter = 1, highest = 0;
    for (const auto& [rel, b] : files) {
        if (rel.starts_with("secq/")) {
            const size_t slash = rel.find_last_of('/');
            bytes key, data;
            if (!element_of(b, &key, &data)) continue;
            queues[rel.substr(5, slash - 5)].emplace_back(static_cast<uint16_t>(std::stoul(rel.substr(slash + 1))), key, data);
        } else if (rel == "objects/counter") {
            zel::byte_reader in(b.data(), b.size());
            uint32_t next = 0, sum = 0;
            std::span<const uint8_t> magic;
            if (b.size() == 12 && in.get_bytes(4, magic) && std::memcmp(magic.data(), "ZFSC", 4) == 0 &&
                in.get_u32_le(next) && in.get_u32_le(sum) && sum == zel::fnv1a(std::span<const uint8_t>(b.data(), 8)))
                counter = next;
        } else {
            const uint32_t number = static_cast<uint32_t>(std::stoul(rel.substr(8, 8), nullptr, 16));
            const bool provisional = rel.ends_with(".new");
            zelfs::object_record rec;
            if (!zelfs::decode_record(b, &rec) || zelfs::object_number(rec.ufid) != number) {
                if (provisional) continue;   // never durable: none
                fail(node + "/" + rel + ": the record is garbled; run the node check of the version that made it");
            }
            const std::string own = zelfs::data_name(number, rec.type);
            if (rec.path != objects + "/" + own && rec.path != "objects/" + own)
                fail(node + "/" + rel + " names " + rec.path + ", not its own file objects/" + own);
            if (provisional && records.count(number)) continue;   // the lasting one holds
            rec.path = "objects/" + own;
            bytes out(zelfs::RECORD_SIZE);
            zelfs::encode_record(rec, std::span<uint8_t, zelfs::RECORD_SIZE>(out.data(), zelfs::RECORD_SIZE));
            records[number] = {provisional, out};
            if (number > highest) highest = number;
        }
    }
    zel::records_builder db(path);
    if (!db.made().empty()) fail(db.made());
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (const auto& [name, elements] : queues) {
        // Every key given later than every stored one and every one of this boot.
        uint64_t last = uint64_t{now} << 32 | 0xFFFFFFFFu;
        std::vector<zel::records_builder::element> kept;
        for (const auto& [id, key, data] : elements) {
            kept.push_back({id, key, data});
            zel::byte_reader k(key.data(), key.size());
            uint32_t seconds = 0, sequence = 0;
            if (k.get_u32_le(seconds) && k.get_u32_le(sequence) && (uint64_t{seconds} << 32 | sequence) > last)
                last = uint64_t{seconds} << 32 | sequence;
        }
        const std::string why = db.queue(name, kept, static_cast<uint32_t>(last >> 32),
                                         static_cast<uint32_t>(last & 0xFFFFFFFFu));
        if (!why.empty()) fail(why);
    }
    for (const auto& [number, rec] : records)
        if (const std::string why = db.object(number, rec.first, rec.second); !why.empty()) fail(why);
    if (const std::string why = db.counter(zelfs::NEXT_NUMBER_COUNTER, counter > highest ? counter : highest + 1);
        !why.empty())
        fail(why);
    if (const std::string why = db.finish(); !why.empty()) fail(why);
}

void remove_old(const std::string& node) {
    for (const std::string& q : entries(node + "/secq")) {
        const std::string dir = node + "/secq/" + q;
        for (const std::string& e : entries(dir)) unlink((dir + "/" + e).c_str());
        rmdir(dir.c_str());
    }
    for (const std::string& n : entries(node + "/objects"))
        if (record_name(n)) unlink((node + "/objects/" + n).c_str());
    unlink((node + "/journal").c_str());
    for (const char* folder : {"/secq", "/objects", ""})
        if (const int rc = zel::sync_folder_of(node + folder + "/."); rc != 0)
            fail(node + folder + ": " + std::strerror(rc));
}

}  // namespace

constexpr char kUsage[] =
    "usage: zelrecords convert NODE\n"
    "Moves the records of a node made before the records database (secq/, objects/*.rec, objects/counter,\n"
    "the journal) into NODE/records.db, once; no program may run on the node meanwhile. A rerun finishes\n"
    "what a stopped one began.\n";

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, kUsage)) return 0;
    if (argc != 3 || std::strcmp(argv[1], "convert") != 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string node = argv[2];
    while (node.size() > 1 && node.back() == '/') node.pop_back();
    const std::string real = zelfs::absolute(node);
    if (real.empty()) fail(node + ": " + std::strerror(errno));
    if (const std::string fault = zelco::node_folder_fault(node); !fault.empty()) fail(fault);
    zelfs::store_lock lock(node + "/objects");
    if (!lock.held()) fail(node + "/objects/.lock: " + std::strerror(errno));
    const std::string path = node + "/" + zel::RECORDS_FILE;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        const std::string building = path + ".converting";
        unlink(building.c_str());
        unlink((building + "-journal").c_str());
        build(node, building, old_files(node, real));
        if (const int rc = zel::move_name(building, path, zel::take_name::only_if_free); rc != 0)
            fail(path + ": " + std::strerror(rc));
        if (const int rc = zel::sync_folder_of(path); rc != 0) fail(node + ": " + std::strerror(rc));
    }
    remove_old(node);
    // Opened as every program opens it: a database that does not pass stops here.
    if (const std::string refused = zel::records::make(node); !refused.empty()) fail(refused);
    std::printf("zelrecords: %s keeps its records in %s\n", node.c_str(), path.c_str());
    return 0;
}
