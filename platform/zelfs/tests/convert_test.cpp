// A node made before the records database: refused by every program with
// the command that converts it, and converted by it once, also when run
// again. The converter read as a reader of the old stored formats: damaged
// element files, the journal of this boot and of an earlier one, the counter,
// each written here byte by byte with the checksums computed by their
// standard definitions, not by the routines under test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/zelfs/fs_store.h"
#include "tests/support/node_fixture.h"
#include "zel_cursor.h"
#include "zel_durable.h"
#include "zel_records.h"
#include "zelco.h"

namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using bytes = std::vector<uint8_t>;

// CRC-32 as its standard defines it (reflected, polynomial 0x04C11DB7,
// register and result inverted), one bit at a time: the old files' checksum.
uint32_t standard_crc32(const bytes& b) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : b) {
        c ^= byte;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// FNV-1a of 32 bits (offset basis 2166136261, prime 16777619): the counter's.
uint32_t standard_fnv1a(const bytes& b) {
    uint32_t h = 2166136261u;
    for (uint8_t byte : b) h = (h ^ byte) * 16777619u;
    return h;
}

void put_u32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }
// The first n bytes of b (n < 0: all but the last -n).
bytes first(bytes b, long n) {
    b.resize(n < 0 ? b.size() - size_t(-n) : size_t(n));
    return b;
}

// An element file as nodes before the database wrote them: magic "ESQ1",
// length, key, CRC-32 of the 16 bytes before it and the data, the data.
bytes old_element(const bytes& key, const bytes& data) {
    bytes head;
    put_u32(head, 0x31515345);
    put_u32(head, static_cast<uint32_t>(data.size()));
    head.insert(head.end(), key.begin(), key.begin() + 8);
    bytes file = head;
    put_u32(file, standard_crc32(cat(head, data)));
    return cat(file, data);
}

TEST(convert_records, an_old_node_is_refused_then_converted_once_and_again_without_loss) {
    zeltest::temp_dir parent;
    const std::string node = parent.dir() + "/old";
    for (const char* sub : {"", "/objects", "/secq", "/secq/ZELNGSEQ", "/shm"}) fs::create_directory(node + sub);
    const bytes key = {1, 0, 0, 0, 7, 0, 0, 0}, data(300, 0x5A);
    put(node + "/secq/ZELNGSEQ/00003", old_element(key, data));
    // An agent object whose record holds the absolute path of this node.
    zelfs::object_record rec;
    rec.type = zelfs::obj_type::agent;
    zel::byte_writer u(rec.ufid.bytes, 12);
    u.put_u32_le(1);
    u.put_u32_le(1);
    u.put_u32_le(0xC0FFEE);
    rec.uses = 1;
    rec.path = zelfs::absolute(node) + "/objects/00000001.ago";
    std::vector<uint8_t> bytes(zelfs::RECORD_SIZE);
    zelfs::encode_record(rec, std::span<uint8_t, zelfs::RECORD_SIZE>(bytes.data(), zelfs::RECORD_SIZE));
    put(node + "/objects/00000001.rec", bytes);
    put(node + "/objects/00000001.ago", {'a', 'g', 'o'});

    // Every program opens the records as this child does.
    const std::string err = parent.dir() + "/refused";
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen(err.c_str(), "w", stderr)) _exit(99);
        (void)zel::records::of(node);
        _exit(0);
    }
    int refused = 0;
    waitpid(child, &refused, 0);
    EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == zel::RECORDS_REFUSED) << refused;
    EXPECT_NE(zeltest::read_file(err).find("zelrecords convert " + node), std::string::npos) << zeltest::read_file(err);
    std::string out;
    EXPECT_FALSE(fs::exists(node + "/records.db")) << "an empty database was made beside the old records";

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const int st = zeltest::run_program({zeltest::bin_path("zelrecords"), "convert", node}, &out);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    }
    EXPECT_EQ(zeltest::queue_ids(node, "ZELNGSEQ"), std::vector<uint16_t>{3});
    EXPECT_EQ(zeltest::queue_element(node, "ZELNGSEQ", 3), data);
    zelfs::object_record now;
    ASSERT_TRUE(zelfs::decode_record(zeltest::object_record_bytes(node, 1), &now));
    EXPECT_EQ(now.path, "objects/00000001.ago");
    EXPECT_EQ(zeltest::object_counter(node), 2);
    EXPECT_FALSE(fs::exists(node + "/objects/00000001.rec"));
    EXPECT_FALSE(fs::exists(node + "/secq/ZELNGSEQ"));
    EXPECT_EQ(zeltest::read_file(node + "/objects/00000001.ago"), "ago");
}

// The checksums the old files carry, by their published check values: the
// converter reads nodes written by other builds, so its routines must be the
// standard ones, not merely agree with themselves.
TEST(convert_records, the_old_files_checksums_are_the_standard_ones) {
    struct known {
        bytes input;
        uint32_t crc, fnv;
    };
    bytes kilobyte;
    for (int i = 0; i < 1024; ++i) kilobyte.push_back(static_cast<uint8_t>(i));
    const known cases[] = {
        {{}, 0x00000000u, 0x811C9DC5u},
        {text("a"), 0xE8B7BE43u, 0xE40C292Cu},
        {text("foobar"), 0x9EF61F95u, 0xBF9CF968u},
        {text("123456789"), 0xCBF43926u, 0xBB86B11Cu},
        {kilobyte, 0xB70B4C26u, 0},
    };
    for (const known& k : cases) {
        SCOPED_TRACE(std::string(k.input.begin(), k.input.end()).substr(0, 12));
        EXPECT_EQ(standard_crc32(k.input), k.crc);
        EXPECT_EQ(zel::crc32(k.input.data(), k.input.size()), k.crc);
        // Carried on from the crc of a first part, as over an element's head.
        const size_t half = k.input.size() / 2;
        EXPECT_EQ(zel::crc32(k.input.data() + half, k.input.size() - half, zel::crc32(k.input.data(), half)), k.crc);
        if (k.fnv) {
            EXPECT_EQ(standard_fnv1a(k.input), k.fnv);
            EXPECT_EQ(zel::fnv1a(k.input), k.fnv);
        }
    }
}

// A node of the old layout: the folders, and what the cases add.
class old_node : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = parent_.dir() + "/old";
        for (const char* sub : {"", "/objects", "/secq", "/secq/ZELNGSEQ", "/shm"}) fs::create_directory(node_ + sub);
    }
    // The converter run as a person runs it, under the boot "boot-now".
    int convert(std::string* out) {
        const int st = zeltest::run_program({zeltest::bin_path("zelrecords"), "convert", node_}, out, 30000, "",
                                            {{"ZEL_BOOT_ID", "boot-now"}});
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string element_path(uint16_t id) const {
        char name[8];
        std::snprintf(name, sizeof name, "%05u", id);
        return node_ + "/secq/ZELNGSEQ/" + name;
    }
    // An agent object's record, with its file, as the old file server kept it.
    bytes object_record(uint32_t number) const {
        zelfs::object_record rec;
        rec.type = zelfs::obj_type::agent;
        zel::byte_writer u(rec.ufid.bytes, 12);
        u.put_u32_le(number);   // the object's number is the first word
        u.put_u32_le(1);
        u.put_u32_le(0xC0FFEE);
        rec.uses = 1;
        char name[32];
        std::snprintf(name, sizeof name, "/objects/%08X.ago", number);
        rec.path = zelfs::absolute(node_) + name;
        bytes b(zelfs::RECORD_SIZE);
        zelfs::encode_record(rec, std::span<uint8_t, zelfs::RECORD_SIZE>(b.data(), zelfs::RECORD_SIZE));
        return b;
    }
    zeltest::temp_dir parent_;
    std::string node_;
};

const bytes kKey = {1, 0, 0, 0, 7, 0, 0, 0};

bytes element_data(size_t n, uint32_t seed) {
    const std::string b = zeltest::pattern_bytes(n, seed);
    return bytes(b.begin(), b.end());
}

// An element file whose fields say what the case says, its CRC right for
// them unless the case spoils the file afterwards.
bytes element_fields(uint32_t magic, uint32_t length, const bytes& data) {
    bytes head;
    put_u32(head, magic);
    put_u32(head, length);
    head.insert(head.end(), kKey.begin(), kKey.end());
    bytes file = head;
    put_u32(file, standard_crc32(cat(head, data)));
    return cat(file, data);
}

TEST_F(old_node, a_damaged_element_is_left_out_and_every_whole_one_converted) {
    struct damaged {
        const char* name;
        bytes file;
        bool kept;
    };
    const bytes data = element_data(300, 1), largest = element_data(CO_SECQ_MAX_ELEMENT, 2);
    const auto spoiled = [](bytes b, size_t at) {
        b.at(at) ^= 0x01;
        return b;
    };
    const damaged cases[] = {
        {"whole", old_element(kKey, data), true},
        {"the largest an element may be", element_fields(0x31515345, CO_SECQ_MAX_ELEMENT, largest), true},
        {"another magic", element_fields(0x32515345, 300, data), false},
        {"no data", element_fields(0x31515345, 0, {}), false},
        {"over the largest", element_fields(0x31515345, CO_SECQ_MAX_ELEMENT + 1, element_data(CO_SECQ_MAX_ELEMENT + 1, 3)),
         false},
        {"a byte more than its length", cat(element_fields(0x31515345, 299, first(data, -1)), {0}),
         false},
        {"cut short of its length", first(old_element(kKey, data), -1), false},
        {"a data byte changed", spoiled(old_element(kKey, data), 20 + 150), false},
        {"its last data byte changed", spoiled(old_element(kKey, data), 20 + 299), false},
        {"a key byte changed", spoiled(old_element(kKey, data), 8), false},
        {"its length changed", spoiled(old_element(kKey, data), 4), false},
        {"its checksum changed", spoiled(old_element(kKey, data), 16), false},
        {"shorter than its head", first(old_element(kKey, data), 12), false},
        {"empty", {}, false},
    };
    std::vector<uint16_t> expected;
    uint16_t id = 1;
    for (const damaged& c : cases) {
        put(element_path(id), c.file);
        if (c.kept) expected.push_back(id);
        ++id;
    }
    // Names that are no element's hold whole elements: none is taken.
    for (const char* name : {"65535", "0003", "00003.tmp", "0000a"}) put(node_ + "/secq/ZELNGSEQ/" + name, old_element(kKey, data));

    std::string out;
    ASSERT_EQ(convert(&out), 0) << out;
    const std::vector<uint16_t> ids = zeltest::queue_ids(node_, "ZELNGSEQ");
    EXPECT_EQ(ids, expected);
    id = 1;
    for (const damaged& c : cases) {
        const bytes got = zeltest::queue_element(node_, "ZELNGSEQ", id);
        EXPECT_EQ(got, c.kept ? bytes(c.file.begin() + 20, c.file.end()) : bytes{}) << c.name;
        ++id;
    }
}

// The old store's journal: a head (magic "ZNJ1", the boot it was written
// under, the end of its entries, its CRC-32 at byte 60), then entries (magic
// "ZNJE", length, CRC-32 of the body; the body: operation 1 write or 2
// remove, flags, mode, the path's and the data's lengths, the path, the data).
struct journal_entry {
    uint8_t op;
    std::string path;   // below the node, or absolute when it starts with '/'
    bytes data;
    bool bad_sum = false;
};

bytes journal(const std::string& real_node, const std::string& boot, const std::vector<journal_entry>& entries,
              int end_after = -1, bool bad_head = false) {
    bytes body_all;
    size_t end = 64;
    for (size_t i = 0; i < entries.size(); ++i) {
        const journal_entry& e = entries[i];
        const std::string path = e.path[0] == '/' ? e.path : real_node + "/" + e.path;
        bytes body = {e.op, 0};
        put_u16(body, 0600);
        put_u32(body, static_cast<uint32_t>(path.size()));
        put_u32(body, static_cast<uint32_t>(e.data.size()));
        body = cat(cat(body, text(path)), e.data);
        put_u32(body_all, 0x454A4E5A);
        put_u32(body_all, static_cast<uint32_t>(body.size()));
        put_u32(body_all, standard_crc32(body) ^ (e.bad_sum ? 1u : 0u));
        body_all = cat(body_all, body);
        if (static_cast<int>(i) < end_after || end_after < 0) end = 64 + body_all.size();
    }
    bytes head;
    put_u32(head, 0x314A4E5A);
    bytes id = text(boot);
    id.resize(40, 0);
    head = cat(head, id);
    put_u32(head, static_cast<uint32_t>(end));
    put_u32(head, 0);
    head.resize(60, 0);
    put_u32(head, standard_crc32(head) ^ (bad_head ? 1u : 0u));
    return cat(head, body_all);
}

TEST_F(old_node, the_journal_of_an_earlier_boot_is_read_over_the_files_and_a_damaged_one_refused) {
    const bytes a = element_data(100, 10), b = element_data(200, 11), c = element_data(50, 12);
    struct journal_case {
        const char* name;
        const char* boot;
        std::vector<journal_entry> entries;
        int end_after;   // the head's end after this many entries (-1: all)
        bool bad_head;
        int status;
        const char* says;                 // on a refusal
        std::vector<uint16_t> ids;        // the queue afterwards
        std::vector<uint32_t> objects;    // the file server's numbers afterwards
    };
    const std::string outside = parent_.dir() + "/elsewhere/secq/ZELNGSEQ/00007";
    const journal_case cases[] = {
        {"written under this boot: the files hold all", "boot-now", {{1, "secq/ZELNGSEQ/00007", old_element(kKey, b)}},
         -1, false, 0, "", {3}, {1}},
        {"an element written", "boot-before", {{1, "secq/ZELNGSEQ/00007", old_element(kKey, b)}}, -1, false, 0, "",
         {3, 7}, {1}},
        {"an element written over", "boot-before", {{1, "secq/ZELNGSEQ/00003", old_element(kKey, c)}}, -1, false, 0, "",
         {3}, {1}},
        {"an element removed", "boot-before", {{2, "secq/ZELNGSEQ/00003", {}}}, -1, false, 0, "", {}, {1}},
        {"written, then removed", "boot-before",
         {{1, "secq/ZELNGSEQ/00007", old_element(kKey, b)}, {2, "secq/ZELNGSEQ/00007", {}}}, -1, false, 0, "", {3}, {1}},
        {"an entry whose checksum fails ends it", "boot-before",
         {{1, "secq/ZELNGSEQ/00007", old_element(kKey, b)},
          {1, "secq/ZELNGSEQ/00008", old_element(kKey, b), true},
          {1, "secq/ZELNGSEQ/00009", old_element(kKey, b)}},
         -1, false, 0, "", {3, 7}, {1}},
        {"the head's end ends it", "boot-before",
         {{1, "secq/ZELNGSEQ/00007", old_element(kKey, b)}, {1, "secq/ZELNGSEQ/00008", old_element(kKey, b)}}, 1, false,
         0, "", {3, 7}, {1}},
        {"a damaged element it wrote is left out", "boot-before",
         {{1, "secq/ZELNGSEQ/00007", first(old_element(kKey, b), -1)}}, -1, false, 0,
         "", {3}, {1}},
        {"a record written", "boot-before", {{1, "objects/00000002.rec", object_record(2)}}, -1, false, 0, "", {3},
         {1, 2}},
        {"a record removed", "boot-before", {{2, "objects/00000001.rec", {}}}, -1, false, 0, "", {3}, {}},
        {"a data file's removal is passed by", "boot-before", {{2, "objects/00000001.ago", {}}}, -1, false, 0, "", {3},
         {1}},
        {"a file deeper than a queue's is passed by", "boot-before",
         {{1, "secq/ZELNGSEQ/sub/00007", old_element(kKey, b)}}, -1, false, 0, "", {3}, {1}},
        {"a damaged head", "boot-before", {{1, "secq/ZELNGSEQ/00007", old_element(kKey, b)}}, -1, true, 1,
         "its header is damaged", {}, {}},
        {"a damaged head under this boot", "boot-now", {}, -1, true, 1, "its header is damaged", {}, {}},
        {"a path outside the node", "boot-before", {{1, outside, old_element(kKey, b)}}, -1, false, 1,
         "outside the node", {}, {}},
    };
    for (const journal_case& jc : cases) {
        SCOPED_TRACE(jc.name);
        fs::remove_all(node_);
        SetUp();
        put(element_path(3), old_element(kKey, a));
        put(node_ + "/objects/00000001.rec", object_record(1));
        put(node_ + "/objects/00000001.ago", text("ago"));
        const bytes j = journal(fs::canonical(node_).string(), jc.boot, jc.entries, jc.end_after, jc.bad_head);
        put(node_ + "/journal", j);
        std::string out;
        ASSERT_EQ(convert(&out), jc.status) << out;
        if (jc.status != 0) {
            EXPECT_NE(out.find(jc.says), std::string::npos) << out;
            EXPECT_FALSE(fs::exists(node_ + "/records.db"));
            EXPECT_FALSE(fs::exists(node_ + "/records.db.converting"));
            EXPECT_EQ(zeltest::read_file(node_ + "/journal"), std::string(j.begin(), j.end())) << "the journal changed";
            EXPECT_EQ(zeltest::read_file(element_path(3)).size(), 120u) << "an old file changed";
            continue;
        }
        EXPECT_EQ(zeltest::queue_ids(node_, "ZELNGSEQ"), jc.ids);
        EXPECT_EQ(zeltest::object_numbers(node_), jc.objects);
        for (uint16_t id : jc.ids) {
            // Each element as the last write that reached it left it.
            bytes expect = id == 3 ? a : b;
            for (const journal_entry& e : jc.entries)
                if (e.op == 1 && e.path == "secq/ZELNGSEQ/00003" && jc.boot != std::string("boot-now")) expect = c;
            EXPECT_EQ(zeltest::queue_element(node_, "ZELNGSEQ", id), expect) << id;
        }
        EXPECT_FALSE(fs::exists(node_ + "/journal"));
        EXPECT_EQ(zeltest::read_file(node_ + "/objects/00000001.ago"), "ago") << "a data file was touched";
    }
}

TEST_F(old_node, a_counter_that_cannot_be_read_or_lags_gives_way_to_the_highest_record) {
    const auto counter = [](const char* magic, uint32_t next, bool bad_sum) {
        bytes b = text(magic);
        put_u32(b, next);
        put_u32(b, standard_fnv1a(b) ^ (bad_sum ? 1u : 0u));
        return b;
    };
    struct counter_case {
        const char* name;
        std::optional<bytes> file;
        int64_t next;
    };
    const counter_case cases[] = {
        {"ahead of every record", counter("ZFSC", 10, false), 10},
        {"behind the highest record", counter("ZFSC", 2, false), 6},
        {"its sum wrong", counter("ZFSC", 10, true), 6},
        {"another magic", counter("ZFSX", 10, false), 6},
        {"a byte short", first(counter("ZFSC", 10, false), -1), 6},
        {"none", std::nullopt, 6},
    };
    for (const counter_case& cc : cases) {
        SCOPED_TRACE(cc.name);
        fs::remove_all(node_);
        SetUp();
        for (uint32_t n : {1u, 5u}) {
            char name[32];
            std::snprintf(name, sizeof name, "/objects/%08X", n);
            put(node_ + name + ".rec", object_record(n));
            put(node_ + name + ".ago", text("ago"));
        }
        if (cc.file) put(node_ + "/objects/counter", *cc.file);
        std::string out;
        ASSERT_EQ(convert(&out), 0) << out;
        EXPECT_EQ(zeltest::object_counter(node_), cc.next);
        EXPECT_FALSE(fs::exists(node_ + "/objects/counter"));
    }
}

}  // namespace
