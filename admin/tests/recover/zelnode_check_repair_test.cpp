// zelnode check and --repair on the file server's records and files as
// damage or a dead maker leaves them: the repair never takes the data file
// of an intact record, the object counter stays usable (a queue and a send
// work afterwards), what cannot be repaired is named and never promised a
// repair, and objects no entry names are reclaimed once their maker ended.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

struct zelnode_check_repair_test : zeltcpstest::zeltcps_node {
    // The object file of number n with the type's suffix.
    std::string object_file(uint32_t n, const char* type) const {
        char name[20];
        std::snprintf(name, sizeof name, "%08X.%s", n, type);
        return node.path(std::string("objects/") + name);
    }
    // A plain start of the send agent, with a partner node that keeps its
    // registry from one start to the next; the server objects it got, in
    // their order.
    std::vector<std::vector<uint8_t>> send_all() {
        EXPECT_TRUE(start_partner({"--state", path("partner.state"), "node"}));
        EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
        EXPECT_TRUE(partner_done()) << partner->output() << log();
        std::map<int, std::vector<uint8_t>> by_number;   // the partner numbers them across its runs
        for (const auto& e : std::filesystem::directory_iterator(objects())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("dist-", 0) == 0 && name.size() > 12 && name.compare(name.size() - 7, 7, ".server") == 0)
                by_number[std::stoi(name.substr(5))] = read_bytes(e.path().string());
        }
        std::vector<std::vector<uint8_t>> got;
        for (auto& [k, bytes] : by_number) got.push_back(std::move(bytes));
        return got;
    }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// A server object's row renumbered (a damaged record store): the data file
// is its intact record's, whatever row the record sits under. The check
// names the row and promises the repair; the repair files the record under
// its own number again and leaves the file; the counter stays usable, and a
// new queue and the send of both distributions work.
TEST_F(zelnode_check_repair_test, a_renumbered_row_keeps_its_data_file_and_the_counter_stays_usable) {
    const struct {
        const char* row;        // as SQL writes it
        const char* shown;      // as the check names it
    } rows[] = {{"99", "00000063"}, {"-3", "-3"}, {"2147483648", "80000000"}};
    int sent = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        const std::vector<uint8_t> first = sendtest::pattern(40000 + sent, 11 + sent);
        ASSERT_NE(queue({"--server", write_file("first", first)}), 0xFFFF);
        const std::vector<uint32_t> numbers = zeltest::object_numbers(node.dir());
        ASSERT_EQ(numbers.size(), 1u);
        const uint32_t n = numbers[0];
        const std::string file = object_file(n, FS_TYPE_SERVER);
        zeltest::records_sql(node.dir(), "UPDATE fs_objects SET number = " + std::string(r.row) +
                                             " WHERE number = " + std::to_string(n));

        const auto check = zeltest::zelnode({"check"});
        EXPECT_EQ(check.code, 1) << check.out;
        EXPECT_TRUE(has(check.out, "row " + std::string(r.shown) + " holds the record of object ")) << check.out;
        EXPECT_TRUE(has(check.out, "--repair repairs them")) << check.out;
        EXPECT_EQ(read_bytes(file), first);
        const auto repair = zeltest::zelnode({"check", "--repair"});
        EXPECT_EQ(repair.code, 3) << repair.out;
        EXPECT_EQ(read_bytes(file), first) << repair.out;
        EXPECT_EQ(zeltest::object_numbers(node.dir()), numbers) << repair.out;

        const std::vector<uint8_t> second = sendtest::pattern(30000 + sent, 51 + sent);
        ASSERT_NE(queue({"--server", write_file("second", second)}), 0xFFFF);
        const auto got = send_all();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], first);
        EXPECT_EQ(got[1], second);
        EXPECT_TRUE(zeltest::object_numbers(node.dir()).empty());
        expect_consistent();
        ++sent;
    }
}

// A counter row that cannot be read is passed by: objects are numbered past
// every number in use, records and files, and never reuse one. The check
// names it and its repair sets it past them.
TEST_F(zelnode_check_repair_test, a_counter_that_cannot_be_read_is_passed_by_and_set_right_by_the_repair) {
    const std::vector<uint8_t> kept = sendtest::pattern(20000, 3);
    ASSERT_NE(queue({"--server", write_file("kept", kept), "--agent", write_file("agent", {1, 2, 3})}), 0xFFFF);
    const char* values[] = {"-1", "0", "4294967296", "'abc'", "'5abc'"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        const std::vector<uint32_t> before = zeltest::object_numbers(node.dir());
        zeltest::records_sql(node.dir(), std::string("UPDATE counters SET value = ") + value +
                                             " WHERE name = 'fs_next_number'");
        const auto check = zeltest::zelnode({"check"});
        EXPECT_EQ(check.code, 1) << check.out;
        EXPECT_TRUE(has(check.out, "the object counter cannot be read")) << check.out;
        EXPECT_TRUE(has(check.out, "--repair repairs them")) << check.out;
        // Passed by, not stopped at.
        ASSERT_NE(queue({"--server", write_file("more", sendtest::pattern(100, 9))}), 0xFFFF);
        const std::vector<uint32_t> after = zeltest::object_numbers(node.dir());
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_GT(after.back(), before.back());
        zeltest::records_sql(node.dir(), std::string("UPDATE counters SET value = ") + value +
                                             " WHERE name = 'fs_next_number'");
        const auto repair = zeltest::zelnode({"check", "--repair"});
        EXPECT_EQ(repair.code, 3) << repair.out;
        EXPECT_EQ(zeltest::object_counter(node.dir()), int64_t{after.back()} + 1) << repair.out;
    }
    const auto got = send_all();
    ASSERT_EQ(got.size(), 1 + std::size(values));
    EXPECT_EQ(got[0], kept);
    expect_consistent();
}

// An agent object's data file that cannot be the object: named, marked as
// not repairable, and no repair is promised for it; --repair leaves it.
TEST_F(zelnode_check_repair_test, agent_object_files_that_cannot_be_the_object_are_named_and_left) {
    const struct {
        const char* what;
        const char* named;
        void (*damage)(const std::string& file);
    } cases[] = {
        {"missing", ", which is missing (not repairable)", [](const std::string& f) { std::filesystem::remove(f); }},
        {"a FIFO", ", which is a FIFO (not repairable)",
         [](const std::string& f) {
             std::filesystem::remove(f);
             ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
         }},
        {"a link", ", which is a symbolic link (not repairable)",
         [](const std::string& f) {
             std::filesystem::rename(f, f + ".moved");
             std::filesystem::create_symlink(f + ".moved", f);
         }},
        {"garbage", "more than the 32763 an agent object may have (not repairable)",
         [](const std::string& f) { std::ofstream(f, std::ios::binary) << std::string(40000, 'g'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zeltest::records_sql(node.dir(), "DELETE FROM fs_objects");
        for (const uint16_t id : secure_list()) ASSERT_EQ(co_delelt_secq(t, t->seq_queue, id), 0);
        for (const auto& e : std::filesystem::directory_iterator(node.path("objects")))
            if (e.path().filename().string()[0] != '.') std::filesystem::remove(e.path());
        ASSERT_EQ(zeltest::zelnode({"check", "--repair"}).code != 1, true);
        ASSERT_NE(queue({"--agent", write_file("agent", sendtest::pattern(500, 1))}), 0xFFFF);
        const std::vector<uint32_t> numbers = zeltest::object_numbers(node.dir());
        ASSERT_EQ(numbers.size(), 1u);
        c.damage(object_file(numbers[0], FS_TYPE_AGENT));
        for (const char* mode : {"", "--repair"}) {
            const auto r = zeltest::zelnode(*mode ? std::vector<std::string>{"check", mode}
                                                  : std::vector<std::string>{"check"});
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_TRUE(has(r.out, c.named)) << r.out;
            EXPECT_TRUE(has(r.out, "(not repairable)")) << r.out;
            EXPECT_FALSE(has(r.out, "--repair repairs them")) << r.out;
        }
        EXPECT_EQ(zeltest::object_numbers(node.dir()), numbers);
        std::error_code ec;
        std::filesystem::remove(object_file(numbers[0], FS_TYPE_AGENT) + ".moved", ec);
    }
}

// An object that no entry names is a live maker's work while its maker
// lives, and left alone; once the maker is killed the check names it (and a
// temporary file of a content being written), and --repair, as the
// recovery of a plain start, reclaims both.
TEST_F(zelnode_check_repair_test, objects_no_entry_names_are_reclaimed_once_their_maker_has_ended) {
    tcptest::process::options opt;
    opt.node = node.dir();
    auto maker = std::make_unique<tcptest::process>(std::vector<std::string>{tcptest::bin("object_maker"), "left"},
                                                    opt);
    ASSERT_NE(maker->wait_line("made ", 10000), "") << maker->output();
    const uint32_t n = zeltest::object_numbers(node.dir()).at(0);
    const std::string temp = object_file(n + 1, FS_TYPE_SERVER) + ".tmp.4242.0";
    std::ofstream(temp) << "half";
    const auto alive = zeltest::zelnode({"check"});
    EXPECT_EQ(alive.code, 0) << alive.out;
    EXPECT_TRUE(send_all().empty());
    EXPECT_EQ(zeltest::object_numbers(node.dir()).size(), 1u) << zelnode_output;
    EXPECT_TRUE(std::filesystem::exists(temp));

    kill(maker->pid(), SIGKILL);
    maker->wait(10000);
    const auto dead = zeltest::zelnode({"check"});
    EXPECT_EQ(dead.code, 1) << dead.out;
    EXPECT_TRUE(has(dead.out, "is named by no secure-list entry and its maker has ended")) << dead.out;
    EXPECT_TRUE(has(dead.out, "is the temporary file of a maker that has ended")) << dead.out;
    EXPECT_TRUE(has(dead.out, "--repair repairs them")) << dead.out;
    // The plain start's recovery reclaims them.
    EXPECT_TRUE(send_all().empty());
    EXPECT_TRUE(has(zelnode_output, "removed")) << zelnode_output;
    EXPECT_TRUE(zeltest::object_numbers(node.dir()).empty());
    EXPECT_FALSE(std::filesystem::exists(object_file(n, FS_TYPE_SERVER)));
    EXPECT_FALSE(std::filesystem::exists(temp));
    expect_consistent();
}

}  // namespace
