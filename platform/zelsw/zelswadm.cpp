// zelswadm COMMAND [ARGS]: administration of the scheduled-work stand-in of
// the node named by OSTMBASE, as the product's scheduler would do it.
//
//   create [--queues N] [--entries N] [--max-tasks N] [--lock-wait SECONDS]
//   conn NAME [--rb RB-NAME]           add a connection (and its database record)
//   schedule CONN max|high|low [--record FILE | --size BYTES] [--correl TEXT]
//            [--start SECONDS] [--end SECONDS]
//                                      write a request record to ZELSHSCH and
//                                      chain its entry; the window's ends are
//                                      seconds from now; prints the ids
//   hold CONN on|off                   hold or release a connection
//   quiesce on|off                     quiesce STS or let it run
//   show                               the queues, their chains and the completed chain
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zelco/clock.h"
#include "zel_node.h"
#include "platform/zelsw/sw_admin.h"
#include "zel_cursor.h"
#include "zelco.h"
#include "zel_lines.h"
#include "zeldb.h"
#include "zel_usage.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The request record's fields that a default record fills.
constexpr size_t kRecordCorrelator = 56;
constexpr size_t kCorrelatorSize = 88;
constexpr size_t kRecordStatus = 404;
constexpr uint16_t kStatusScheduled = 1;
constexpr uint32_t kDefaultRecordSize = 600;

constexpr const char* USAGE =
    "usage: zelswadm create [--queues N] [--entries N] [--max-tasks N] [--lock-wait SECONDS]\n"
    "       zelswadm conn NAME [--rb RB-NAME]\n"
    "       zelswadm schedule CONN max|high|low [--record FILE | --size BYTES] [--correl TEXT]\n"
    "                [--start SECONDS] [--end SECONDS]\n"
    "       zelswadm hold CONN on|off\n"
    "       zelswadm quiesce on|off\n"
    "       zelswadm show\n"
    "Schedules work for zelsts in the scheduled-work memory of the node named by OSTMBASE.\n";

int usage() {
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

int fail(const std::string& what, int err = 0) {
    std::fprintf(stderr, "zelswadm: %s%s%s\n", what.c_str(), err ? ": " : "", err ? std::strerror(err) : "");
    return EXIT_FAILED;
}

// The scheduled-work memory could not be opened and locked: most often none
// was made yet.
std::string unavailable(uint16_t rc) {
    return "the scheduled-work memory of the node is not available (result " + std::to_string(rc) +
           "): zelswadm create makes it";
}
int fail_unavailable(uint16_t rc) { return fail(unavailable(rc)); }

// A connection that a command names was never added.
std::string no_connection(const std::string& conn) {
    return "there is no connection " + conn + " (zelswadm conn " + conn + " adds it)";
}

// --name VALUE options after the positional words; false on a stray word.
bool options(const std::vector<std::string>& args, size_t from, std::vector<std::pair<std::string, std::string>>& out) {
    for (size_t i = from; i < args.size(); i += 2) {
        if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) return false;
        out.emplace_back(args[i].substr(2), args[i + 1]);
    }
    return true;
}

bool number(const std::string& text, long min, long max, long* value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < min || v > max) return false;
    *value = v;
    return true;
}

bool plain_name(const std::string& name, size_t max) {
    if (name.empty() || name.size() > max) return false;
    for (unsigned char ch : name)
        if (ch < 0x21 || ch > 0x7E) return false;
    return true;
}

// The scheduled-work segment, open and locked for the life of the object.
struct locked_segment {
    void* ws = co_init_task("zelswadm", 16, 0);
    sw_context context{};
    uint16_t rc = SW_NO_MEMORY;
    locked_segment() {
        rc = sw_open(ws, &context);
        if (rc == SW_OK) rc = sw_lock(ws, &context);
    }
    ~locked_segment() {
        sw_close(ws, &context);
        // The task ends here whatever the library says.
        (void)coi_term_task(ws, 0);
    }
};

int cmd_create(const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> opts;
    if (!options(args, 0, opts)) return usage();
    long queues = 16, entries = 256, max_tasks = 4, lock_wait = 30;
    for (const auto& [name, value] : opts) {
        bool ok = name == "queues"      ? number(value, 1, 4096, &queues)
                  : name == "entries"   ? number(value, 1, 0xFFFE, &entries)
                  : name == "max-tasks" ? number(value, 0, 0xFFFF, &max_tasks)
                  : name == "lock-wait" ? number(value, 0, 0xFFFF, &lock_wait)
                                        : false;
        if (!ok) return usage();
    }
    if (int rc = zelsw::create(zelco::node_dir(), static_cast<uint16_t>(queues), static_cast<uint16_t>(entries),
                               static_cast<uint16_t>(max_tasks), static_cast<uint16_t>(lock_wait)))
        return fail("cannot create the scheduled-work memory", rc);
    return EXIT_OK;
}

int cmd_conn(const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> opts;
    if (args.empty() || !options(args, 1, opts)) return usage();
    const std::string& name = args[0];
    std::string rb_name;
    for (const auto& [option, value] : opts) {
        if (option != "rb" || value.empty() || value.find_first_of("\r\n") != std::string::npos ||
            name.size() + 1 + value.size() > DB_CONN_LINE_MAX)
            return usage();
        rb_name = value;
    }
    if (!plain_name(name, 16)) return fail("a connection name is 1 to 16 printable characters without blanks");
    locked_segment seg;
    if (seg.rc) return fail_unavailable(seg.rc);
    struct adding {
        locked_segment& seg;
        const std::string& name;
        int rc = 0;
    } add{seg, name};
    const auto add_queue = [](void* context) {
        auto* a = static_cast<adding*>(context);
        return a->rc = zelsw::add_queue(&a->seg.context, a->name, nullptr);
    };
    // The records are zeldb's, written by it under its lock; the connection
    // is added only once they could be read, and they are written only once
    // it was added.
    if (rb_name.empty()) add_queue(&add);
    else if (const uint16_t rc = db_set_connection(seg.ws, name.c_str(), rb_name.c_str(), add_queue, &add);
             rc != DB_OK && rc != DB_NOT_WRITTEN)
        return fail("cannot write the connection record (" + std::to_string(rc) + ")");
    if (add.rc != 0) return fail("cannot add connection " + name, add.rc);
    return EXIT_OK;
}

int cmd_schedule(const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> opts;
    if (args.size() < 2 || !options(args, 2, opts)) return usage();
    const uint16_t chain = args[1] == "max" ? SW_CHAIN_MAX : args[1] == "high" ? SW_CHAIN_HIGH
                          : args[1] == "low" ? SW_CHAIN_LOW : 0;
    if (!chain) return usage();
    std::vector<uint8_t> record;
    std::string correl;
    long size = kDefaultRecordSize, start = 0, end = 0;
    bool has_start = false, has_end = false;
    for (const auto& [name, value] : opts) {
        if (name == "record") {
            std::string why;
            if (!zel::read_bounded(value, CO_SECQ_MAX_ELEMENT, record, &why))
                return fail(why);
        } else if (name == "size") {
            if (!number(value, 1, CO_SECQ_MAX_ELEMENT, &size)) return usage();
        } else if (name == "correl") {
            correl = value;
        } else if (name == "start") {
            if (!number(value, -100000000, 100000000, &start)) return usage();
            has_start = true;
        } else if (name == "end") {
            if (!number(value, -100000000, 100000000, &end)) return usage();
            has_end = true;
        } else {
            return usage();
        }
    }
    if (has_start && has_end && end < start)
        return fail("the execution window ends (--end " + std::to_string(end) + ") before it starts (--start " +
                    std::to_string(start) + ")");
    if (record.empty()) {
        record.assign(static_cast<size_t>(size), 0);
        if (record.size() >= SW_RECORD_DATA_LENGTH + 2) {
            std::memcpy(record.data() + kRecordCorrelator, correl.data(), std::min(correl.size(), kCorrelatorSize));
            zel::byte_writer status(record.data() + kRecordStatus, 2);
            status.put_u16_le(kStatusScheduled);
        }
    }
    if (record.size() > CO_SECQ_MAX_ELEMENT) return fail("a request record is at most 33712 bytes");
    // The STS sender could never read it: it would only be set aside as failed.
    if (const uint32_t needed = sw_record_size_needed(record.data(), record.size()); record.size() < needed)
        return fail("a request record of " + std::to_string(record.size()) +
                    " bytes is too short for its fields: it needs " + std::to_string(needed) + " bytes");

    void* ws = co_init_task("zelswadm", 16, 0);
    co_secq_handle queue = 0;
    uint16_t recptr = 0;
    uint8_t key[8];
    if (co_open_secq(ws, "ZELSHSCH", &queue, 128, 512, "D ") != 0) {
        // The task ends here whatever the library says.
        (void)coi_term_task(ws, 0);
        return fail("cannot open ZELSHSCH");
    }
    const uint16_t rc = co_add_secq(ws, queue, record.data(), static_cast<uint32_t>(record.size()), &recptr, key);

    const int64_t now = zelco::clock_wall_ms() / 1000;
    sw_exec_window window{};
    if (has_start) window.start = static_cast<uint32_t>(now + start);
    if (has_end) window.end = static_cast<uint32_t>(now + end);
    uint16_t work = SW_NONE;
    std::string failure;
    int err = 0;
    if (rc) {
        failure = "cannot write the request record (" + std::to_string(rc) + ")";
    } else {
        locked_segment seg;
        if (seg.rc) {
            failure = unavailable(seg.rc);
        } else if ((err = zelsw::schedule(&seg.context, args[0], chain, recptr, window, &work)) == ENOENT) {
            failure = "cannot schedule: " + no_connection(args[0]);
            err = 0;
        } else if (err != 0) {
            failure = "cannot schedule for connection " + args[0];
        }
        // A record that no entry names would stay in the queue for ever.
        if (!failure.empty() && co_delelt_secq(ws, queue, recptr) != 0)
            failure += "; its request record " + std::to_string(recptr) + " stays in ZELSHSCH";
    }
    // Closing the queue on the way out: a failure leaves nothing to undo.
    (void)co_close_secq(ws, queue);
    (void)coi_term_task(ws, 0);
    if (!failure.empty()) return fail(failure, err);
    std::printf("work %u record %u\n", work, recptr);
    return EXIT_OK;
}

bool on_off(const std::string& word, bool* on) {
    if (word != "on" && word != "off") return false;
    *on = word == "on";
    return true;
}

int cmd_hold(const std::vector<std::string>& args) {
    bool on = false;
    if (args.size() != 2 || !on_off(args[1], &on)) return usage();
    locked_segment seg;
    if (seg.rc) return fail_unavailable(seg.rc);
    if (int rc = zelsw::set_held(&seg.context, args[0], on))
        return rc == ENOENT ? fail("cannot hold: " + no_connection(args[0])) : fail("cannot hold connection " + args[0], rc);
    return EXIT_OK;
}

int cmd_quiesce(const std::vector<std::string>& args) {
    bool on = false;
    if (args.size() != 1 || !on_off(args[0], &on)) return usage();
    locked_segment seg;
    if (seg.rc) return fail_unavailable(seg.rc);
    seg.context.header->sts_state = on ? SW_STS_QUIESCED : SW_STS_RUNNING;
    return EXIT_OK;
}

int cmd_show(const std::vector<std::string>& args) {
    if (!args.empty()) return usage();
    locked_segment seg;
    if (seg.rc) return fail_unavailable(seg.rc);
    std::fputs(zelsw::show(&seg.context).c_str(), stdout);
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    if (argc < 2) return usage();
    if (zelco::node_dir().empty()) return fail("no node folder: set OSTMBASE");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "create") return cmd_create(args);
    if (command == "conn") return cmd_conn(args);
    if (command == "schedule") return cmd_schedule(args);
    if (command == "hold") return cmd_hold(args);
    if (command == "quiesce") return cmd_quiesce(args);
    if (command == "show") return cmd_show(args);
    return usage();
}
