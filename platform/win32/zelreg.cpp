// zelreg: shows and changes the registry store of the setup utilities.
//
//   zelreg dump [KEY]              every key (below KEY) with its values
//   zelreg query KEY [NAME]        the key's values, or one of them
//   zelreg set KEY NAME TYPE DATA  sets a value, creating the key; TYPE is
//                                  REG_SZ or REG_EXPAND_SZ (DATA and a zero),
//                                  REG_MULTI_SZ (each DATA argument and a zero,
//                                  then a zero), REG_DWORD (a number) or
//                                  REG_BINARY (hex digits)
// KEY starts with its root: HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER
// (HKCU), HKEY_CLASSES_ROOT (HKCR) or HKEY_USERS (HKU).
//
// A value line shows the name, the type, the size in bytes and the data:
// texts quoted with every byte ("\0" for a zero, "\xHH" for other bytes
// outside printable ASCII), a 4-byte REG_DWORD in hex, anything else as hex
// bytes. The passwords of a TP's user accounts (the texts beside a
// ConversationSecurity value other than the TP's own settings) are never
// shown, only their size.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/reg_store.h"
#include "win_registry.h"
#include "zel_usage.h"

namespace {

// Shows and changes the registry store from the command line. dump and query load the whole store
// into memory and print it through value_line, which is also where passwords are held back; set
// goes through the registry calls, which create the key and store the value. parse_key turns the
// root a user types into a handle for those calls and into a full path for searching the loaded
// store. The exit code is 0 for success, 1 for a failure named on stderr and 2 for wrong usage.
struct type_name {
    DWORD type;
    const char* name;
};
// Used only for showing types. The set command compares the type names itself, so an entry added
// here, like REG_NONE, can be shown but not set.
constexpr type_name TYPE_NAMES[] = {{REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},
                                    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
                                    {REG_DWORD, "REG_DWORD"},       {REG_MULTI_SZ, "REG_MULTI_SZ"}};

// A type outside the table is shown by its number, for example "type 11".
std::string name_of_type(DWORD type) {
    for (const type_name& t : TYPE_NAMES)
        if (t.type == type) return t.name;
    return "type " + std::to_string(type);
}

bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The settings a TP's Parameters key holds besides its users' passwords.
constexpr const char* TP_SETTINGS[] = {"SNAServiceType", "ConversationSecurity", "AlreadyVerified", "Timeout",
                                       "Parameters",     "LocalLU",              "PathName"};

// Looks at the whole key, not just the value: without a ConversationSecurity value beside it
// nothing counts as a password. With one, each REG_SZ whose name is not in TP_SETTINGS does, so a
// new setting has to be added to that list or its text will be hidden.
bool is_password(const winreg::key& k, const winreg::value& v) {
    bool tp_parameters = false;
    for (const winreg::value& other : k.values) tp_parameters |= winreg::same_name(other.name, "ConversationSecurity");
    if (!tp_parameters || v.type != REG_SZ) return false;
    for (const char* setting : TP_SETTINGS)
        if (winreg::same_name(v.name, setting)) return false;
    return true;
}

// The backslash is doubled so that the output stays unambiguous: a zero byte shows as \0, while a
// real backslash followed by the digit 0 shows as \\0.
std::string quoted(const std::vector<uint8_t>& bytes) {
    std::string out = "\"";
    for (uint8_t b : bytes) {
        if (b == 0) {
            out += "\\0";
        } else if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out + "\"";
}

std::string value_line(const winreg::key& k, const winreg::value& v) {
    std::string line = "  " + quoted(std::vector<uint8_t>(v.name.begin(), v.name.end())) + " " + name_of_type(v.type) +
                       " " + std::to_string(v.data.size()) + " ";
    // Has to come before any data is added to the line; at this point it holds only the name, the
    // type and the size.
    if (is_password(k, v)) return line + "(password not shown)";
    // A REG_DWORD that dword_of cannot turn into a number falls through to the plain hex bytes at
    // the end, so its data is still shown.
    if (uint32_t number = 0; v.type == REG_DWORD && winreg::dword_of(v.data, number)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", number);
        return line + hex;
    }
    if (is_text(v.type)) return line + quoted(v.data);
    for (uint8_t b : v.data) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line;
}

std::string lowered(std::string s) {
    for (char& c : s) c = win32::lower_ascii(c);
    return s;
}

struct root_alias {
    const char* alias;
    HKEY root;
};

// Splits "ROOT\sub\key" into the root's handle and the rest.
bool parse_key(const std::string& text, HKEY& root, std::string& sub_key, std::string& full) {
    // Without a backslash slash is npos, and substr then takes the whole text as the root. For
    // example hklm\SOFTWARE\X gives HKEY_LOCAL_MACHINE, the rest SOFTWARE\X and the full path
    // HKEY_LOCAL_MACHINE\SOFTWARE\X.
    const size_t slash = text.find('\\');
    const std::string head = text.substr(0, slash);
    static const root_alias ROOTS[] = {{"HKLM", HKEY_LOCAL_MACHINE},        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                       {"HKCU", HKEY_CURRENT_USER},         {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                                       {"HKCR", HKEY_CLASSES_ROOT},         {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                                       {"HKU", HKEY_USERS},                 {"HKEY_USERS", HKEY_USERS}};
    for (const root_alias& r : ROOTS) {
        if (!winreg::same_name(head, r.alias)) continue;
        root = r.root;
        sub_key = slash == std::string::npos ? "" : text.substr(slash + 1);
        // The full path gets the root's own name and not the alias typed, because it is compared
        // with the paths in the loaded store.
        full = std::string(winreg::root_name(reinterpret_cast<uintptr_t>(r.root)));
        // A root alone, with or without a backslash after it, gets no separator, so the full path
        // is just the root's name.
        if (!sub_key.empty()) full += "\\" + sub_key;
        return true;
    }
    return false;
}

// Returns 1 so that a caller can report a failure and pass on the exit code in one statement.
int failed(const std::string& what, LONG rc) {
    std::fprintf(stderr, "zelreg: %s: error %d\n", what.c_str(), static_cast<int>(rc));
    return 1;
}

int dump(const std::string& below) {
    winreg::store s;
    if (LONG rc = winreg::load(s); rc != ERROR_SUCCESS) return failed("cannot read " + winreg::store_path(), rc);
    std::vector<const winreg::key*> keys;
    for (const winreg::key& k : s.keys) {
        // An empty below takes in every key. Otherwise the path must be below itself or go on with
        // a backslash right after it, so that asking for SOFT does not bring in SOFTWARE. The size
        // test comes first and keeps the index inside the path.
        const bool inside = below.empty() || winreg::same_name(k.path, below) ||
                            (k.path.size() > below.size() && winreg::same_name(k.path.substr(0, below.size()), below) &&
                             k.path[below.size()] == '\\');
        // The pointers lead into s.keys, so s must not change while keys is in use.
        if (inside) keys.push_back(&k);
    }
    // Only the pointers are sorted. Lowering both sides keeps the order free of the spelling, and
    // a key comes before its own subkeys because its path is the shorter beginning of theirs.
    std::sort(keys.begin(), keys.end(),
              [](const winreg::key* a, const winreg::key* b) { return lowered(a->path) < lowered(b->path); });
    for (const winreg::key* k : keys) {
        std::printf("[%s]\n", k->path.c_str());
        for (const winreg::value& v : k->values) std::printf("%s\n", value_line(*k, v).c_str());
    }
    return 0;
}

int query(const std::string& key_text, const char* name) {
    HKEY root{};
    std::string sub_key, full;
    if (!parse_key(key_text, root, sub_key, full)) return failed("unknown root in " + key_text, ERROR_INVALID_PARAMETER);
    HKEY key{};
    if (LONG rc = RegOpenKeyExA(root, sub_key.c_str(), 0, KEY_QUERY_VALUE, &key); rc != ERROR_SUCCESS)
        return failed("cannot open " + key_text, rc);
    // The key was opened only to see that it exists.
    (void)RegCloseKey(key);
    winreg::store s;
    if (LONG rc = winreg::load(s); rc != ERROR_SUCCESS) return failed("cannot read " + winreg::store_path(), rc);
    const winreg::key* k = winreg::find_key(s, full);
    if (!k) return 0;  // a root that holds nothing yet
    bool found = false;
    for (const winreg::value& v : k->values) {
        // Without a name every value passes; with one, capitals make no difference.
        if (name && !winreg::same_name(v.name, name)) continue;
        std::printf("%s\n", value_line(*k, v).c_str());
        found = true;
    }
    // A name that was asked for and not found is a failure, while a key without values is a
    // success that prints nothing.
    return name && !found ? failed(std::string("no value ") + name + " in " + key_text, ERROR_FILE_NOT_FOUND) : 0;
}

// Turns pairs of hex digits into bytes: 00ff10 gives three. After a bad pair out keeps the bytes
// before it, so a caller must drop it when the result is false.
bool hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
        // strtoul would skip a blank or take a sign in first place, as in +5, so the first
        // character is checked by itself; a bad second one is where strtoul stops, as in 0g.
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out.push_back(static_cast<uint8_t>(b));
    }
    return true;
}

// Builds and checks the data before touching the store, so wrong input creates no key. Returns 2
// when REG_SZ, REG_EXPAND_SZ or REG_DWORD does not get exactly one DATA argument; main answers
// that with the usage text.
int set(const std::string& key_text, const std::string& name, const std::string& type_text,
        const std::vector<std::string>& data) {
    HKEY root{};
    std::string sub_key, full;
    if (!parse_key(key_text, root, sub_key, full)) return failed("unknown root in " + key_text, ERROR_INVALID_PARAMETER);
    DWORD type = REG_NONE;
    std::vector<uint8_t> bytes;
    if (type_text == "REG_SZ" || type_text == "REG_EXPAND_SZ") {
        if (data.size() != 1) return 2;
        type = type_text == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
        bytes = winreg::text_data(data[0]);
    } else if (type_text == "REG_MULTI_SZ") {
        type = REG_MULTI_SZ;
        for (const std::string& d : data) {
            bytes.insert(bytes.end(), d.begin(), d.end());
            bytes.push_back(0);
        }
        // Ends the list: one and two become "one", a zero, "two" and two zeros, 9 bytes in all.
        bytes.push_back(0);
    } else if (type_text == "REG_DWORD") {
        char* end = nullptr;
        if (data.size() != 1 || data[0].empty()) return 2;
        // Read as 64 bits so that 4294967296 is seen as too large instead of being cut to 0. -1
        // wraps to the largest 64-bit number and is refused by the same test.
        const unsigned long long n = std::strtoull(data[0].c_str(), &end, 0);
        if (*end || n > 0xFFFFFFFFull) return failed("not a 32-bit number: " + data[0], ERROR_INVALID_PARAMETER);
        type = REG_DWORD;
        bytes = winreg::dword_data(static_cast<uint32_t>(n));
    } else if (type_text == "REG_BINARY") {
        if (data.size() != 1 || !hex_bytes(data[0], bytes)) return failed("not hex bytes", ERROR_INVALID_PARAMETER);
        type = REG_BINARY;
    } else {
        return failed("unknown type " + type_text, ERROR_INVALID_PARAMETER);
    }
    HKEY key{};
    // Opens the key if it is there and makes it if not. A key made here stays even when setting
    // the value then fails, since nothing takes it back.
    if (LONG rc = RegCreateKeyExA(root, sub_key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr);
        rc != ERROR_SUCCESS)
        return failed("cannot create " + key_text, rc);
    const LONG rc = RegSetValueExA(key, name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    // The value's own result is what counts.
    (void)RegCloseKey(key);
    return rc == ERROR_SUCCESS ? 0 : failed("cannot set " + name, rc);
}

constexpr const char* USAGE =
    "usage: zelreg dump [KEY]\n"
    "       zelreg query KEY [NAME]\n"
    "       zelreg set KEY NAME REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY DATA\n"
    "       zelreg set KEY NAME REG_MULTI_SZ TEXT...\n"
    "Shows and changes the registry stand-in (the store file $ZEL_REGISTRY names, else\n"
    "~/.zel-registry); KEY begins with HKLM\\ or HKEY_LOCAL_MACHINE\\.\n";

int usage() {
    std::fputs(USAGE, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Help that was asked for is a success, unlike the same text shown by usage() after a mistake.
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string& command = args[0];
    // A command with the wrong number of arguments matches none of these branches and ends in the
    // usage text at the bottom.
    if (command == "dump" && args.size() <= 2) {
        std::string full;
        if (args.size() == 2) {
            HKEY root{};
            std::string sub_key;
            if (!parse_key(args[1], root, sub_key, full)) return failed("unknown root in " + args[1], ERROR_INVALID_PARAMETER);
        }
        // Still empty when no KEY was given, which dump takes as the whole store.
        return dump(full);
    }
    if (command == "query" && (args.size() == 2 || args.size() == 3))
        return query(args[1], args.size() == 3 ? args[2].c_str() : nullptr);
    // Five words at least: set, KEY, NAME, TYPE and one DATA. A REG_MULTI_SZ without any text
    // therefore counts as wrong usage.
    if (command == "set" && args.size() >= 5) {
        const int rc = set(args[1], args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
        return rc == 2 ? usage() : rc;
    }
    return usage();
}
