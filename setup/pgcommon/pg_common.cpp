// The program-group tools' shared module: see pg_common.h.
#include "setup/pgcommon/pg_common.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "win_msgbox.h"
#include "win_profile.h"
#include "win_text.h"

namespace {

constexpr std::size_t kMaxPath = 255;           // INI path, program line, item name, working directory
constexpr uint32_t kGroupNameBuffer = 255;      // 254 characters taken
constexpr uint32_t kProgramBuffer = 255;
constexpr uint32_t kItemNameBuffer = 254;       // 253 characters, then the two quotes
constexpr uint32_t kWorkDirBuffer = 255;
constexpr int32_t kMaxItems = 1000;           // each item is one command and a pause of 100 ms
constexpr uint32_t kBoxType = MB_OK | MB_ICONEXCLAMATION;
// Characters that would end a DDE command or add one: the texts go in unquoted.
constexpr std::string_view kCommandSyntax = "[](),\"";
// Item names go between double quotes, where only a quote or a bracket that
// closes the command still changes it.
constexpr std::string_view kQuotedSyntax = "]\"";

void box(const char* caption, const std::string& text) { (void)MessageBoxA(nullptr, text.c_str(), caption, kBoxType); }  // an OK box: there is no answer to look at

bool is_315(pg_tool tool) { return tool == pg_tool::pgcreate315 || tool == pg_tool::pgdelete315; }

bool delete_switch(const std::string& tail) { return !tail.empty() && (tail[0] == 'D' || tail[0] == 'd'); }

// The environment variable looked up without regard to case.
std::optional<std::string> environment(const char* name) {
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq != std::string_view::npos && lstrcmpiA(std::string(entry.substr(0, eq)).c_str(), name) == 0)
            return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
}

std::string profile_string(const char* section, const char* key, uint32_t buffer_size, const std::string& ini) {
    std::string value(buffer_size, '\0');
    value.resize(GetPrivateProfileStringA(section, key, "", value.data(), buffer_size, ini.c_str()));
    return value;
}

// Refuses, with an error box, a text that would change the command it goes into.
bool fits_command(const std::string& what, const std::string& text) {
    if (text.find_first_of(kCommandSyntax) == std::string::npos) return true;
    box("Error", what + " holds one of the characters [ ] ( ) , \" that would change the DDE command: " + text);
    return false;
}

// The same for an item name, which is sent between double quotes.
bool name_fits_quotes(int32_t number, const std::string& name) {
    if (name.find_first_of(kQuotedSyntax) == std::string::npos) return true;
    box("Error", "ItemName in [Item" + std::to_string(number) + "] holds a \" or ], which cannot be sent between "
                 "quotes; the item is left out: " + name);
    return false;
}

// The program line and working directory of a pgcreate315 item, built from
// WINDIR (the first item) and ZELCFG; they matter to the create sequence only.
void build_315_paths(int32_t number, const std::string& program, const std::string& work_dir, pg_item& item) {
    const std::string cfg = environment("ZELCFG").value_or("");
    if (number == 1) {
        const std::string windir = environment("WINDIR").value_or("");
        const std::size_t first = program.find('\\');
        const std::size_t second = first == std::string::npos ? first : program.find('\\', first + 1);
        const std::size_t cut = second == std::string::npos ? program.size() : second;
        item.program_line = windir + program.substr(0, cut) + cfg + program.substr(cut);
        item.working_directory = windir;
    } else {
        item.program_line = cfg + program;
        item.working_directory = cfg + work_dir;
    }
}

// Refuses, with an error box, a NumofItem of more items than the file has
// lines for their sections, or than a group sensibly holds.
// Whether the call's 32-bit reading of a count (optional sign, decimal or
// 0x hex digits, up to the first other character) is the number written:
// the reading wraps a huge value to any number and makes a negative one huge.
bool read_as_written(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned base = 10;
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) base = 16, i += 2;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else break;
        value = value * base + digit;
        if (value > 0x7FFFFFFF) return false;
    }
    return !negative || value == 0;
}

// Refuses, with an error box naming the value as written, a NumofItem that is
// negative or beyond 32 bits, or of more items than the file has lines for
// their sections or than a group sensibly holds.
bool count_fits(int32_t count, const std::string& written, const std::string& ini) {
    const std::size_t lines = profile_line_count(ini.c_str());
    const bool exact = read_as_written(written);
    if (exact && (count <= 1 || (static_cast<std::size_t>(count) <= lines && count <= kMaxItems))) return true;
    if (!exact && written[0] == '-') {
        box("Error", "NumofItem in [Common] of " + ini + " is " + written + ": a count of items is not negative");
        return false;
    }
    box("Error", "NumofItem in [Common] of " + ini + " is " + (written.empty() ? std::to_string(count) : written) +
                     ": the file has " + std::to_string(lines) + " lines, and a group takes at most " +
                     std::to_string(kMaxItems) + " items");
    return false;
}

// NumofItem as it stands in the file, without the blanks before it; "" when
// the file has none.
std::string count_as_written(const std::string& ini) {
    std::string text = profile_string("Common", "NumofItem", 64, ini);
    const std::size_t first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Checks, before anything is sent, the unquoted INI values that this run's
// commands insert: the group name, and in the create sequence each item's
// program line and working directory (for pgcreate315 as built, within 255
// characters, with WINDIR set). Values a run does not send are not refused;
// item names are checked item by item as they are sent. Every tool but
// pgdelete315 reads and sends every item, so their count must fit the file.
bool values_fit_commands(pg_tool tool, const std::string& tail, const pg_group_config& config) {
    if (!fits_command("GroupName in [Common]", config.group_name)) return false;
    if (tool != pg_tool::pgdelete315 && !count_fits(config.remaining_items, config.count_text, config.ini_path))
        return false;
    const bool creating = (tool == pg_tool::pgcreate || tool == pg_tool::pgcreate315) && !delete_switch(tail);
    if (!creating) return true;
    const bool building = tool == pg_tool::pgcreate315;
    if (building) {
        for (const char* name : {"ZELCFG", "WINDIR"})
            if (!fits_command(std::string("The environment variable ") + name, environment(name).value_or("")))
                return false;
        if (config.remaining_items > 0 && !environment("WINDIR")) {
            box("Warning", "The environment variable WINDIR is not set");
            return false;
        }
    }
    for (int32_t n = config.remaining_items; n > 0; --n) {
        const std::string section = "Item" + std::to_string(n);
        const auto value = [&](const char* key, uint32_t buffer) {
            return profile_string(section.c_str(), key, buffer, config.ini_path);
        };
        const auto fits = [&](const char* key, const std::string& text) {
            return fits_command(std::string(key) + " in [" + section + "]", text);
        };
        const std::string program = value("Program", kProgramBuffer);
        const std::string work_dir = value("WorkDir", kWorkDirBuffer);
        if (!fits("Program", program)) return false;
        // pgcreate315 takes the first item's working directory from WINDIR.
        if (!(building && n == 1) && !fits("WorkDir", work_dir)) return false;
        if (!building) continue;
        pg_item built;
        build_315_paths(n, program, work_dir, built);
        if (built.program_line.size() > kMaxPath || built.working_directory.size() > kMaxPath) {
            box("Error", "The program line or working directory of [" + section + "] is longer than 255 characters");
            return false;
        }
    }
    return true;
}

bool start_dde(pg_session& s) {
    if (DdeInitializeA(&s.instance, nullptr, APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR) {
        box("Error", "DDEML Initialization Failure");
        return false;
    }
    s.progman = DdeCreateStringHandleA(s.instance, "PROGMAN", CP_WINANSI);
    if (!s.progman) {
        box("Error", "DDEML DdeCreateStringHandle Failure");
        // Closing after a failure already shown.
        (void)DdeUninitialize(s.instance);
        return false;
    }
    CONVCONTEXT context{};
    context.cb = sizeof context;
    s.conversation = DdeConnect(s.instance, s.progman, s.progman, &context);
    if (!s.conversation) {
        box("Error", "DDEML DdeConnect Failure");
        // Closing after a failure already shown.
        (void)DdeFreeStringHandle(s.instance, s.progman);
        (void)DdeUninitialize(s.instance);
        return false;
    }
    return true;
}

int end_dde(pg_session& s) {
    // The end of the session is judged by DdeUninitialize below.
    (void)DdeDisconnect(s.conversation);
    (void)DdeFreeStringHandle(s.instance, s.progman);
    return DdeUninitialize(s.instance) ? 1 : 0;
}

void create_sequence(pg_tool tool, pg_session& s, pg_group_config& config, pg_item& item, bool have_item) {
    while (have_item) {
        if (name_fits_quotes(item.number, item.name))
            pg_dde_execute(s,
                           "[CreateGroup(" + config.group_name + ")][AddItem(" + item.program_line + "," +
                               item.item_name + ",,,-1,-1," + item.working_directory + ")]",
                           true);
        have_item = pg_read_item(tool, config, item);
    }
}

// The delete sequence; `all_items` false removes only the first item read.
void delete_sequence(pg_tool tool, pg_session& s, pg_group_config& config, pg_item& item, bool have_item,
                     bool all_items) {
    pg_dde_execute(s, "[ShowGroup(" + config.group_name + ",1)]", false);
    if (s.last_dde_error == 0) {
        while (have_item) {
            if (name_fits_quotes(item.number, item.name))
                pg_dde_execute(s, "[DeleteItem(" + item.item_name + ")]", false);
            have_item = all_items && pg_read_item(tool, config, item);
        }
    }
    if (config.new_group != 0) pg_dde_execute(s, "[DeleteGroup(" + config.group_name + ")]", false);
}

}  // namespace

std::string pg_command_tail(int argc, char** argv) {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    return tail;
}

bool pg_read_common(pg_tool tool, const std::string& tail, pg_group_config& config) {
    std::string folder;
    if (tool == pg_tool::pgdelete) {
        folder = tail;
    } else {
        const std::optional<std::string> cfg = environment("ZELCFG");
        if (!cfg) {
            box("Warning", "The environment variable ZELCFG is not set");
            return false;
        }
        folder = *cfg;
    }
    // Real paths use "/"; the folder is taken as it stands.
    const std::string ini_path = folder + (is_315(tool) ? "/FOLDER315.INI" : "/FOLDER.INI");
    if (ini_path.size() > kMaxPath) {
        box("Error", "The path of the INI file is longer than 255 characters: " + ini_path);
        return false;
    }
    if (const std::string unreadable = profile_file_error(ini_path.c_str()); !unreadable.empty()) {
        box("Error", unreadable);
        return false;
    }
    config.ini_path = ini_path;
    config.group_name = profile_string("Common", "GroupName", kGroupNameBuffer, ini_path);
    const auto count = static_cast<int32_t>(GetPrivateProfileIntA("Common", "NumofItem", 1, ini_path.c_str()));
    config.count_text = count_as_written(ini_path);
    config.remaining_items = count < 0 ? 0 : count;   // a negative count would never reach 0 (refused above)
    config.new_group = static_cast<int32_t>(GetPrivateProfileIntA("Common", "NewGroup", 1, ini_path.c_str()));
    if (!values_fit_commands(tool, tail, config)) {
        config = pg_group_config{};
        return false;
    }
    config.folder_known = true;
    return true;
}

bool pg_read_item(pg_tool tool, pg_group_config& config, pg_item& item) {
    if (!config.folder_known || config.remaining_items <= 0) return false;
    const int32_t number = config.remaining_items;
    const std::string section = "Item" + std::to_string(number);
    const std::string program = profile_string(section.c_str(), "Program", kProgramBuffer, config.ini_path);
    item.number = number;
    item.name = profile_string(section.c_str(), "ItemName", kItemNameBuffer, config.ini_path);
    item.item_name = "\"" + item.name + "\"";
    const std::string work_dir = profile_string(section.c_str(), "WorkDir", kWorkDirBuffer, config.ini_path);
    if (tool == pg_tool::pgcreate315) {
        build_315_paths(number, program, work_dir, item);
    } else {
        item.program_line = program;
        item.working_directory = work_dir;
    }
    --config.remaining_items;
    return true;
}

void pg_dde_execute(pg_session& s, const std::string& text, bool show_failure) {
    HDDEDATA data = DdeCreateDataHandle(s.instance, reinterpret_cast<const unsigned char*>(text.c_str()),
                                        static_cast<DWORD>(text.size() + 1), 0, nullptr, CF_TEXT, 0);
    DWORD result = 0;
    if (!DdeClientTransaction(reinterpret_cast<const unsigned char*>(data), static_cast<DWORD>(-1), s.conversation,
                              nullptr, CF_TEXT, XTYP_EXECUTE, 10000, &result)) {
        if (show_failure) {
            box("Error", "DDEML DdeClientTransaction Failure");
            box("Error", text);
        }
        s.last_dde_error = static_cast<uint16_t>(DdeGetLastError(s.instance));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // paces Program Manager
}

int pg_main(pg_tool tool, const std::string& tail) {
    pg_session session;
    if (!start_dde(session)) return 0;
    pg_group_config config;
    pg_item item;
    const bool common_read = pg_read_common(tool, tail, config);
    const bool have_item = pg_read_item(tool, config, item);
    const bool switched = delete_switch(tail);
    switch (tool) {
        case pg_tool::pgcreate:
        case pg_tool::pgcreate315:
            if (!switched)
                create_sequence(tool, session, config, item, have_item);
            else if (common_read)
                delete_sequence(tool, session, config, item, have_item, true);
            break;
        case pg_tool::pgdelete:
            if (common_read) delete_sequence(tool, session, config, item, have_item, true);
            break;
        case pg_tool::pgdelete315:
            if (!switched && have_item)
                pg_dde_execute(session, "[DeleteGroup(" + config.group_name + ")]", true);
            else if (switched && common_read)
                delete_sequence(tool, session, config, item, have_item, false);
            break;
    }
    return end_dde(session);
}
