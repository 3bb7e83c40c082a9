// The node configuration file: one statement a line, "#" starts a comment
// word, keywords and field names in any case, values kept exactly as written.
//
//   local RGN=<1-8> REN=<1-8>
//   select_timeout <seconds>
//   pools tx=<n> muid=<n> cmuq=<n>
//   services rcv=<port> snd=<port>
//   connection NAME=<1-16> RGN=<1-8> REN=<1-8> TYPE=tcpip|lu62 [HOST=<1-63>]
//              [SELECT_TIMEOUT=<s>] [RETRY_LIMIT=<n>] [CRMU_LIMIT=<n>]
//              [SYMDEST=<1-8>] [PARTNER_LU=<1-19>] [MODE=<1-8>]
//
// The first fault ends the reading with one message "file:line: keyword:
// what is wrong"; nothing is created from a file that has one. An unknown
// keyword or field is answered with the list of those taken
// (docs/configuration.md is checked against these lists by its test).
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <string_view>

#include "admin/zelnode.h"
#include "zel_lines.h"

namespace zelnode {
namespace {

constexpr size_t MAX_LINE = 4096;
constexpr size_t MAX_LINES = 10000;   // ample for the connections a node may have, with comments
constexpr uint32_t MAX_SECONDS = 86400;   // a day: longer waits only hide a dead partner

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// Words split at blanks; a word that begins with "#" ends the line.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size() || line[i] == '#') break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// One statement being read: its place for messages and its FIELD=VALUE pairs.
struct statement {
    std::string where;                         // "file:line: keyword: "
    std::map<std::string, std::string> fields; // upper-cased field -> value
};

// Splits the words after the keyword into fields from the allowed list.
std::string read_fields(statement& st, const std::vector<std::string_view>& words,
                        std::initializer_list<const char*> allowed) {
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string_view w = words[i];
        const size_t eq = w.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return st.where + "'" + std::string(w) + "' is not of the form FIELD=VALUE";
        const std::string key = upper(w.substr(0, eq));
        bool known = false;
        std::string names;
        for (const char* a : allowed) {
            known = known || key == a;
            names += (names.empty() ? "" : ", ") + std::string(a);
        }
        if (!known) return st.where + "unknown field '" + std::string(w.substr(0, eq)) + "' (expected " + names + ")";
        if (st.fields.count(key)) return st.where + key + " is given twice";
        st.fields[key] = std::string(w.substr(eq + 1));
    }
    return {};
}

// A text field of 1 to max characters, printable, no zero bytes. Absent
// fields are left as they are unless required.
std::string take_text(const statement& st, const char* key, size_t max, bool required, std::string& out) {
    auto it = st.fields.find(key);
    if (it == st.fields.end()) return required ? st.where + key + " is missing" : std::string();
    const std::string& v = it->second;
    if (v.empty()) return st.where + key + " is empty";
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F) return st.where + key + " holds a control character";
    if (v.size() > max)
        return st.where + key + " '" + v + "' is longer than " + std::to_string(max) + " characters";
    out = v;
    return {};
}

// A decimal number in [low, high], digits only.
std::string parse_number(const std::string& where, const char* what, std::string_view text, uint32_t low,
                         uint32_t high, uint32_t& out) {
    uint64_t v = 0;
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text) {
        if (c < '0' || c > '9') ok = false;
        if (ok) v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok) return where + what + " '" + std::string(text) + "' is not a number";
    if (v < low || v > high)
        return where + what + " " + std::to_string(v) + " is out of range " + std::to_string(low) + ".." +
               std::to_string(high);
    out = static_cast<uint32_t>(v);
    return {};
}

template <typename T>
std::string take_number(const statement& st, const char* key, uint32_t low, uint32_t high, std::optional<T>& out) {
    auto it = st.fields.find(key);
    if (it == st.fields.end()) return {};
    uint32_t v = 0;
    std::string err = parse_number(st.where, key, it->second, low, high, v);
    if (err.empty()) out = static_cast<T>(v);
    return err;
}

template <typename T>
std::string take_number(const statement& st, const char* key, uint32_t low, uint32_t high, T& out) {
    std::optional<T> v;
    std::string err = take_number(st, key, low, high, v);
    if (v) out = *v;
    return err;
}

std::string read_local(statement& st, const std::vector<std::string_view>& words, node_config& cfg) {
    std::string err = read_fields(st, words, {"RGN", "REN"});
    if (err.empty()) err = take_text(st, "RGN", 8, true, cfg.rgn);
    if (err.empty()) err = take_text(st, "REN", 8, true, cfg.ren);
    return err;
}

std::string read_select_timeout(statement& st, const std::vector<std::string_view>& words, node_config& cfg) {
    if (words.size() != 2) return st.where + "expected one number of seconds";
    return parse_number(st.where, "seconds", words[1], 1, MAX_SECONDS, cfg.select_timeout);
}

std::string read_pools(statement& st, const std::vector<std::string_view>& words, node_config& cfg) {
    std::string err = read_fields(st, words, {"TX", "MUID", "CMUQ"});
    if (err.empty()) err = take_number(st, "TX", 1, 65535, cfg.tx_pool);
    if (err.empty()) err = take_number(st, "MUID", 1, 65535, cfg.muid_pool);
    if (err.empty()) err = take_number(st, "CMUQ", 1, 65535, cfg.cmuq_pool);
    return err;
}

std::string read_services(statement& st, const std::vector<std::string_view>& words, node_config& cfg) {
    std::string err = read_fields(st, words, {"RCV", "SND"});
    if (err.empty() && st.fields.empty()) err = st.where + "expected rcv=<port> and/or snd=<port>";
    if (err.empty()) err = take_number(st, "RCV", 1, 65535, cfg.rcv_port);
    if (err.empty()) err = take_number(st, "SND", 1, 65535, cfg.snd_port);
    return err;
}

std::string read_connection(statement& st, const std::vector<std::string_view>& words, int line, node_config& cfg) {
    std::string err = read_fields(st, words, {"NAME", "RGN", "REN", "TYPE", "HOST", "SELECT_TIMEOUT", "RETRY_LIMIT",
                                              "CRMU_LIMIT", "SYMDEST", "PARTNER_LU", "MODE"});
    if (!err.empty()) return err;
    connection_config c;
    c.line = line;
    err = take_text(st, "NAME", 16, true, c.name);
    if (err.empty()) err = take_text(st, "RGN", 8, true, c.rgn);
    if (err.empty()) err = take_text(st, "REN", 8, true, c.ren);
    if (!err.empty()) return err;
    auto given_type = st.fields.find("TYPE");
    if (given_type == st.fields.end()) return st.where + "TYPE is missing";
    const std::string type = given_type->second;
    if (upper(type) == "TCPIP") {
        c.type = CONN_TYPE::TCPIP;
    } else if (upper(type) == "LU62") {
        c.type = CONN_TYPE::LU62;
    } else {
        return st.where + "TYPE '" + type + "' is neither tcpip nor lu62";
    }

    // The two transports share the entry's transport bytes: a field of the
    // other transport would be lost, so it is refused.
    const char* tcpip_fields[] = {"HOST", "SELECT_TIMEOUT"};
    const char* lu62_fields[] = {"SYMDEST", "PARTNER_LU", "MODE"};
    for (const char* f : c.type == CONN_TYPE::TCPIP ? std::span<const char* const>(lu62_fields)
                                                    : std::span<const char* const>(tcpip_fields))
        if (st.fields.count(f)) return st.where + f + " does not apply to TYPE=" + type;

    if (c.type == CONN_TYPE::TCPIP) {
        if (!st.fields.count("HOST")) return st.where + "HOST is missing (TYPE=tcpip needs it)";
        err = take_text(st, "HOST", 63, true, c.host);
        if (err.empty()) err = take_number(st, "SELECT_TIMEOUT", 1, MAX_SECONDS, c.select_timeout);
    } else {
        err = take_text(st, "SYMDEST", 8, false, c.symdest);   // a CPI-C side-information name
        if (err.empty()) err = take_text(st, "PARTNER_LU", 19, false, c.partner_lu);
        if (err.empty()) err = take_text(st, "MODE", 8, false, c.mode);
    }
    if (err.empty()) err = take_number(st, "RETRY_LIMIT", 0, 65535, c.retry_limit);
    if (err.empty()) err = take_number(st, "CRMU_LIMIT", 0, 65535, c.crmu_limit);
    if (!err.empty()) return err;

    for (const connection_config& other : cfg.connections)
        if (other.name == c.name)
            return st.where + "NAME '" + c.name + "' is already used on line " + std::to_string(other.line);
    if (cfg.connections.size() >= TC_MAX_CONNECTIONS)
        return st.where + "more than " + std::to_string(TC_MAX_CONNECTIONS) + " connections";
    cfg.connections.push_back(std::move(c));
    return {};
}

}  // namespace

std::string parse_config(const std::string& path, node_config& cfg) {
    cfg = node_config{};
    zel::line_reader in(path, {MAX_LINE, MAX_LINES});

    // Statements that may appear once, with the line that gave them.
    std::map<std::string, int> seen;
    std::string line;
    int number = 0;
    while (in.next(line)) {
        ++number;
        const std::string at = path + ":" + std::to_string(number) + ": ";
        const std::vector<std::string_view> words = split_words(line);
        if (words.empty()) continue;

        const std::string keyword = upper(words[0]);
        statement st{at + std::string(words[0]) + ": ", {}};
        std::string err;
        if (keyword == "CONNECTION") {
            err = read_connection(st, words, number, cfg);
        } else if (keyword == "LOCAL" || keyword == "SELECT_TIMEOUT" || keyword == "POOLS" || keyword == "SERVICES") {
            if (auto it = seen.find(keyword); it != seen.end())
                return st.where + "given twice (first on line " + std::to_string(it->second) + ")";
            seen[keyword] = number;
            if (keyword == "LOCAL") err = read_local(st, words, cfg);
            if (keyword == "SELECT_TIMEOUT") err = read_select_timeout(st, words, cfg);
            if (keyword == "POOLS") err = read_pools(st, words, cfg);
            if (keyword == "SERVICES") err = read_services(st, words, cfg);
        } else {
            return at + "unknown keyword '" + std::string(words[0]) +
                   "' (expected local, select_timeout, pools, services or connection)";
        }
        if (!err.empty()) return err;
    }
    if (!in.error().empty()) return in.error();
    if (!seen.count("LOCAL")) return path + ": local: missing (the node's own RGN and REN)";
    return {};
}

}  // namespace zelnode
