/*
 * Holds the installer's texts in a table and shows them in message boxes. The box functions look
 * texts up by id through tp_load_string and have a fallback for an id that is not in the table, so
 * a missing text still gives the user a message.
 */
#include "setup/zeltpset/tp_strings.h"

#include <cstdio>

namespace {

struct string_row {
    int id;
    const char* text;
};

// Ids must match tp_text. Text 17 is a printf format and needs exactly one %u; texts 31 and 35 end
// in a backslash because the TP name is appended to them directly.
constexpr string_row STRINGS[] = {
    {16, "Installation Error"},
    {17, "An unknown error has occured.\rError code: %u"},
    {18, "Unable to open Service Control Manager."},
    {20, "Unable to acquire lock on registry."},
    {21, "Unable to set a key's value in the registry."},
    {22, "Unable to open a key in the registry."},
    {24, "You must fill in the \"Command line\" field."},
    {25, "You must fill in the TP Name field."},
    {26, "This TP has already been installed.\rEither delete it from the registry or choose a new name."},
    {27, "You have left the Timeout field blank.\rIf you specify a finite timeout, you must fill in this field with a "
         "number."},
    {28, "Installation Notice"},
    {29, "This text for this message is missing."},
    {30, "Installation is complete."},
    {31, "SYSTEM\\CurrentControlSet\\Services\\"},
    {32, "You must specify a username."},
    {33, "You must specify a password."},
    {34, "Out of memory.\rPlease free some memory and try again."},
    {35, "SYSTEM\\CurrentControlSet\\Services\\SnaBase\\Parameters\\TPs\\"},
    {36, "TP Name Already Exists"},
    {37, "An Invokable TP has already been installed with this TP name.\n\nDo you want to overwrite the existing "
         "settings ?"},
    // A user named like a TP setting would overwrite that setting with the
    // user's password.
    {38, "This username is the name of a TP setting.\rPlease choose another username."},
};

}  // namespace

// A linear search that returns the first match. The result points at a string literal, so callers
// must not free it.
const char* tp_load_string(int id) {
    for (const string_row& row : STRINGS)
        if (row.id == id) return row.text;
    return nullptr;
}

void tp_show_error_number(HWND owner, unsigned number) {
    char text[256];
    // snprintf cuts a text that is too long for the buffer and still ends it with a zero.
    std::snprintf(text, sizeof text, tp_load_string(TP_TEXT_UNKNOWN_ERROR), number);
    // An OK box: there is no answer to look at.
    (void)MessageBoxA(owner, text, tp_load_string(TP_TEXT_ERROR_CAPTION), MB_OK | MB_ICONEXCLAMATION);
}

void tp_show_error(HWND owner, int id) {
    if (const char* text = tp_load_string(id)) {
        // An OK box: there is no answer to look at.
        (void)MessageBoxA(owner, text, tp_load_string(TP_TEXT_ERROR_CAPTION), MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    // An id without a text is shown as a number: id 19 gives "Error code: 19" in text 17.
    tp_show_error_number(owner, static_cast<unsigned>(id));
}

void tp_show_notice(HWND owner, int id) {
    const char* text = tp_load_string(id);
    // An OK box: there is no answer to look at.
    (void)MessageBoxA(owner, text ? text : tp_load_string(TP_TEXT_MISSING), tp_load_string(TP_TEXT_NOTICE_CAPTION),
                MB_OK | MB_ICONINFORMATION);
}
