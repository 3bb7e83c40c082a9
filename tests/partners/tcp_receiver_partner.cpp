// A partner node's transmission agent over TCP/IP, for tests: it speaks the
// conversation protocol from its byte layout alone (not through the layer
// under test), follows a script, and records every unit it receives.
// Its usage, with every option and step, is kUsage below (--help prints it).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "zel_cursor.h"
#include "zel_usage.h"

// What --help prints: the command line, the steps and what is recorded.
constexpr const char kUsage[] =
    "usage: tcp_receiver_partner [OPTIONS] STEP...\n"
    "\n"
    "Options:\n"
    "  --listen PORT        wait for one connection on 127.0.0.1:PORT (0: any\n"
    "                       free port); prints \"port N\" once it listens\n"
    "  --listen-at ADDR     with --listen: the loopback address to listen on\n"
    "                       instead of 127.0.0.1 (e.g. 127.0.0.2)\n"
    "  --connect PORT       connect to 127.0.0.1:PORT instead\n"
    "  --from ADDR          local address to connect from (e.g. 127.0.0.2)\n"
    "  --names OWN/PARTNER  node names as RGN.REN for the init messages it builds:\n"
    "                       its own (sender) and the other side's (receiver)\n"
    "  --role rcv|snd       TP pair it builds: the receiving role (default) or\n"
    "                       the sending role\n"
    "  --record FILE        one line per unit received (see below)\n"
    "  --timeout S          bound of every wait (default 10)\n"
    "  --objects DIR        reassemble the distribution MUs that serve receives\n"
    "                       and write each one's parts to DIR (see below)\n"
    "  --state FILE         the partner node's receive-side MU_ID registry, kept\n"
    "                       across conversations and runs (needed by node; a\n"
    "                       missing file is a fresh node: next MU_ID 1)\n"
    "  --crmu-limit N       completion reports answered per reset request\n"
    "                       (default: all)\n"
    "  --repeat N           with --listen: after the steps, accept the next\n"
    "                       connection and run them again, N conversations in\n"
    "                       all (0: until killed), also after a conversation\n"
    "                       whose steps failed; the first waits --timeout,\n"
    "                       later ones without limit\n"
    "Steps:\n"
    "  accept | reject:N | alloc      send an ACCEPT, REJECT with reason N, ALLOC\n"
    "  init:TYPE[:REASON[:PREFIX]]    any init message, e.g. init:5 or init:2:0:0x1234\n"
    "  recv-init                      receive a 112-byte init message\n"
    "  ctl:NAME|N                     send a control message (OK, CHECK, REVERSE,\n"
    "                                 DEALLOC, ERROR, or a number)\n"
    "  expect:NAME|N                  receive one control message; it must be that\n"
    "  data:TOTAL[:SEG]               send TOTAL payload bytes in segments of at most\n"
    "                                 SEG bytes, LL included (bit 15 on all but the last)\n"
    "  raw:HEX                        send bytes as given\n"
    "  urgent                         send one byte of urgent (out-of-band) data\n"
    "  serve[:error][:errorat=N][:resetat=N][:gate=PATH][:onerror=error|dealloc]\n"
    "       [:delay=MS][:check=HEX]\n"
    "                                 receive as the receiving side: record data,\n"
    "                                 answer CHECK with OK (or the first CHECK, or\n"
    "                                 the Nth, with ERROR; or with the bytes HEX,\n"
    "                                 or at the Nth abort the connection, either\n"
    "                                 of which ends the serving; with a gate the\n"
    "                                 first CHECK is answered only once the file\n"
    "                                 PATH exists) and ERROR with OK (or with\n"
    "                                 ERROR, or with DEALLOC and the end), until\n"
    "                                 REVERSE, DEALLOC or the end of the\n"
    "                                 connection; after its own ERROR the next\n"
    "                                 unit must be REVERSE\n"
    "  crmu:FLAGS[:MUID:INST[:STRUCT[:BYTE]]]\n"
    "                                 send a completion report: indicator flags\n"
    "                                 (e.g. 0x03 completed, 0x13 completed and end\n"
    "                                 the conversation, 0x80 purged), MU_ID and\n"
    "                                 instance (\"last\": those of the last MU\n"
    "                                 received), last structure and last byte\n"
    "  remu:ACTION:MUID:INST:CODE[:RGN.REN]\n"
    "                                 send an error report with sender retry\n"
    "                                 action, MU_ID and instance (or \"last\"), the\n"
    "                                 receiver's names, then its condition report\n"
    "                                 with the report code CODE\n"
    "  node[:turns=N][:resetat=N][:ramunext=N][:ramuskew=N][:ramuzone=1]\n"
    "      [:fault=close|reset|silent|error[:faultat=N]]\n"
    "                                 play the partner node's receive agent for\n"
    "                                 the rest of the conversation (or N of its\n"
    "                                 turns, or abort the connection at the\n"
    "                                 sender's Nth CHECK; its RAMUs may name next\n"
    "                                 MU_ID N, add N to the reset time's\n"
    "                                 hundredths, or give the reset time with\n"
    "                                 another UTC offset), see \"Partner node\";\n"
    "                                 with a fault, the suffix of the Nth\n"
    "                                 distribution MU this process receives\n"
    "                                 (default the first) is not taken (the MU\n"
    "                                 stays suspended with all its bytes) and the\n"
    "                                 node then closes the connection, aborts it,\n"
    "                                 stays silent until the sender closes it, or\n"
    "                                 answers the sender's next CHECK (or, at its\n"
    "                                 REVERSE, opens its turn) with ERROR and\n"
    "                                 deallocates without an error report\n"
    "  sleep:MS                       pause (stall the conversation)\n"
    "  close                          close the connection\n"
    "  reset                          abort the connection (RST)\n"
    "  wait-close                     wait until the other side closes\n"
    "Record lines: \"init TYPE REASON HEX\" (all 112 bytes), \"ctl NAME\", \"data LL\n"
    "SUM\" (segment LL in hex, FNV-1a of its payload), \"served segments=N bytes=N\n"
    "sum=X checks=N\", \"eof\", \"timeout\", \"failed WHAT\"; with --objects also\n"
    "\"dmu N ID MUID INST header=N agent=N|- server=N|-\" for each distribution MU\n"
    "that ended with its suffix, \"dmu N ID MUID INST broken\" for one that did\n"
    "not, and \"unit HEX\" for every other unit served (a control MU, whole).\n"
    "The files of distribution MU N are DIR/dmu-N.header (its structures before\n"
    "the objects, LL and ID included), DIR/dmu-N.agent and DIR/dmu-N.server (the\n"
    "objects' bytes alone), the last two only when the MU carried the object.\n"
    "\n"
    "Partner node (step node, option --state). It receives as a receiving node\n"
    "does: CHECK and the sender's ERROR are answered with OK; at each REVERSE\n"
    "it sends the answers that arose since its last turn, then REVERSE (those\n"
    "still waiting when the conversation ends are dropped); it ends at DEALLOC\n"
    "or the end of the connection. What it answers:\n"
    "- a DTMU that ends with its suffix is delivered: its parts go to\n"
    "  DIR/dist-K.header (the structures before the objects, LL and ID\n"
    "  included), DIR/dist-K.agent and DIR/dist-K.server (the objects' bytes),\n"
    "  K counting every delivery of the node from 1; the answer is a CRMU\n"
    "  COMPLETED. An MU_ID delivered already is never delivered again (CRMU\n"
    "  COMPLETED once more); one below the next MU_ID expected that it no\n"
    "  longer holds gets a REMU with report code X'085D0001'. Until the\n"
    "  registry's first reset (reset - in the state file) DTMUs, DCMUs, CQMUs\n"
    "  and SEMUs are answered with a REMU with report code X'085D0005'.\n"
    "- an MU cut short (the sender's ERROR, REVERSE, DEALLOC or the end of the\n"
    "  connection) is SUSPENDED with the last structure and bytes held; a DCMU\n"
    "  resumes its object at the restart position (the bytes before it must\n"
    "  be held) and delivers the distribution with the DTMU's header.\n"
    "- CQMU (one about an older instance than held is ignored, a newer one is\n"
    "  registered): a CRMU with the MU_ID's state: COMPLETED, SUSPENDED with last\n"
    "  structure and last byte (eight X'FF' for a whole structure), TERMINATED,\n"
    "  NOT RECEIVED (also for a suspended one without a restart point), or\n"
    "  PURGED (flag X'80') for an MU_ID below the next expected that it no\n"
    "  longer holds.\n"
    "- PRMU: the MU_ID is purged (forgotten). SEMU: answered with a CRMU of\n"
    "  the MU_ID's state; one not received, or suspended without a restart\n"
    "  point or for a report code that does not resume (resuming ones:\n"
    "  X'08120011', X'085E0001', X'10086046'-X'10086048', X'085C0000',\n"
    "  X'085C0001'), becomes TERMINATED first and its bytes are dropped.\n"
    "- RRMU: while it holds MU_IDs, one CRMU for each (at most --crmu-limit)\n"
    "  and no RAMU; holding none, it resets its registry to the requested next\n"
    "  MU_ID and answers with a RAMU carrying that MU_ID and the reset time of\n"
    "  the RRMU byte for byte.\n"
    "The state file is text, rewritten whole (beside, then renamed) after every\n"
    "change:\n"
    "  zel-partner-registry 1\n"
    "  next MUID\n"
    "  reset HEX              (reset time of the last RRMU acknowledged, - none)\n"
    "  delivered K\n"
    "  mu MUID INSTANCE STATE STRUCT BYTES     (one per MU_ID held)\n"
    "STATE is the CRMU state (1 in transit, 2 suspended, 3 completed, 5\n"
    "terminated), STRUCT the last structure held in hex (0 none), BYTES the\n"
    "bytes held of it (4294967295: all). Bytes of unfinished MUs are kept in\n"
    "FILE.work/. Record lines of a node: \"node dtmu|dcmu MUID INST restart=N\",\n"
    "\"node suspended MUID STRUCT BYTES WHY\", \"delivered K MUID INST header=N\n"
    "agent=N|- server=N|-\", \"node repeat MUID\", \"node below window MUID\",\n"
    "\"node cqmu MUID -> HEX\", \"node prmu MUID\", \"node semu CODE MUID\",\n"
    "\"node rrmu NEXT TIMEHEX -> ramu|crmus N\", \"node fault KIND MUID\",\n"
    "\"conversation N\" with --repeat.\n"
    "\n"
    "Exit status 0 when every step ran as scripted, 1 otherwise, 2 for a bad\n"
    "command line.\n";

namespace {

// The wire, from its byte layout.
constexpr uint16_t kPrefix = 0x8000;
constexpr size_t kInitSize = 112;
const char* const kCtlNames[] = {"OK", "ALLOC", "ACCEPT", "REJECT", "CHECK", "REVERSE", "DEALLOC", "ERROR"};
constexpr uint16_t kOk = 0, kAlloc = 1, kAccept = 2, kReject = 3, kCheck = 4, kReverse = 5, kDealloc = 6,
                   kError = 7;
const uint8_t kTpSending[4] = {0x21, 0xF0, 0xF0, 0xF7};
const uint8_t kTpReceiving[4] = {0x21, 0xF0, 0xF0, 0xF8};

struct options {
    int listen_port = -1;
    int connect_port = -1;
    std::string from;
    std::string listen_at;   // --listen-at: the loopback address listened on
    std::string own_rgn, own_ren, other_rgn, other_ren;
    bool sending_role = false;
    std::string record;
    int timeout_ms = 10000;
    std::string objects;
    std::string state;
    unsigned crmu_limit = 0;
    int repeat = 1;
};

options opt;
FILE* record_file = nullptr;
int sock = -1;

void record(const char* fmt, auto... args) {
    if (!record_file) return;
    if constexpr (sizeof...(args) == 0)
        std::fputs(fmt, record_file);
    else
        std::fprintf(record_file, fmt, args...);
    std::fputc('\n', record_file);
    std::fflush(record_file);
}

std::string ctl_name(uint16_t t) { return t < 8 ? kCtlNames[t] : "CTL" + std::to_string(t); }

uint32_t fnv(const uint8_t* p, size_t n, uint32_t h = 2166136261u) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Exactly n bytes, each wait bounded. 1 done, 0 the other side closed, -1
// time-out or error (recorded).
int recv_exact(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd pf{sock, POLLIN, 0};
        int r = poll(&pf, 1, opt.timeout_ms);
        if (r == 0) {
            record("timeout");
            return -1;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            record("failed poll %d", errno);
            return -1;
        }
        ssize_t k = recv(sock, p + got, n - got, 0);
        if (k == 0) {
            record("eof");
            return 0;
        }
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            record("failed recv %d", errno);
            return -1;
        }
        got += static_cast<size_t>(k);
    }
    return 1;
}

bool send_all(const uint8_t* p, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        pollfd pf{sock, POLLOUT, 0};
        int r = poll(&pf, 1, opt.timeout_ms);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            record("failed send-wait");
            return false;
        }
        ssize_t k = send(sock, p + sent, n - sent, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            record("failed send %d", errno);
            return false;
        }
        sent += static_cast<size_t>(k);
    }
    return true;
}

// One big-endian word from the connection: 1, 0 at the end, -1 failure.
int recv_u16(uint16_t* v) {
    uint8_t b[2];
    const int r = recv_exact(b, sizeof b);
    if (r == 1 && !zel::byte_reader(b, sizeof b).get_u16(*v)) return -1;
    return r;
}

void put_name(zel::byte_writer& w, const std::string& name) {
    char field[8] = {};
    std::memcpy(field, name.data(), name.size() < 8 ? name.size() : 8);
    w.put_bytes(field, sizeof field);
}

bool send_init(uint16_t type, uint32_t reason, uint16_t prefix) {
    uint8_t m[kInitSize];
    zel::byte_writer w(m, sizeof m);
    w.put_u16(prefix);
    w.put_u16(type);
    w.put_u32(1);
    put_name(w, opt.own_rgn);
    put_name(w, opt.own_ren);
    put_name(w, type != kReject ? opt.other_rgn : "");
    put_name(w, type != kReject ? opt.other_ren : "");
    w.put_bytes(opt.sending_role ? kTpSending : kTpReceiving, 4);
    w.put_bytes(opt.sending_role ? kTpReceiving : kTpSending, 4);
    w.put_u32(type == kReject ? reason : 0);
    w.put_zeros(60);
    return w.ok() && w.size() == sizeof m && send_all(m, sizeof m);
}

bool send_ctl(uint16_t type) {
    uint8_t m[4];
    zel::byte_writer w(m, sizeof m);
    w.put_u16(kPrefix);
    w.put_u16(type);
    return send_all(m, sizeof m);
}

bool recv_init() {
    uint8_t m[kInitSize];
    if (recv_exact(m, sizeof m) != 1) return false;
    std::string hex;
    char b[3];
    for (uint8_t c : m) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    zel::byte_reader in(m, sizeof m);
    uint16_t type = 0;
    uint32_t reason = 0;
    if (!in.skip(2) || !in.get_u16(type) || !in.skip(44) || !in.get_u32(reason)) return false;
    record("init %u %u %s", type, reason, hex.c_str());
    return true;
}

// One unit: a control message (*type) or a data segment (*type 0xFFFE,
// payload digest in *sum, LL in *ll). 1, 0 at the end, -1 failure.
int recv_unit(uint16_t* type, uint16_t* ll, uint32_t* sum, size_t* payload) {
    int r = recv_u16(ll);
    if (r != 1) return r;
    if (*ll == kPrefix) {
        if ((r = recv_u16(type)) != 1) return r;
        record("ctl %s", ctl_name(*type).c_str());
        return 1;
    }
    const size_t length = *ll & 0x7FFF;
    if (length < 2) {
        record("failed LL %04x", *ll);
        return -1;
    }
    std::vector<uint8_t> rest(length - 2);
    if ((r = recv_exact(rest.data(), rest.size())) != 1) return r;
    *type = 0xFFFE;
    *sum = fnv(rest.data(), rest.size());
    *payload = rest.size();
    record("data %04x %08x", *ll, *sum);
    return 1;
}


// ---------------------------------------------------------------- distribution MUs

// Structure IDs of the SNA/DS units, from their byte tables.
constexpr uint16_t kTransportPrefix = 0x1570, kContinuationPrefix = 0x157B, kReportPrefix = 0x157C;
constexpr uint16_t kAgentObject = 0x1573, kServerObject = 0x1574, kSuffix = 0x157F;
constexpr uint16_t kCrmu = 0x157A, kRemu = 0x1577, kSnacr = 0x1532;

std::string hex_of(const uint8_t* p, size_t n) {
    std::string hex;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        hex += b;
    }
    return hex;
}

// Puts the segments that serve receives back together into structures, and
// the structures into distribution MUs, whose parts go to files.
struct mu_collector {
    bool in_mu = false;
    bool continued = false;   // the last segment had the continuation bit
    uint16_t id = 0;          // structure being received
    std::vector<uint8_t> structure;   // its bytes: LL (of the first segment), ID and data
    unsigned count = 0;
    uint16_t prefix = 0;
    uint32_t mu_id = 0;
    uint16_t instance = 0;
    std::vector<uint8_t> header, agent, server;
    bool has_agent = false, has_server = false;

    // The MU_ID and instance of a prefix: subfields X'03' and X'06' of
    // the transport and report prefixes, X'03' and X'06' at fixed places in
    // the continuation prefix (the same LT form).
    void read_prefix(const std::vector<uint8_t>& s) {
        zel::byte_reader in(s.data(), s.size());
        if (!in.skip(4)) return;
        while (!in.empty()) {
            uint8_t l = 0, t = 0;
            if (!in.get_u8(l) || !in.get_u8(t) || l < 2) return;
            std::span<const uint8_t> v;
            if (!in.get_bytes(l - 2u, v)) return;
            zel::byte_reader value(v.data(), v.size());
            if (t == 0x03) (void)value.get_u32(mu_id);  // a short value leaves the number 0
            if (t == 0x06) (void)value.get_u16(instance);
        }
    }

    void structure_done() {
        if (id == kTransportPrefix || id == kContinuationPrefix || id == kReportPrefix) {
            if (in_mu) finish("broken");
            in_mu = true;
            ++count;
            prefix = id;
            mu_id = 0;
            instance = 0;
            header.clear();
            agent.clear();
            server.clear();
            has_agent = has_server = false;
            read_prefix(structure);
        }
        // Only a distribution MU's own structures continue it; anything else
        // (a control MU) means that the MU was given up.
        const bool dmu_part = id == 0x1571 || id == 0x1572 || id == kAgentObject || id == kServerObject ||
                              id == kSuffix || id == 0x1575 || id == 0x1576 || id == 0x1583 || id == kSnacr ||
                              id == kTransportPrefix || id == kContinuationPrefix || id == kReportPrefix;
        if (in_mu && !dmu_part) finish("broken");
        if (!in_mu) {
            record("unit %s", hex_of(structure.data(), structure.size()).c_str());
            return;
        }
        if (id == kAgentObject) {
            has_agent = true;
            agent.insert(agent.end(), structure.begin() + 4, structure.end());
        } else if (id == kServerObject) {
            has_server = true;
            server.insert(server.end(), structure.begin() + 4, structure.end());
        } else if (id == kSuffix) {
            finish(nullptr);
        } else {
            header.insert(header.end(), structure.begin(), structure.end());
        }
    }

    void write(const char* part, const std::vector<uint8_t>& bytes) {
        const std::string path = opt.objects + "/dmu-" + std::to_string(count) + "." + part;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return record("failed write %s", path.c_str());
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    void finish(const char* broken) {
        in_mu = false;
        if (broken) return record("dmu %u %04x %u %u broken", count, prefix, mu_id, unsigned{instance});
        write("header", header);
        if (has_agent) write("agent", agent);
        if (has_server) write("server", server);
        const std::string a = has_agent ? std::to_string(agent.size()) : "-";
        const std::string v = has_server ? std::to_string(server.size()) : "-";
        record("dmu %u %04x %u %u header=%zu agent=%s server=%s", count, prefix, mu_id, unsigned{instance},
               header.size(), a.c_str(), v.c_str());
    }

    // One data segment: its LL and the bytes after it.
    void segment(uint16_t ll, const std::vector<uint8_t>& rest) {
        if (!continued) {
            uint16_t first = 0;
            if (!zel::byte_reader(rest.data(), rest.size()).get_u16(first)) {
                record("failed structure without ID");
                return;
            }
            id = first;
            structure.assign(2, 0);
            zel::byte_writer(structure.data(), 2).put_u16(ll);
        }
        // A continued structure's later segments carry data only (no LL is
        // kept of them, and they have no ID): the structure is its first LL,
        // its ID and all its data.
        structure.insert(structure.end(), rest.begin(), rest.end());
        continued = (ll & 0x8000) != 0;
        if (!continued) structure_done();
    }

    // The serving ended: an MU without its suffix is broken.
    void end() {
        if (in_mu) finish("broken");
        continued = false;
    }
};

mu_collector collector;

bool send_hex(const std::string& hex);

// How serve answers the partner's CHECKs.
struct check_rule {
    unsigned error_at = 0;     // answer this CHECK (1 the first) with ERROR
    unsigned reset_at = 0;     // abort the connection at this CHECK instead of answering
    std::string answer;        // answer the first CHECK with these bytes and end
    std::string gate;          // before answering the first CHECK, wait until this file exists
    std::string error_reply;   // the answer to the sender's ERROR: "error", "dealloc", else OK
};

// Waits, within the time-out, until the file exists.
bool wait_gate(const std::string& path) {
    for (int waited = 0; waited < opt.timeout_ms; waited += 10) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(10000);
    }
    record("timeout gate");
    return false;
}

void abort_connection() {
    linger l{1, 0};   // close with RST
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(sock);
    sock = -1;
}

bool serve(const check_rule& rule, int delay_ms) {
    const std::string& check_answer = rule.answer;
    unsigned segments = 0, checks = 0;
    uint64_t bytes = 0;
    uint32_t sum = 2166136261u;
    bool errored = false;
    // After this side's ERROR the sender owes REVERSE before anything else.
    bool await_reverse = false;
    bool ok = true;
    for (;;) {
        uint16_t type = 0, ll = 0;
        uint32_t seg_sum = 0;
        size_t payload = 0;
        // The digest over all segments needs the bytes; take them again here.
        int r = recv_u16(&ll);
        if (r != 1) {
            ok = r == 0;
            break;
        }
        if (ll == kPrefix) {
            if (recv_u16(&type) != 1) {
                ok = false;
                break;
            }
            record("ctl %s", ctl_name(type).c_str());
            if (await_reverse && type != kReverse) {
                record("failed REVERSE expected");
                ok = false;
                break;
            }
            if (type == kCheck) {
                ++checks;
                if (checks == 1 && !rule.gate.empty() && !wait_gate(rule.gate)) {
                    ok = false;
                    break;
                }
                if (checks == rule.reset_at) {
                    record("reset");
                    abort_connection();
                    break;
                }
                if (!check_answer.empty()) {
                    ok = send_hex(check_answer);
                    break;
                }
                const bool answer_error = checks == rule.error_at && !errored;
                errored = errored || answer_error;
                await_reverse = answer_error;
                if (!send_ctl(answer_error ? kError : kOk)) {
                    ok = false;
                    break;
                }
                continue;
            }
            if (type == kError) {
                // The sender gave up the MU it was sending.
                if (!opt.objects.empty()) collector.end();
                if (rule.error_reply == "dealloc") {
                    ok = send_ctl(kDealloc);
                    close(sock);
                    sock = -1;
                    break;
                }
                // An ERROR answered with ERROR gives this side the turn: the
                // sender answers REVERSE, which ends the serving.
                await_reverse = rule.error_reply == "error";
                if (!send_ctl(await_reverse ? kError : kOk)) {
                    ok = false;
                    break;
                }
                continue;
            }
            if (type == kReverse || type == kDealloc) break;
            ok = false;   // nothing else is allowed to a receiver
            break;
        }
        const size_t length = ll & 0x7FFF;
        if (await_reverse) {
            record("failed REVERSE expected");
            ok = false;
            break;
        }
        if (length < 2) {
            record("failed LL %04x", ll);
            ok = false;
            break;
        }
        std::vector<uint8_t> rest(length - 2);
        if (recv_exact(rest.data(), rest.size()) != 1) {
            ok = false;
            break;
        }
        seg_sum = fnv(rest.data(), rest.size());
        sum = fnv(rest.data(), rest.size(), sum);
        payload = rest.size();
        record("data %04x %08x", ll, seg_sum);
        ++segments;
        bytes += payload;
        if (!opt.objects.empty()) collector.segment(ll, rest);
        if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
    }
    if (!opt.objects.empty()) collector.end();
    record("served segments=%u bytes=%llu sum=%08x checks=%u", segments, static_cast<unsigned long long>(bytes), sum,
           checks);
    return ok;
}

bool send_data(uint64_t total, uint32_t seg) {
    if (seg < 3 || seg > 0x7FFF) seg = 0x7FFF;
    uint64_t position = 0;
    std::vector<uint8_t> unit(seg);
    do {
        uint32_t payload = static_cast<uint32_t>(total - position < seg - 2u ? total - position : seg - 2u);
        bool more = position + payload < total;
        zel::byte_writer(unit.data(), 2).put_u16(static_cast<uint16_t>((payload + 2) | (more ? 0x8000 : 0)));
        for (uint32_t i = 0; i < payload; ++i)
            unit[2 + i] = static_cast<uint8_t>((position + i) * 131 + ((position + i) >> 8));
        if (!send_all(unit.data(), payload + 2)) return false;
        position += payload;
    } while (position < total);
    return true;
}

bool send_hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return send_all(bytes.data(), bytes.size());
}


uint16_t ctl_value(const std::string& s) {
    for (uint16_t i = 0; i < 8; ++i)
        if (s == kCtlNames[i]) return i;
    return static_cast<uint16_t>(std::strtoul(s.c_str(), nullptr, 0));
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t colon = s.find(':', at);
        parts.push_back(s.substr(at, colon - at));
        if (colon == std::string::npos) return parts;
        at = colon + 1;
    }
}

unsigned long num(const std::vector<std::string>& p, size_t i, unsigned long fallback) {
    return i < p.size() && !p[i].empty() ? std::strtoul(p[i].c_str(), nullptr, 0) : fallback;
}

// ---------------------------------------------------------------- control MUs sent back

// Names travel in the SNA/DS name code set: EBCDIC for the letters and
// digits that test names use.
uint8_t ebcdic(char c) {
    if (c >= 'A' && c <= 'I') return static_cast<uint8_t>(0xC1 + (c - 'A'));
    if (c >= 'J' && c <= 'R') return static_cast<uint8_t>(0xD1 + (c - 'J'));
    if (c >= 'S' && c <= 'Z') return static_cast<uint8_t>(0xE2 + (c - 'S'));
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(0xF0 + (c - '0'));
    return 0x40;
}

// MU_ID and instance of a step: numbers, or "last" for the last MU served.
void mu_of(const std::vector<std::string>& p, size_t i, uint32_t& mu_id, uint16_t& instance) {
    if (i < p.size() && p[i] == "last") {
        mu_id = collector.mu_id;
        instance = collector.instance;
        return;
    }
    mu_id = static_cast<uint32_t>(num(p, i, 0));
    instance = static_cast<uint16_t>(num(p, i + 1, 0));
}

// Sends one unit whose LL is filled in from its size.
bool send_unit(std::vector<uint8_t>& unit) {
    if (unit.size() < 4 || unit.size() > 0x7FFF) return false;
    zel::byte_writer(unit.data(), 2).put_u16(static_cast<uint16_t>(unit.size()));
    return send_all(unit.data(), unit.size());
}

void put_lt(std::vector<uint8_t>& u, uint8_t t, const std::vector<uint8_t>& value) {
    u.push_back(static_cast<uint8_t>(value.size() + 2));
    u.push_back(t);
    u.insert(u.end(), value.begin(), value.end());
}
std::vector<uint8_t> be(uint64_t v, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}
std::vector<uint8_t> head(uint16_t id) { return {0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}; }

// The MU_ID and instance subfields of a step's fields from `i` on; MU_ID 0
// leaves both out.
void put_mu(std::vector<uint8_t>& u, const std::vector<std::string>& p, size_t i) {
    uint32_t mu_id = 0;
    uint16_t instance = 0;
    mu_of(p, i, mu_id, instance);
    if (mu_id == 0) return;
    put_lt(u, 0x03, be(mu_id, 4));
    put_lt(u, 0x06, be(instance, 2));
}

// A completion report: indicator flags, MU_ID and instance (left out when
// the MU_ID is 0), last structure (0 none) and last byte (none when absent).
std::vector<uint8_t> crmu_unit(uint8_t flags, uint32_t mu_id, uint16_t instance, uint16_t structure,
                               const uint64_t* last_byte) {
    std::vector<uint8_t> u = head(kCrmu);
    put_lt(u, 0x01, {flags});
    if (mu_id != 0) {
        put_lt(u, 0x03, be(mu_id, 4));
        put_lt(u, 0x06, be(instance, 2));
    }
    if (structure != 0) put_lt(u, 0x04, be(structure, 2));
    if (last_byte) put_lt(u, 0x05, be(*last_byte, 8));
    return u;
}

// crmu:FLAGS[:MUID:INST[:STRUCT[:BYTE]]]
bool send_crmu(const std::vector<std::string>& p) {
    uint32_t mu_id = 0;
    uint16_t instance = 0;
    mu_of(p, 2, mu_id, instance);
    const uint64_t last_byte = num(p, 5, 0);
    std::vector<uint8_t> u = crmu_unit(static_cast<uint8_t>(num(p, 1, 0)), mu_id, instance,
                                       static_cast<uint16_t>(num(p, 4, 0)), p.size() > 5 ? &last_byte : nullptr);
    return send_unit(u);
}

// The receiver subfield of a REMU: the name pair in the name code set.
void put_receiver(std::vector<uint8_t>& u, const std::string& rgn, const std::string& ren) {
    std::vector<uint8_t> names, half;
    for (char c : rgn) half.push_back(ebcdic(c));
    put_lt(names, 0x01, half);
    half.clear();
    for (char c : ren) half.push_back(ebcdic(c));
    put_lt(names, 0x02, half);
    put_lt(u, 0x16, names);
}

// remu:ACTION:MUID:INST:CODE[:RGN.REN], then the condition report.
bool send_remu(const std::vector<std::string>& p) {
    std::vector<uint8_t> u = head(kRemu);
    put_lt(u, 0x01, {static_cast<uint8_t>(num(p, 1, 1))});
    put_mu(u, p, 2);
    if (p.size() > 5) {
        const size_t dot = p[5].find('.');
        put_receiver(u, p[5].substr(0, dot), dot == std::string::npos ? "" : p[5].substr(dot + 1));
    }
    std::vector<uint8_t> cr = head(kSnacr);
    put_lt(cr, 0x7D, be(num(p, 4, 0), 4));
    return send_unit(u) && send_unit(cr);
}

// ---------------------------------------------------------------- a whole partner node

// Further structure IDs: the partner's answers and the sender's control MUs.
constexpr uint16_t kRamu = 0x1586, kRrmu = 0x1585, kCqmu = 0x1579, kPrmu = 0x157E, kSemu = 0x1578;
constexpr uint16_t kDestinationList = 0x1572;
// CRMU indicator states.
constexpr uint8_t kNotReceived = 0x00, kInTransit = 0x01, kSuspended = 0x02, kCompleted = 0x03,
                  kTerminated = 0x05, kPurgedFlag = 0x80;
// Bytes held of a structure that is held whole.
constexpr uint32_t kAll = 0xFFFFFFFF;
// Report codes: a MU_ID below the expected window; a registry never reset.
constexpr uint32_t kBelowWindow = 0x085D0001, kResetNeeded = 0x085D0005;

// The receive side's view of one MU_ID in use.
struct node_entry {
    uint16_t instance = 0;
    uint8_t state = kInTransit;
    uint16_t structure = 0;   // last structure held, 0 none
    uint32_t bytes = 0;       // bytes held of it, kAll whole
};

// The receive-side MU_ID registry of the partner node, kept in the state
// file across conversations and runs.
struct node_registry {
    uint32_t next = 1;
    std::string reset = "-";   // the reset time of the last RRMU acknowledged, hex as received
    uint64_t delivered = 0;
    std::map<uint32_t, node_entry> entries;
};

node_registry reg;

std::string work_path(uint32_t mu_id, const char* part) {
    return opt.state + ".work/mu-" + std::to_string(mu_id) + "." + part;
}

void drop_work(uint32_t mu_id) {
    for (const char* part : {"header", "agent", "server"}) unlink(work_path(mu_id, part).c_str());
}

long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Written beside the old file and renamed over it: a reader (or a restart
// after a kill) sees the old or the new registry, never half of one.
bool save_state() {
    if (opt.state.empty()) return true;
    const std::string tmp = opt.state + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        record("failed state write %s", tmp.c_str());
        return false;
    }
    std::fprintf(f, "zel-partner-registry 1\nnext %u\nreset %s\ndelivered %llu\n", reg.next, reg.reset.c_str(),
                 static_cast<unsigned long long>(reg.delivered));
    for (const auto& [mu_id, e] : reg.entries)
        std::fprintf(f, "mu %u %u %u %x %u\n", mu_id, unsigned{e.instance}, unsigned{e.state},
                     unsigned{e.structure}, e.bytes);
    const bool ok = std::fflush(f) == 0 && std::fclose(f) == 0;
    if (!ok || std::rename(tmp.c_str(), opt.state.c_str()) != 0) {
        record("failed state write %s", opt.state.c_str());
        return false;
    }
    return true;
}

// A missing file is a fresh node (next MU_ID 1, never reset). An MU_ID that
// was being received when the last run ended is suspended where its saved
// state says, and its object files are cut back to that point.
bool load_state() {
    mkdir((opt.state + ".work").c_str(), 0700);
    FILE* f = std::fopen(opt.state.c_str(), "r");
    if (!f) return errno == ENOENT;
    char line[256];
    bool ok = std::fgets(line, sizeof line, f) && std::strcmp(line, "zel-partner-registry 1\n") == 0;
    while (ok && std::fgets(line, sizeof line, f)) {
        char word[32] = {}, text[64] = {};
        unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
        unsigned long long n = 0;
        if (std::sscanf(line, "next %u", &a) == 1) {
            reg.next = a;
        } else if (std::sscanf(line, "reset %63s", text) == 1) {
            reg.reset = text;
        } else if (std::sscanf(line, "delivered %llu", &n) == 1) {
            reg.delivered = n;
        } else if (std::sscanf(line, "mu %u %u %u %x %u", &a, &b, &c, &d, &e) == 5 && a != 0) {
            node_entry entry{static_cast<uint16_t>(b), static_cast<uint8_t>(c), static_cast<uint16_t>(d), e};
            if (entry.state == kInTransit) entry.state = kSuspended;
            reg.entries[a] = entry;
        } else {
            ok = std::sscanf(line, "%31s", word) != 1;   // blank lines only
        }
    }
    std::fclose(f);
    if (!ok) return false;
    for (const auto& [mu_id, e] : reg.entries) {
        if (e.state != kSuspended || e.bytes == kAll) continue;
        const char* part = e.structure == kAgentObject ? "agent" : e.structure == kServerObject ? "server" : nullptr;
        if (part && file_size(work_path(mu_id, part)) > static_cast<long>(e.bytes) &&
            truncate(work_path(mu_id, part).c_str(), e.bytes) != 0)
            return false;
    }
    return true;
}

// The LT subfields of a structure (after LL and ID): the first value of
// each type. False when a subfield runs past the end.
bool subfields(const std::vector<uint8_t>& s, std::map<uint8_t, std::vector<uint8_t>>& out) {
    zel::byte_reader in(s.data(), s.size());
    if (!in.skip(4)) return false;
    while (!in.empty()) {
        uint8_t l = 0, t = 0;
        std::span<const uint8_t> v;
        if (!in.get_u8(l) || !in.get_u8(t) || l < 2 || !in.get_bytes(l - 2u, v)) return false;
        out.try_emplace(t, v.begin(), v.end());
    }
    return true;
}

uint64_t be_value(const std::vector<uint8_t>& v) {
    uint64_t x = 0;
    for (uint8_t b : v) x = (x << 8) | b;
    return x;
}

std::vector<uint8_t> ramu_unit(uint32_t next, const std::vector<uint8_t>& time) {
    std::vector<uint8_t> u = head(kRamu);
    put_lt(u, 0x03, be(next, 4));
    put_lt(u, 0x09, time);
    return u;
}

// The partner node's answers wait here for its next turn, in the order
// they arose.
std::vector<std::vector<uint8_t>> answers;

// The CRMU that tells an MU_ID's state as this node holds it.
std::vector<uint8_t> state_crmu(uint32_t mu_id, uint16_t asked_instance) {
    const auto it = reg.entries.find(mu_id);
    if (it == reg.entries.end())
        return crmu_unit(mu_id < reg.next ? kPurgedFlag : kNotReceived, mu_id, asked_instance, 0, nullptr);
    const node_entry& e = it->second;
    const uint16_t instance = e.instance != 0 ? e.instance : asked_instance;
    // A suspended MU_ID without a usable restart point is not received.
    if (e.state == kSuspended && e.structure == 0) return crmu_unit(kNotReceived, mu_id, instance, 0, nullptr);
    if (e.state != kSuspended) return crmu_unit(e.state, mu_id, instance, 0, nullptr);
    const uint64_t last = e.bytes == kAll ? 0xFFFFFFFFFFFFFFFFull : e.bytes;
    return crmu_unit(kSuspended, mu_id, instance, e.structure, &last);
}

// An error report (retry action 1) with its condition report, for the
// next turn.
void queue_remu(uint32_t mu_id, uint16_t instance, uint32_t code, const std::vector<uint32_t>& supplemental) {
    std::vector<uint8_t> u = head(kRemu);
    put_lt(u, 0x01, {1});
    if (mu_id != 0) {
        put_lt(u, 0x03, be(mu_id, 4));
        put_lt(u, 0x06, be(instance, 2));
    }
    put_receiver(u, opt.own_rgn, opt.own_ren);
    std::vector<uint8_t> cr = head(kSnacr);
    put_lt(cr, 0x7D, be(code, 4));
    for (uint32_t v : supplemental) put_lt(cr, 0x03, be(v, 4));
    answers.push_back(u);
    answers.push_back(cr);
}

// Until its first reset the registry takes no MU_ID: the sender is asked
// for a reset.
bool refused_before_reset(uint32_t mu_id, uint16_t instance) {
    if (reg.reset != "-") return false;
    record("node not reset %u", mu_id);
    queue_remu(mu_id, instance, kResetNeeded, {});
    return true;
}

// Report codes from which a receiver resumes an MU where it stopped.
bool resumable(uint32_t code) {
    return code == 0x08120011 || code == 0x085E0001 || (code >= 0x10086046 && code <= 0x10086048) ||
           code == 0x085C0000 || code == 0x085C0001;
}

// Faults of the RAMUs of the current node step (0 none).
uint32_t ramu_next = 0;
unsigned ramu_skew = 0;
bool ramu_zone = false;

// The MU being received.
struct node_mu {
    bool active = false;
    bool take = false;          // its bytes are kept (not a repeat of a completed or purged MU_ID)
    bool dcmu = false;
    uint32_t mu_id = 0;
    uint16_t instance = 0;
    uint64_t restart = 0;       // restart position of a DCMU, 0 none
    bool first_object = true;   // the DCMU's first object resumes at the restart position
    std::vector<uint8_t> header;
    FILE* object = nullptr;
    uint16_t object_id = 0;
    uint32_t object_bytes = 0;
};

node_mu mu;
bool in_structure = false;
// A scripted fault of the node step: after the suffix of this distribution
// MU (counted over the process's life, from 1; 0 none) arrives.
std::string fault_kind;
unsigned fault_at = 0, suffixes_seen = 0;
bool fault_due = false;   // a structure was continued into the next segment
uint16_t structure_id = 0;
std::vector<uint8_t> structure;   // a structure other than an object, whole

node_entry& current_entry() { return reg.entries[mu.mu_id]; }

void close_object() {
    if (mu.object) std::fclose(mu.object);
    mu.object = nullptr;
}

// The MU ended without its suffix: what arrived is kept as the restart point.
void suspend_mu(const char* why) {
    if (!mu.active) return;
    close_object();
    if (mu.take) {
        node_entry& e = current_entry();
        e.state = kSuspended;
        record("node suspended %u %x %u %s", mu.mu_id, unsigned{e.structure}, e.bytes, why);
        save_state();
    }
    mu = node_mu{};
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A transport or continuation prefix starts an MU.
void start_mu(const std::vector<uint8_t>& s, bool dcmu) {
    suspend_mu("replaced");
    std::map<uint8_t, std::vector<uint8_t>> f;
    mu.active = true;
    mu.dcmu = dcmu;
    if (!subfields(s, f) || f[0x03].size() != 4) {
        record("failed prefix %s", hex_of(s.data(), s.size()).c_str());
        return;
    }
    mu.mu_id = static_cast<uint32_t>(be_value(f[0x03]));
    mu.instance = static_cast<uint16_t>(be_value(f[0x06]));
    if (dcmu && f.count(0x02)) mu.restart = be_value(f[0x02]);
    record("node %s %u %u restart=%llu", dcmu ? "dcmu" : "dtmu", mu.mu_id, unsigned{mu.instance},
           static_cast<unsigned long long>(mu.restart));
    if (refused_before_reset(mu.mu_id, mu.instance)) return;
    const auto it = reg.entries.find(mu.mu_id);
    if (it != reg.entries.end() && it->second.state == kCompleted) {
        // Delivered once already: never twice. The sender hears it again.
        record("node repeat %u", mu.mu_id);
        answers.push_back(crmu_unit(kCompleted, mu.mu_id, mu.instance, 0, nullptr));
        return;
    }
    if (it == reg.entries.end() && mu.mu_id < reg.next) {
        // Purged here, or never in this registry's window: out of step.
        record("node below window %u", mu.mu_id);
        queue_remu(mu.mu_id, mu.instance, kBelowWindow, {reg.next, reg.next + 255u});
        return;
    }
    if (dcmu && it == reg.entries.end()) {
        record("failed dcmu without its dtmu %u", mu.mu_id);
        return;
    }
    mu.take = true;
    node_entry& e = current_entry();
    e.instance = mu.instance;
    e.state = kInTransit;
    if (!dcmu) {
        drop_work(mu.mu_id);
        e.structure = 0;
        e.bytes = 0;
        mu.header = s;
    }
    if (mu.mu_id >= reg.next) reg.next = mu.mu_id + 1;
    save_state();
}

// The first segment of an object structure: its work file is opened, cut
// back to the restart position when the DCMU resumes inside it.
void start_object(uint16_t id) {
    const char* part = id == kAgentObject ? "agent" : "server";
    const std::string path = work_path(mu.mu_id, part);
    uint64_t keep = 0;
    if (mu.dcmu && mu.first_object && mu.restart > 0) keep = mu.restart - 1;
    mu.first_object = false;
    const long size = file_size(path);
    if (keep > 0 && (size < 0 || static_cast<uint64_t>(size) < keep)) {
        record("failed restart %u at %llu beyond %ld held", mu.mu_id, static_cast<unsigned long long>(mu.restart),
               size);
        mu.take = false;
        return;
    }
    if (truncate(path.c_str(), static_cast<off_t>(keep)) != 0 && errno != ENOENT) mu.take = false;
    mu.object = std::fopen(path.c_str(), keep > 0 ? "ab" : "wb");
    if (!mu.object) {
        record("failed open %s", path.c_str());
        mu.take = false;
        return;
    }
    mu.object_id = id;
    mu.object_bytes = static_cast<uint32_t>(keep);
    node_entry& e = current_entry();
    e.structure = id;
    e.bytes = mu.object_bytes;
}

// Every structure of the MU is in: its objects are delivered, once.
void complete_mu() {
    close_object();
    const uint64_t k = reg.delivered + 1;
    std::string sizes;
    for (const char* part : {"header", "agent", "server"}) {
        const std::string from = work_path(mu.mu_id, part);
        const long size = file_size(from);
        sizes += std::string(" ") + part + "=" + (size < 0 ? "-" : std::to_string(size));
        if (size >= 0 && !opt.objects.empty())
            std::rename(from.c_str(), (opt.objects + "/dist-" + std::to_string(k) + "." + part).c_str());
        else
            unlink(from.c_str());
    }
    reg.delivered = k;
    node_entry& e = current_entry();
    e.state = kCompleted;
    e.structure = 0;
    e.bytes = 0;
    save_state();
    record("delivered %llu %u %u%s", static_cast<unsigned long long>(k), mu.mu_id, unsigned{mu.instance},
           sizes.c_str());
    answers.push_back(crmu_unit(kCompleted, mu.mu_id, mu.instance, 0, nullptr));
    mu = node_mu{};
}

// A control MU from the sender.
void control_mu(const std::vector<uint8_t>& s, uint16_t id) {
    std::map<uint8_t, std::vector<uint8_t>> f;
    const bool parsed = subfields(s, f);
    const uint32_t mu_id = static_cast<uint32_t>(be_value(f[0x03]));
    const uint16_t instance = static_cast<uint16_t>(be_value(f[0x06]));
    // A reset time is a date-time value: 9 bytes ending in X'E9', or 11
    // with the offset's sign X'4E' or X'60' at byte 8.
    const std::vector<uint8_t>& time = f[0x09];
    const bool time_ok = (time.size() == 9 && time[8] == 0xE9) ||
                         (time.size() == 11 && (time[8] == 0x4E || time[8] == 0x60));
    if (!parsed || (id != kSemu && f[0x03].size() != 4) || (id == kRrmu && !time_ok)) {
        record("failed unit %s", hex_of(s.data(), s.size()).c_str());
        return;
    }
    if (id == kCqmu) {
        if (refused_before_reset(mu_id, instance)) return;
        // A query about an older instance is ignored; a newer one is
        // registered at once (the sender may have sent it, or not yet).
        const auto it = reg.entries.find(mu_id);
        if (it != reg.entries.end() && instance < it->second.instance) {
            record("node cqmu %u older", mu_id);
            return;
        }
        if (it != reg.entries.end() && instance > it->second.instance) {
            it->second.instance = instance;
            save_state();
        }
        answers.push_back(state_crmu(mu_id, instance));
        record("node cqmu %u -> %s", mu_id, hex_of(answers.back().data(), answers.back().size()).c_str());
    } else if (id == kPrmu) {
        record("node prmu %u", mu_id);
        reg.entries.erase(mu_id);
        drop_work(mu_id);
        save_state();
    } else if (id == kSemu) {
        const uint32_t code = static_cast<uint32_t>(be_value(f[0x7D]));
        record("node semu %08x %u", code, mu_id);
        if (mu_id == 0 || refused_before_reset(mu_id, instance)) return;
        const auto it = reg.entries.find(mu_id);
        if (it != reg.entries.end() && instance < it->second.instance) return;   // about an older instance
        // The sender gave up an MU_ID this side has not or only partly
        // received: it resumes later, or it is terminated here.
        const bool not_received = it == reg.entries.end() && mu_id >= reg.next;
        const bool partial = it != reg.entries.end() && it->second.state == kSuspended;
        if (not_received || (partial && (!resumable(code) || it->second.structure == 0))) {
            reg.entries[mu_id] = node_entry{instance, kTerminated, 0, 0};
            drop_work(mu_id);
            save_state();
        }
        answers.push_back(state_crmu(mu_id, instance));
    } else if (id == kRrmu) {
        if (reg.entries.empty()) {
            reg.next = mu_id;
            reg.reset = hex_of(time.data(), time.size());
            save_state();
            // A scripted fault: an acknowledgement that names another next
            // MU_ID, or a reset time off by some hundredths; or one that
            // gives the time with another offset, which is no fault.
            std::vector<uint8_t> echoed = time;
            if (ramu_skew != 0 && echoed.size() > 7) echoed[7] = static_cast<uint8_t>(echoed[7] + ramu_skew);
            // The same moment with another offset: UTC (X'E9') becomes
            // +01:00 (X'4E' X'01' X'00'), any other offset UTC.
            if (ramu_zone && echoed.size() > 8) {
                const bool utc = echoed[8] == 0xE9;
                echoed.resize(8);
                if (utc) echoed.insert(echoed.end(), {0x4E, 0x01, 0x00});
                else echoed.push_back(0xE9);
            }
            answers.push_back(ramu_unit(ramu_next != 0 ? ramu_next : mu_id, echoed));
            record("node rrmu %u %s -> ramu", mu_id, reg.reset.c_str());
        } else {
            unsigned sent = 0;
            for (const auto& [held, e] : reg.entries) {
                if (opt.crmu_limit && sent == opt.crmu_limit) break;
                answers.push_back(state_crmu(held, e.instance));
                ++sent;
            }
            record("node rrmu %u %s -> crmus %u", mu_id, hex_of(time.data(), time.size()).c_str(), sent);
        }
    } else {
        record("unit %s", hex_of(s.data(), s.size()).c_str());
    }
}

// A whole structure other than an object's.
void structure_done(uint16_t id) {
    if (id == kTransportPrefix || id == kContinuationPrefix) return start_mu(structure, id == kContinuationPrefix);
    // A control MU ends an MU that was given up without a word.
    if (id == kCqmu || id == kPrmu || id == kSemu || id == kRrmu) suspend_mu("broken");
    if (!mu.active) return control_mu(structure, id);
    if (id == kSuffix) {
        if (fault_at != 0 && ++suffixes_seen == fault_at) {
            record("node fault %s %u", fault_kind.c_str(), mu.mu_id);
            fault_due = true;
            if (mu.take) current_entry().bytes = kAll;
            return suspend_mu("fault");
        }
        if (mu.take) return complete_mu();
        mu = node_mu{};
        return;
    }
    if (!mu.take) return;
    mu.header.insert(mu.header.end(), structure.begin(), structure.end());
    if (id == kDestinationList) {
        // The header is whole: a restart can begin behind it.
        if (!write_bytes(work_path(mu.mu_id, "header"), mu.header)) record("failed header write %u", mu.mu_id);
        current_entry().structure = kDestinationList;
        current_entry().bytes = kAll;
    }
}

// One data segment of the sender's.
void node_segment(uint16_t ll, const std::vector<uint8_t>& rest) {
    size_t data_at = 0;
    if (!in_structure) {
        uint16_t id = 0;
        if (!zel::byte_reader(rest.data(), rest.size()).get_u16(id)) {
            record("failed structure without ID");
            return;
        }
        structure_id = id;
        data_at = 2;
        structure.assign(2, 0);
        zel::byte_writer(structure.data(), 2).put_u16(ll);
        structure.push_back(static_cast<uint8_t>(id >> 8));
        structure.push_back(static_cast<uint8_t>(id));
        if (mu.active && (id == kAgentObject || id == kServerObject)) {
            if (mu.take) start_object(id);
        }
    }
    in_structure = (ll & 0x8000) != 0;
    const bool object = mu.active && (structure_id == kAgentObject || structure_id == kServerObject);
    if (object) {
        const size_t n = rest.size() - data_at;
        if (mu.take && mu.object) {
            if (n > 0 && std::fwrite(rest.data() + data_at, 1, n, mu.object) != n) {
                record("failed object write %u", mu.mu_id);
                mu.take = false;
            }
            mu.object_bytes += static_cast<uint32_t>(n);
            current_entry().bytes = mu.object_bytes;
        }
        if (!in_structure && mu.take) {
            close_object();
            current_entry().bytes = kAll;
        }
        return;
    }
    structure.insert(structure.end(), rest.begin() + static_cast<long>(data_at), rest.end());
    if (!in_structure) structure_done(structure_id);
}

// Sends the answers that waited for this turn, paced as every sender is.
bool send_answers() {
    uint32_t since_check = 0;
    time_t last_check = 0;
    for (std::vector<uint8_t>& u : answers) {
        if (since_check >= 4096 && (last_check == 0 || time(nullptr) >= last_check + 1)) {
            const time_t before = time(nullptr);
            uint16_t ll = 0, type = 0;
            if (!send_ctl(kCheck) || recv_u16(&ll) != 1 || ll != kPrefix || recv_u16(&type) != 1 || type != kOk) {
                record("failed CHECK answer");
                return false;
            }
            record("ctl %s", ctl_name(type).c_str());
            since_check = 0;
            last_check = before;
        }
        if (!send_unit(u)) return false;
        since_check += static_cast<uint32_t>(u.size());
    }
    answers.clear();
    return true;
}

// The fault after the suffix was dropped: the conversation fails without a
// word about the MU (close, reset, silence until the sender gives up).
bool node_fault() {
    fault_due = false;
    if (fault_kind == "reset") {
        abort_connection();
        return true;
    }
    if (fault_kind == "silent") {
        uint8_t b[4096];
        while (recv_exact(b, 1) == 1) {
        }
    }
    close(sock);
    sock = -1;
    return true;
}

// The ERROR fault: the sender's CHECK is answered with ERROR (or the turn it
// gives is opened with ERROR); at its next control message the node
// deallocates, without the error report the ERROR announced.
bool node_error_fault(uint16_t type) {
    fault_due = false;
    if (!send_ctl(kError)) return false;
    if (type == kReverse) record("ctl sent ERROR");
    uint16_t ll = 0, next = 0;
    if (recv_u16(&ll) != 1 || ll != kPrefix || recv_u16(&next) != 1) return false;
    record("ctl %s", ctl_name(next).c_str());
    return send_ctl(kDealloc);
}

// node[:turns=N][:resetat=N]: the partner node's receive agent for the rest
// of the conversation (or N of its turns), or until it aborts the
// connection at the sender's Nth CHECK.
bool node(unsigned turns, unsigned reset_at) {
    mu = node_mu{};
    in_structure = false;
    unsigned taken = 0, checks = 0;
    for (;;) {
        uint16_t ll = 0;
        const int r = recv_u16(&ll);
        if (r != 1) {
            suspend_mu(r == 0 ? "eof" : "failed");
            return r == 0;
        }
        if (ll == kPrefix) {
            uint16_t type = 0;
            if (recv_u16(&type) != 1) {
                suspend_mu("failed");
                return false;
            }
            record("ctl %s", ctl_name(type).c_str());
            if (fault_due && (type == kCheck || type == kReverse)) {
                in_structure = false;
                return node_error_fault(type);
            }
            if (type == kCheck) {
                if (++checks == reset_at) {
                    record("reset");
                    abort_connection();
                    suspend_mu("reset");
                    return true;
                }
                if (!send_ctl(kOk)) return false;
            } else if (type == kError) {
                // The sender gave its MU up.
                in_structure = false;
                suspend_mu("error");
                if (!send_ctl(kOk)) return false;
            } else if (type == kReverse) {
                in_structure = false;
                suspend_mu("turn");
                if (!send_answers() || !send_ctl(kReverse)) return false;
                if (++taken == turns) return true;
            } else if (type == kDealloc) {
                suspend_mu("dealloc");
                return true;
            } else {
                record("failed control message");
                suspend_mu("failed");
                return false;
            }
            continue;
        }
        const size_t length = ll & 0x7FFF;
        if (length < 2) {
            record("failed LL %04x", ll);
            suspend_mu("failed");
            return false;
        }
        std::vector<uint8_t> rest(length - 2);
        if (recv_exact(rest.data(), rest.size()) != 1) {
            suspend_mu("failed");
            return false;
        }
        record("data %04x %08x", ll, fnv(rest.data(), rest.size()));
        node_segment(ll, rest);
        if (fault_due && fault_kind != "error") return node_fault();
    }
}

bool run_step(const std::string& step) {
    const std::vector<std::string> p = split(step);
    const std::string& op = p[0];
    if (op == "accept") return send_init(kAccept, 0, kPrefix);
    if (op == "alloc") return send_init(kAlloc, 0, kPrefix);
    if (op == "reject") return send_init(kReject, static_cast<uint32_t>(num(p, 1, 1)), kPrefix);
    if (op == "init")
        return send_init(static_cast<uint16_t>(num(p, 1, 0)), static_cast<uint32_t>(num(p, 2, 0)),
                         static_cast<uint16_t>(num(p, 3, kPrefix)));
    if (op == "recv-init") return recv_init();
    if (op == "ctl") return p.size() > 1 && send_ctl(ctl_value(p[1]));
    if (op == "expect") {
        uint16_t type = 0xFFFF, ll = 0;
        uint32_t sum = 0;
        size_t payload = 0;
        return p.size() > 1 && recv_unit(&type, &ll, &sum, &payload) == 1 && type == ctl_value(p[1]);
    }
    if (op == "data") return send_data(num(p, 1, 0), static_cast<uint32_t>(num(p, 2, 0x7FFF)));
    if (op == "raw") return p.size() > 1 && send_hex(p[1]);
    if (op == "urgent") return send(sock, "U", 1, MSG_OOB | MSG_NOSIGNAL) == 1;
    if (op == "crmu") return send_crmu(p);
    if (op == "remu") return send_remu(p);
    if (op == "node") {
        unsigned turns = 0, reset_at = 0;
        ramu_next = 0;
        ramu_skew = 0;
        ramu_zone = false;
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i].rfind("turns=", 0) == 0) turns = static_cast<unsigned>(std::atoi(p[i].c_str() + 6));
            if (p[i].rfind("resetat=", 0) == 0) reset_at = static_cast<unsigned>(std::atoi(p[i].c_str() + 8));
            if (p[i].rfind("ramunext=", 0) == 0) ramu_next = static_cast<uint32_t>(std::atol(p[i].c_str() + 9));
            if (p[i].rfind("ramuskew=", 0) == 0) ramu_skew = static_cast<unsigned>(std::atoi(p[i].c_str() + 9));
            if (p[i] == "ramuzone=1") ramu_zone = true;
            if (p[i].rfind("fault=", 0) == 0) {
                fault_kind = p[i].substr(6);
                if (fault_at == 0) fault_at = 1;
            }
            if (p[i].rfind("faultat=", 0) == 0) fault_at = static_cast<unsigned>(std::atoi(p[i].c_str() + 8));
        }
        if (!fault_kind.empty() && fault_kind != "close" && fault_kind != "reset" && fault_kind != "silent" &&
            fault_kind != "error") {
            std::fprintf(stderr, "tcp_receiver_partner: unknown fault %s\n", fault_kind.c_str());
            std::exit(2);
        }
        if (opt.state.empty()) {
            std::fprintf(stderr, "tcp_receiver_partner: node needs --state\n");
            std::exit(2);
        }
        return node(turns, reset_at);
    }
    if (op == "serve") {
        check_rule rule;
        int delay = 0;
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i] == "error") rule.error_at = 1;
            if (p[i].rfind("errorat=", 0) == 0) rule.error_at = static_cast<unsigned>(std::atoi(p[i].c_str() + 8));
            if (p[i].rfind("resetat=", 0) == 0) rule.reset_at = static_cast<unsigned>(std::atoi(p[i].c_str() + 8));
            if (p[i].rfind("gate=", 0) == 0) rule.gate = p[i].substr(5);
            if (p[i].rfind("onerror=", 0) == 0) rule.error_reply = p[i].substr(8);
            if (p[i].rfind("delay=", 0) == 0) delay = std::atoi(p[i].c_str() + 6);
            if (p[i].rfind("check=", 0) == 0) rule.answer = p[i].substr(6);
        }
        return serve(rule, delay);
    }
    if (op == "sleep") {
        usleep(static_cast<useconds_t>(num(p, 1, 0)) * 1000);
        return true;
    }
    if (op == "reset") {
        abort_connection();
        return true;
    }
    if (op == "close") {
        close(sock);
        sock = -1;
        return true;
    }
    if (op == "wait-close") {
        uint8_t b[4096];
        for (;;) {
            int r = recv_exact(b, 1);
            if (r == 0) return true;
            if (r < 0) return false;
        }
    }
    std::fprintf(stderr, "tcp_receiver_partner: unknown step %s\n", step.c_str());
    std::exit(2);
}

bool split_names(const std::string& text, std::string& rgn, std::string& ren) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    rgn = text.substr(0, dot);
    ren = text.substr(dot + 1);
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: tcp_receiver_partner [--listen PORT | --connect PORT] [--from ADDR] "
                         "[--names OWN/PARTNER] [--role rcv|snd] [--record FILE] [--timeout S] [--objects DIR] "
                         "[--state FILE] [--crmu-limit N] [--repeat N] STEP...\n");
    return 2;
}

int listener = -1;

int open_connection() {
    if (opt.listen_port >= 0 && listener >= 0) {
        // A node waits for its partner's next conversation as long as it runs.
        pollfd pf{listener, POLLIN, 0};
        if (poll(&pf, 1, -1) != 1) {
            record("timeout");
            return -1;
        }
        return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (opt.listen_port >= 0) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!opt.listen_at.empty() && inet_pton(AF_INET, opt.listen_at.c_str(), &a.sin_addr) != 1) {
            std::fprintf(stderr, "tcp_receiver_partner: --listen-at %s is not an address\n", opt.listen_at.c_str());
            return -1;
        }
        a.sin_port = htons(static_cast<uint16_t>(opt.listen_port));
        socklen_t size = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            std::perror("tcp_receiver_partner: listen");
            return -1;
        }
        std::printf("port %u\n", ntohs(a.sin_port));
        std::fflush(stdout);
        pollfd pf{l, POLLIN, 0};
        if (poll(&pf, 1, opt.timeout_ms) != 1) {
            record("timeout");
            return -1;
        }
        int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        // Kept for the next conversation with --repeat.
        if (opt.repeat == 1)
            close(l);
        else
            listener = l;
        return s;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!opt.from.empty()) {
        sockaddr_in f{};
        f.sin_family = AF_INET;
        inet_pton(AF_INET, opt.from.c_str(), &f.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&f), sizeof f) != 0) {
            std::perror("tcp_receiver_partner: bind");
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(opt.connect_port));
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("tcp_receiver_partner: connect");
        return -1;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, kUsage)) return 0;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--listen" && has_value) {
            opt.listen_port = std::atoi(argv[++i]);
        } else if (a == "--connect" && has_value) {
            opt.connect_port = std::atoi(argv[++i]);
        } else if (a == "--from" && has_value) {
            opt.from = argv[++i];
        } else if (a == "--listen-at" && has_value) {
            opt.listen_at = argv[++i];
        } else if (a == "--names" && has_value) {
            const std::string v = argv[++i];
            const size_t slash = v.find('/');
            if (slash == std::string::npos || !split_names(v.substr(0, slash), opt.own_rgn, opt.own_ren) ||
                !split_names(v.substr(slash + 1), opt.other_rgn, opt.other_ren))
                return usage();
        } else if (a == "--role" && has_value) {
            opt.sending_role = std::string(argv[++i]) == "snd";
        } else if (a == "--record" && has_value) {
            opt.record = argv[++i];
        } else if (a == "--objects" && has_value) {
            opt.objects = argv[++i];
        } else if (a == "--state" && has_value) {
            opt.state = argv[++i];
        } else if (a == "--crmu-limit" && has_value) {
            opt.crmu_limit = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (a == "--repeat" && has_value) {
            opt.repeat = std::atoi(argv[++i]);
        } else if (a == "--timeout" && has_value) {
            opt.timeout_ms = std::atoi(argv[++i]) * 1000;
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            steps.push_back(a);
        }
    }
    if ((opt.listen_port < 0) == (opt.connect_port < 0)) return usage();
    if (!opt.record.empty() && !(record_file = std::fopen(opt.record.c_str(), "a"))) {
        std::perror("tcp_receiver_partner: record file");
        return 2;
    }
    if (!opt.state.empty() && !load_state()) {
        std::fprintf(stderr, "tcp_receiver_partner: bad state file %s\n", opt.state.c_str());
        return 2;
    }
    if (opt.repeat != 1 && opt.listen_port < 0) return usage();
    int status = 0;
    for (int conversation = 1; opt.repeat <= 0 || conversation <= opt.repeat; ++conversation) {
        sock = open_connection();
        if (sock < 0) return 1;
        if (opt.repeat != 1) record("conversation %d", conversation);
        // Answers a conversation ended before they went are not sent in the
        // next one: the sender asks again (CQMU, RRMU) for what it lacks.
        answers.clear();
        for (const std::string& step : steps) {
            if (sock < 0) break;
            if (!run_step(step)) {
                record("failed %s", step.c_str());
                status = 1;
                break;
            }
        }
        if (sock >= 0) close(sock);
        sock = -1;
        // A node outlives a conversation that failed (a sender killed
        // during the handshake, say); the exit status still tells.
        if (status != 0 && opt.repeat == 1) break;
    }
    if (record_file) std::fclose(record_file);
    return status;
}
