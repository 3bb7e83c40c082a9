// The Program Manager stand-in's store and command language: see progman.h.
#include "platform/win32/progman.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/win32/durable_file.h"
#include "platform/win32/names.h"
#include "platform/win32/record_text.h"
#include "zel_durable.h"
#include "zel_lines.h"

namespace progman {
namespace {

// Keeps groups and items in a tab-separated text file and changes them by bracketed command texts.
// Under the folder's lock, execute loads the whole store, parses the text, runs its commands one
// by one on the copy in memory, saves that copy and logs the outcome. Save and load must agree on
// the line layout: an optional active line, then each group line followed by its items. Texts are
// escaped on the way out and unescaped on the way in, so a tab or line end inside a name cannot
// break a line.
constexpr const char* kStoreFile = "groups";
constexpr const char* kLogFile = "commands.log";
constexpr const char* kLockFile = "lock";

using win32::escaped;
using win32::unescaped;

// Keeps empty fields, so "a", two tabs and "b" give three. Even an empty line gives one field,
// which lets load look at the first without a size check.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t tab = line.find('\t');
        out.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return out;
        line.remove_prefix(tab + 1);
    }
}

using win32::same_name;

// The pointer leads into s.groups, so adding or erasing a group can invalidate it.
group* find_group(store& s, std::string_view name) {
    for (auto& g : s.groups)
        if (same_name(g.name, name)) return &g;
    return nullptr;
}

bool save(const std::string& folder, const store& s) {
    std::string text;
    if (!s.active.empty()) text += "active\t" + escaped(s.active) + "\n";
    for (const auto& g : s.groups) {
        text += "group\t" + escaped(g.name) + "\n";
        for (const auto& i : g.items)
            text += "item\t" + escaped(i.name) + "\t" + escaped(i.command) + "\t" + escaped(i.directory) + "\t" +
                    escaped(i.icon_path) + "\t" + escaped(i.icon_index) + "\t" + escaped(i.x) + "\t" +
                    escaped(i.y) + "\n";
    }
    return win32::replace_file_durably(folder + "/" + kStoreFile, text, 0644) == 0;
}

// Escaping keeps a text with line ends in one record. A failed append is ignored and does not
// change the result of execute.
void append_log(const std::string& folder, bool done, std::string_view text) {
    const std::string line = std::string(done ? "done\t" : "refused\t") + escaped(text) + "\n";
    (void)zel::append_line(log_path(folder), line, 0644);
}

struct command {
    std::string name;
    std::vector<std::string> args;
};

// Parses "[name(arg,arg,...)]..." into commands; nothing when malformed.
std::optional<std::vector<command>> parse(std::string_view text) {
    std::vector<command> out;
    std::size_t p = 0;
    const auto skip_blanks = [&] {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
    };
    for (;;) {
        skip_blanks();
        if (p == text.size()) break;
        if (text[p++] != '[') return std::nullopt;
        skip_blanks();
        command c;
        while (p < text.size() && text[p] != '(' && text[p] != ']' && text[p] != ' ') c.name += text[p++];
        skip_blanks();
        // The parentheses are optional: "[Name]" has no arguments, while "[Name()]" has one empty
        // argument.
        if (p < text.size() && text[p] == '(') {
            ++p;
            for (;;) {
                skip_blanks();
                std::string arg;
                // Commas, brackets and parentheses between quotes are plain text. There is no
                // escape for a quote, so the next one closes the argument.
                if (p < text.size() && text[p] == '"') {
                    const std::size_t close = text.find('"', p + 1);
                    if (close == std::string_view::npos) return std::nullopt;
                    arg = text.substr(p + 1, close - p - 1);
                    p = close + 1;
                    skip_blanks();
                } else {
                    while (p < text.size() && text[p] != ',' && text[p] != ')') {
                        // An unquoted argument may not hold these characters; refusing them
                        // catches a forgotten ")" before it swallows the next command.
                        if (text[p] == '[' || text[p] == ']' || text[p] == '(' || text[p] == '"') return std::nullopt;
                        arg += text[p++];
                    }
                    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.pop_back();
                }
                // Guards the read below when the text ends inside an argument list.
                if (p == text.size()) return std::nullopt;
                c.args.push_back(arg);
                if (text[p++] == ')') break;
            }
            skip_blanks();
        }
        if (p == text.size() || text[p++] != ']' || c.name.empty()) return std::nullopt;
        out.push_back(std::move(c));
    }
    // An empty or all-blank text is malformed too, so it is logged as refused.
    if (out.empty()) return std::nullopt;
    return out;
}

// Missing arguments read as empty, so run can ask for optional ones freely; where the number given
// matters, it checks the count itself.
std::string arg(const command& c, std::size_t i) { return i < c.args.size() ? c.args[i] : std::string(); }

// The program file's name without folder and extension, for an unnamed item.
std::string name_from_command(std::string_view line) {
    std::string_view program = line.substr(0, line.find(' '));
    const std::size_t slash = program.find_last_of("\\/:");
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    return std::string(program.substr(0, program.rfind('.')));
}

// Each refusal comes before the command has changed anything, so a false result leaves the store
// as the commands before it made it.
bool run(store& s, const command& c) {
    if (same_name(c.name, "CreateGroup")) {
        const std::string name = arg(c, 0);
        if (name.empty() || c.args.size() > 2) return false;
        if (!find_group(s, name)) s.groups.push_back(group{name, {}});
        // Takes the stored spelling: CreateGroup(main) with "Main" already there makes no second
        // group and sets active to "Main".
        s.active = find_group(s, name)->name;
        return true;
    }
    if (same_name(c.name, "ShowGroup")) {
        group* g = find_group(s, arg(c, 0));
        const std::string show = arg(c, 1);
        // The show value is only checked, not stored.
        if (!g || c.args.size() != 2 || show.size() != 1 || show[0] < '1' || show[0] > '8') return false;
        s.active = g->name;
        return true;
    }
    if (same_name(c.name, "AddItem")) {
        group* g = find_group(s, s.active);
        if (!g || arg(c, 0).empty() || c.args.size() > 10) return false;
        // Arguments come as command, name, icon, index, x, y, directory, but the members start
        // with name, command, directory, hence the order 1, 0, 6, 2, 3, 4, 5. Arguments eight to
        // ten are accepted and dropped.
        item i{arg(c, 1), arg(c, 0), arg(c, 6), arg(c, 2), arg(c, 3), arg(c, 4), arg(c, 5)};
        if (i.name.empty()) i.name = name_from_command(i.command);
        g->items.push_back(std::move(i));
        return true;
    }
    if (same_name(c.name, "DeleteItem")) {
        group* g = find_group(s, s.active);
        if (!g || c.args.size() != 1) return false;
        for (auto it = g->items.begin(); it != g->items.end(); ++it) {
            if (same_name(it->name, c.args[0])) {
                // Erasing invalidates the iterator, so the loop must be left at once.
                g->items.erase(it);
                return true;
            }
        }
        return false;
    }
    if (same_name(c.name, "DeleteGroup")) {
        const std::string name = arg(c, 0);
        if (c.args.empty() || c.args.size() > 2) return false;
        for (auto it = s.groups.begin(); it != s.groups.end(); ++it) {
            if (same_name(it->name, name)) {
                // Otherwise active would still name the erased group. AddItem and DeleteItem need
                // another CreateGroup or ShowGroup first.
                if (same_name(s.active, name)) s.active.clear();
                s.groups.erase(it);
                return true;
            }
        }
        return false;
    }
    return false;
}

}  // namespace

std::string server_folder() {
    const char* dir = std::getenv("ZEL_PROGMAN_DIR");
    struct stat st;
    if (!dir || !*dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return dir;
}

std::string log_path(const std::string& folder) { return folder + "/" + kLogFile; }

// Starts from an empty store whatever s held. After a false return s may hold the lines read so
// far, so callers must not use it.
bool load(const std::string& folder, store& s) {
    s = store{};
    // A line is one item of seven escaped texts; Program Manager's own limits
    // keep a store far below these.
    zel::line_reader in(folder + "/" + kStoreFile, {16384, 65536});
    if (in.open_errno() == ENOENT) return true;  // no store yet: no groups
    std::string line;
    while (in.next(line)) {
        const auto f = fields(line);
        std::vector<std::string> v;
        for (auto field : f) {
            auto text = unescaped(field);
            if (!text) return false;
            v.push_back(*text);
        }
        if (v[0] == "active" && v.size() == 2) {
            s.active = v[1];
        } else if (v[0] == "group" && v.size() == 2) {
            s.groups.push_back(group{v[1], {}});
        } else if (v[0] == "item" && v.size() == 8 && !s.groups.empty()) {
            // Seven texts after the keyword, in the order save writes them; an item belongs to the
            // last group line above it.
            s.groups.back().items.push_back(item{v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
        } else {
            return false;
        }
    }
    // The loop's end alone does not tell a complete read from a failed one.
    return in.error().empty();
}

bool execute(const std::string& folder, std::string_view text) {
    // Held until return, so that no other execute on this folder can save between this one's load
    // and save and have its changes overwritten.
    const win32::file_lock lock(folder + "/" + kLockFile);
    store s;
    bool done = lock.held() && load(folder, s);
    const auto commands = parse(text);
    done = done && commands.has_value();
    // A store that could not be locked or read is never written back, which keeps its file from
    // being replaced by a partial copy.
    if (done) {
        for (const auto& c : *commands) {
            if (!run(s, c)) {
                done = false;
                break;
            }
        }
        // The commands before a refused one stay done, as in Program Manager.
        if (!save(folder, s)) done = false;
    }
    // Reached on every path, so a text refused for want of the lock is logged as well.
    append_log(folder, done, text);
    return done;
}

std::string show(const store& s) {
    std::ostringstream out;
    if (s.groups.empty()) out << "no groups\n";
    for (const auto& g : s.groups) {
        // The active mark is found by name, as the store holds no index; with no active group, no
        // named group is marked.
        out << "group \"" << g.name << "\"" << (same_name(g.name, s.active) ? " (active)" : "") << "\n";
        for (const auto& i : g.items)
            out << "  item \"" << i.name << "\": command \"" << i.command << "\", directory \"" << i.directory
                << "\", icon \"" << i.icon_path << "\" " << (i.icon_index.empty() ? "-" : i.icon_index)
                << ", position " << (i.x.empty() ? "-" : i.x) << "," << (i.y.empty() ? "-" : i.y) << "\n";
    }
    return out.str();
}

}  // namespace progman
