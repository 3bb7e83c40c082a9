/*
 * Keeps the state of an installer's two dialogs in maps keyed by control id and turns clicks,
 * typed characters and button presses into changes of that state. tp_main_init must run first,
 * since it sets the limits, the starting checks and the owner handle that other calls use. Clicks
 * go through tp_set_check, which also switches dependent controls. OK gathers the state into a
 * tp_install_request, creates a service if one is wanted and then writes the registry. The user
 * dialog edits the main dialog's sorted user list, keeping the selection in step with it.
 */
#include "setup/zeltpset/tp_dialog.h"

#include <new>

#include "setup/zeltpset/tp_strings.h"

namespace {

constexpr size_t USER_TEXT_LIMIT = 32;
constexpr char BACKSPACE = '\b';

const std::string EMPTY;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The list box's sort order: without regard to case.
bool sorts_before(const std::string& a, const std::string& b) {
    // The first differing character decides; if one name is the start of the other, the shorter
    // sorts first, so "ANN" comes before "anna".
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return upper(a[i]) < upper(b[i]);
    return a.size() < b.size();
}

// The dialog's own address serves as its window handle, so a tp_main_dialog must stay where
// tp_main_init found it: a copy would carry the old address in session.owner.
HWND owner_of(void* dialog) { return dialog; }

// Enabling rules, applied whenever a check state is set.
void apply_rules(tp_main_dialog& d, int id) {
    const bool on = d.checked[id];
    switch (id) {
        case TP_ID_INFINITE: d.enabled[TP_ID_TIMEOUT] = !on; break;
        case TP_ID_SERVICE:
            // A service forces Queued on and locks it. Clearing Service only unlocks the box; the
            // check stays until the user clears it.
            if (on) d.checked[TP_ID_QUEUED] = true;
            d.enabled[TP_ID_QUEUED] = !on;
            break;
        case TP_ID_SECURITY:
            for (int c : {TP_ID_USER_GROUP, TP_ID_ADD, TP_ID_USER_LIST}) d.enabled[c] = on;
            for (int c : {TP_ID_EDIT, TP_ID_DELETE}) d.enabled[c] = on && !d.users.empty();
            break;
        default: break;
    }
}

// Backspace is handled before the limit test, so a full field can still be shortened; on an empty
// field it changes nothing and still returns true.
bool type_into(std::string& text, size_t limit, char c, bool upper_case) {
    if (c == BACKSPACE) {
        if (!text.empty()) text.pop_back();
        return true;
    }
    if (text.size() >= limit) return false;
    text += upper_case ? upper(c) : c;
    return true;
}

}  // namespace

bool tp_is_enabled(const tp_main_dialog& d, int id) {
    const auto it = d.enabled.find(id);
    return it == d.enabled.end() || it->second;
}

bool tp_is_checked(const tp_main_dialog& d, int id) {
    const auto it = d.checked.find(id);
    return it != d.checked.end() && it->second;
}

const std::string& tp_text_of(const tp_main_dialog& d, int id) {
    const auto it = d.text.find(id);
    return it == d.text.end() ? EMPTY : it->second;
}

void tp_set_check(tp_main_dialog& d, int id, bool on) {
    if (id == TP_ID_FINITE || id == TP_ID_INFINITE) {
        // One radio group: selecting one clears the other.
        const int other = id == TP_ID_FINITE ? TP_ID_INFINITE : TP_ID_FINITE;
        d.checked[id] = on;
        d.checked[other] = !on;
        // Both radio buttons lead to the Infinite rule, which reads the state just stored:
        // choosing Finite stores Infinite as false and thereby enables the time-out field.
        apply_rules(d, TP_ID_INFINITE);
        return;
    }
    d.checked[id] = on;
    apply_rules(d, id);
}

void tp_main_init(tp_main_dialog& d) {
    // Resets everything, the user list and the session's overwrite question included, so the owner
    // must be set after it.
    d = tp_main_dialog{};
    d.session.owner = owner_of(&d);
    d.limit[TP_ID_COMMAND_LINE] = 256;
    d.limit[TP_ID_TP_NAME] = 128;
    tp_set_check(d, TP_ID_INFINITE, true);
    d.limit[TP_ID_TIMEOUT] = 5;
    d.text[TP_ID_TIMEOUT] = "5";
    d.enabled[TP_ID_TIMEOUT] = false;
    d.limit[TP_ID_LU_ALIAS] = 8;
    tp_set_check(d, TP_ID_SECURITY, false);
    tp_set_check(d, TP_ID_SERVICE, false);
    tp_set_check(d, TP_ID_QUEUED, true);
    d.checked[TP_ID_VERIFIED] = false;
}

bool tp_click(tp_main_dialog& d, int id) {
    if (!tp_is_enabled(d, id)) return false;
    const bool radio = id == TP_ID_FINITE || id == TP_ID_INFINITE;
    tp_set_check(d, id, radio ? true : !tp_is_checked(d, id));
    return true;
}

bool tp_filter_passes(int id, char c) {
    // Typed characters arrive as signed bytes: anything above 127 is dropped,
    // and so is every control character but the backspace.
    const auto s = static_cast<signed char>(c);
    if (s < 0 || (s < 0x20 && c != BACKSPACE)) return false;
    if (c == BACKSPACE) return true;
    const bool digit = c >= '0' && c <= '9';
    switch (id) {
        case TP_ID_TIMEOUT: return digit;
        case TP_ID_LU_ALIAS:
            return digit || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '@' || c == '#' || c == '$' ||
                   c == '%';
        default: return true;
    }
}

bool tp_type(tp_main_dialog& d, int id, char c) {
    if (!tp_is_enabled(d, id) || !tp_filter_passes(id, c)) return false;
    const auto limit = d.limit.find(id);
    // A control without an entry in limit gets npos, which is no limit in practice. The TP name
    // and the alias are stored in capitals, so "lu1" typed into the alias becomes "LU1".
    return type_into(d.text[id], limit == d.limit.end() ? std::string::npos : limit->second, c,
                     id == TP_ID_TP_NAME || id == TP_ID_LU_ALIAS);
}

int tp_on_ok(tp_main_dialog& d) {
    const std::string tp_name = tp_text_of(d, TP_ID_TP_NAME);
    // A name with a separator would place the definition in another key, or
    // be refused by the service manager after other values were written.
    if (tp_name.empty() || tp_name.find_first_of("\\/") != std::string::npos) {
        tp_show_error(d.session.owner, TP_TEXT_NO_TP_NAME);
        return TP_DIALOG_STAYS;
    }
    const std::string command_line = tp_text_of(d, TP_ID_COMMAND_LINE);
    tp_install_request r;
    r.tp_name = tp_name;
    r.lu_alias = tp_text_of(d, TP_ID_LU_ALIAS);
    if (tp_is_checked(d, TP_ID_INFINITE)) {
        r.timeout = "-1";
    } else {
        r.timeout = tp_text_of(d, TP_ID_TIMEOUT);
        if (r.timeout.empty()) {
            tp_show_error(d.session.owner, TP_TEXT_NO_TIMEOUT);
            return TP_DIALOG_STAYS;
        }
        // Seconds become milliseconds by appending digits: "5" turns into "5000". With the field's
        // limit of five digits the largest result is 99999000, which still fits a REG_DWORD.
        r.timeout += "000";
    }
    // Splits at the first blank: "C:\tp.exe /a /b" gives the path "C:\tp.exe" and the parameters
    // "/a /b". Without a blank, substr(0, npos) takes the whole line as the path.
    const size_t blank = command_line.find(' ');
    r.program_path = command_line.substr(0, blank);
    r.parameters = blank == std::string::npos ? "" : command_line.substr(blank + 1);
    r.service = tp_is_checked(d, TP_ID_SERVICE);
    r.security = tp_is_checked(d, TP_ID_SECURITY);
    r.already_verified = tp_is_checked(d, TP_ID_VERIFIED);
    r.queued = tp_is_checked(d, TP_ID_QUEUED);
    r.users = &d.users;

    if (r.service) {
        const bool made_by_this_run = same_name(d.created_service, tp_name) && d.created_service_path == r.program_path;
        if (!made_by_this_run) {
            if (tp_create_service(d.session.owner, tp_name, r.program_path)) return TP_DIALOG_STAYS;
            // Remembered before the registry is written: if that step fails and the user presses
            // OK again with the same name and path, the service is not created a second time.
            d.created_service = tp_name;
            d.created_service_path = r.program_path;
        }
    }
    if (tp_write_registry(d.session, r)) return TP_DIALOG_STAYS;
    tp_show_notice(d.session.owner, TP_TEXT_COMPLETE);
    return 1;
}

int tp_on_cancel(tp_main_dialog&) { return 0; }

void tp_remove_user(tp_main_dialog& d, int index) {
    if (index < 0 || index >= static_cast<int>(d.users.size())) return;
    d.users.erase(d.users.begin() + index);
    if (d.users.empty()) {
        d.selected = -1;
        d.enabled[TP_ID_EDIT] = false;
        d.enabled[TP_ID_DELETE] = false;
        return;
    }
    // The entry that moved up into the gap is selected, or else the new last one: of three
    // entries, removing index 1 or index 2 leaves 1 selected.
    d.selected = index < static_cast<int>(d.users.size()) ? index : index - 1;
}

void tp_on_delete(tp_main_dialog& d) {
    if (d.selected >= 0) tp_remove_user(d, d.selected);
}

bool tp_open_user_dialog(tp_main_dialog& d, bool from_edit, tp_user_dialog& u) {
    if (!tp_is_enabled(d, from_edit ? TP_ID_EDIT : TP_ID_ADD)) return false;
    u = tp_user_dialog{};
    u.from_edit = from_edit;
    if (from_edit && d.selected >= 0) {
        const tp_user& user = d.users[static_cast<size_t>(d.selected)];
        u.editing = d.selected;
        u.text[TP_ID_USER_NAME] = user.name;
        if (user.password) u.text[TP_ID_PASSWORD] = *user.password;
    }
    return true;
}

bool tp_user_type(tp_user_dialog& u, int id, char c) {
    if (id != TP_ID_USER_NAME && id != TP_ID_PASSWORD) return false;
    return type_into(u.text[id], USER_TEXT_LIMIT, c, false);
}

// Both checks come before any removal, so a refused entry leaves the list untouched. u.editing is
// an index into d.users, so the list must not change between opening the dialog and OK.
int tp_user_ok(tp_main_dialog& d, tp_user_dialog& u) {
    const std::string name = u.text[TP_ID_USER_NAME];
    const std::string password = u.text[TP_ID_PASSWORD];
    HWND owner = owner_of(&u);
    if (name.empty()) {
        tp_show_error(owner, TP_TEXT_NO_USERNAME);
        return TP_DIALOG_STAYS;
    }
    if (password.empty()) {
        tp_show_error(owner, TP_TEXT_NO_PASSWORD);
        return TP_DIALOG_STAYS;
    }
    // The entry being edited gives way to the new one, and so does an entry
    // of exactly that name (names of registry values ignore case); an entry
    // whose name merely begins with it stays.
    if (u.from_edit) tp_remove_user(d, u.editing);
    for (size_t i = 0; i < d.users.size(); ++i) {
        if (same_name(d.users[i].name, name)) {
            tp_remove_user(d, static_cast<int>(i));
            break;
        }
    }
    size_t at = 0;
    while (at < d.users.size() && !sorts_before(name, d.users[at].name)) ++at;
    // The entry goes in without its password first, so that running out of memory while copying
    // the password still leaves the user in the list, with no password.
    d.users.insert(d.users.begin() + static_cast<std::ptrdiff_t>(at), tp_user{name, std::nullopt});
    try {
        d.users[at].password = password;
    } catch (const std::bad_alloc&) {
        tp_show_error(owner, TP_TEXT_OUT_OF_MEMORY);
    }
    d.selected = static_cast<int>(at);
    d.enabled[TP_ID_EDIT] = true;
    d.enabled[TP_ID_DELETE] = true;
    return 1;
}
