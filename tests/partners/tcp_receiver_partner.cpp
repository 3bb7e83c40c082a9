// A partner node's transmission agent over TCP/IP, for tests: it speaks the
// conversation protocol from its byte layout alone (not through the layer
// under test), follows a script, and records every unit it receives.
//
//   tcp_receiver_partner [OPTIONS] STEP...
//
// Options:
//   --listen PORT        wait for one connection on 127.0.0.1:PORT (0: any
//                        free port); prints "port N" once it listens
//   --connect PORT       connect to 127.0.0.1:PORT instead
//   --from ADDR          local address to connect from (e.g. 127.0.0.2)
//   --names OWN/PARTNER  node names as RGN.REN for the init messages it builds:
//                        its own (sender) and the other side's (receiver)
//   --role rcv|snd       TP pair it builds: the receiving role (default) or
//                        the sending role
//   --record FILE        one line per unit received (see below)
//   --timeout S          bound of every wait (default 10)
//   --objects DIR        reassemble the distribution MUs that serve receives
//                        and write each one's parts to DIR (see below)
// Steps:
//   accept | reject:N | alloc      send an ACCEPT, REJECT with reason N, ALLOC
//   init:TYPE[:REASON[:PREFIX]]    any init message, e.g. init:5 or init:2:0:0x1234
//   recv-init                      receive a 112-byte init message
//   ctl:NAME|N                     send a control message (OK, CHECK, REVERSE,
//                                  DEALLOC, ERROR, or a number)
//   expect:NAME|N                  receive one control message; it must be that
//   data:TOTAL[:SEG]               send TOTAL payload bytes in segments of at most
//                                  SEG bytes, LL included (bit 15 on all but the last)
//   raw:HEX                        send bytes as given
//   urgent                         send one byte of urgent (out-of-band) data
//   serve[:error][:errorat=N][:resetat=N][:gate=PATH][:onerror=error|dealloc]
//        [:delay=MS][:check=HEX]
//                                  receive as the receiving side: record data,
//                                  answer CHECK with OK (or the first CHECK, or
//                                  the Nth, with ERROR; or with the bytes HEX,
//                                  or at the Nth abort the connection, either
//                                  of which ends the serving; with a gate the
//                                  first CHECK is answered only once the file
//                                  PATH exists) and ERROR with OK (or with
//                                  ERROR, or with DEALLOC and the end), until
//                                  REVERSE, DEALLOC or the end of the
//                                  connection; after its own ERROR the next
//                                  unit must be REVERSE
//   crmu:FLAGS[:MUID:INST[:STRUCT[:BYTE]]]
//                                  send a completion report: indicator flags
//                                  (e.g. 0x03 completed, 0x13 completed and end
//                                  the conversation, 0x80 purged), MU_ID and
//                                  instance ("last": those of the last MU
//                                  received), last structure and last byte
//   remu:ACTION:MUID:INST:CODE[:RGN.REN]
//                                  send an error report with sender retry
//                                  action, MU_ID and instance (or "last"), the
//                                  receiver's names, then its condition report
//                                  with the report code CODE
//   sleep:MS                       pause (stall the conversation)
//   close                          close the connection
//   reset                          abort the connection (RST)
//   wait-close                     wait until the other side closes
// Record lines: "init TYPE REASON HEX" (all 112 bytes), "ctl NAME", "data LL
// SUM" (segment LL in hex, FNV-1a of its payload), "served segments=N bytes=N
// sum=X checks=N", "eof", "timeout", "failed WHAT"; with --objects also
// "dmu N ID MUID INST header=N agent=N|- server=N|-" for each distribution MU
// that ended with its suffix, "dmu N ID MUID INST broken" for one that did
// not, and "unit HEX" for every other unit served (a control MU, whole).
// The files of distribution MU N are DIR/dmu-N.header (its structures before
// the objects, LL and ID included), DIR/dmu-N.agent and DIR/dmu-N.server (the
// objects' bytes alone), the last two only when the MU carried the object.
// Exit status 0 when every step ran as scripted, 1 otherwise, 2 for a bad
// command line.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel_cursor.h"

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
    std::string own_rgn, own_ren, other_rgn, other_ren;
    bool sending_role = false;
    std::string record;
    int timeout_ms = 10000;
    std::string objects;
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
            if (t == 0x03) value.get_u32(mu_id);
            if (t == 0x06) value.get_u16(instance);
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

// crmu:FLAGS[:MUID:INST[:STRUCT[:BYTE]]]
bool send_crmu(const std::vector<std::string>& p) {
    std::vector<uint8_t> u = head(kCrmu);
    put_lt(u, 0x01, {static_cast<uint8_t>(num(p, 1, 0))});
    put_mu(u, p, 2);
    if (p.size() > 4) put_lt(u, 0x04, be(num(p, 4, 0), 2));
    if (p.size() > 5) put_lt(u, 0x05, be(num(p, 5, 0), 8));
    return send_unit(u);
}

// remu:ACTION:MUID:INST:CODE[:RGN.REN], then the condition report.
bool send_remu(const std::vector<std::string>& p) {
    std::vector<uint8_t> u = head(kRemu);
    put_lt(u, 0x01, {static_cast<uint8_t>(num(p, 1, 1))});
    put_mu(u, p, 2);
    if (p.size() > 5) {
        std::string rgn, ren;
        const size_t dot = p[5].find('.');
        rgn = p[5].substr(0, dot);
        ren = dot == std::string::npos ? "" : p[5].substr(dot + 1);
        std::vector<uint8_t> names, half;
        for (char c : rgn) half.push_back(ebcdic(c));
        put_lt(names, 0x01, half);
        half.clear();
        for (char c : ren) half.push_back(ebcdic(c));
        put_lt(names, 0x02, half);
        put_lt(u, 0x16, names);
    }
    std::vector<uint8_t> cr = head(kSnacr);
    put_lt(cr, 0x7D, be(num(p, 4, 0), 4));
    return send_unit(u) && send_unit(cr);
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
                         "[--names OWN/PARTNER] [--role rcv|snd] [--record FILE] [--timeout S] STEP...\n");
    return 2;
}

int open_connection() {
    if (opt.listen_port >= 0) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        close(l);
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
    sock = open_connection();
    if (sock < 0) return 1;
    int status = 0;
    for (const std::string& step : steps) {
        if (sock < 0) break;
        if (!run_step(step)) {
            record("failed %s", step.c_str());
            status = 1;
            break;
        }
    }
    if (sock >= 0) close(sock);
    if (record_file) std::fclose(record_file);
    return status;
}
