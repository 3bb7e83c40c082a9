// zeltpset's dialogs as a model of their controls and rules: the main dialog
// (TP name, command line, LU alias, check boxes, time-out, user list) and the
// user dialog. Input arrives as a user gives it: typed characters, clicks and
// the dialogs' buttons; the model applies the filters, limits and enabling
// rules that the controls apply.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "setup/zeltpset/tp_install.h"

// Control ids of the main dialog.
enum tp_control : int {
    TP_ID_OK = 1,
    TP_ID_CANCEL = 2,
    TP_ID_SERVICE = 111,
    TP_ID_SECURITY = 505,
    TP_ID_VERIFIED = 506,
    TP_ID_COMMAND_LINE = 507,
    TP_ID_TP_NAME = 508,
    TP_ID_QUEUED = 509,
    TP_ID_FINITE = 512,
    TP_ID_INFINITE = 513,
    TP_ID_TIMEOUT = 514,
    TP_ID_ADD = 516,
    TP_ID_EDIT = 517,
    TP_ID_DELETE = 518,
    TP_ID_USER_LIST = 519,
    TP_ID_USER_GROUP = 520,
    TP_ID_LU_ALIAS = 524,
};

// Control ids of the user dialog.
enum tp_user_control : int {
    TP_ID_USER_NAME = 521,
    TP_ID_PASSWORD = 522,
};

constexpr int TP_DIALOG_STAYS = -1;  // a handler's result while the dialog stays open

struct tp_main_dialog {
    std::map<int, std::string> text;      // edit controls
    std::map<int, size_t> limit;          // their character limits
    std::map<int, bool> checked;          // check boxes and radio buttons
    std::map<int, bool> enabled;          // every control; missing means enabled
    std::vector<tp_user> users;           // the list box, sorted by name
    int selected = -1;                    // the list's selection, -1 for none
    tp_session session;
    // The service this run created, so that a later attempt of the same TP
    // does not fail on it.
    std::string created_service;
    std::string created_service_path;
};

struct tp_user_dialog {
    bool from_edit = false;
    int editing = -1;  // the entry Edit opened it with
    std::map<int, std::string> text;
};

void tp_main_init(tp_main_dialog& d);

[[nodiscard]] bool tp_is_enabled(const tp_main_dialog& d, int id);
[[nodiscard]] bool tp_is_checked(const tp_main_dialog& d, int id);
const std::string& tp_text_of(const tp_main_dialog& d, int id);

// Sets a check box's or radio button's state, as the program or a click does,
// with the enabling rules that follow.
void tp_set_check(tp_main_dialog& d, int id, bool on);
// A click on a check box (toggles) or a radio button (selects); false when
// the control is disabled.
[[nodiscard]] bool tp_click(tp_main_dialog& d, int id);
// A character typed into an edit control; false when the control drops it
// (disabled, filtered or full). A backspace removes the last character.
[[nodiscard]] bool tp_type(tp_main_dialog& d, int id, char c);
// Whether a control's filter lets a typed character through.
[[nodiscard]] bool tp_filter_passes(int id, char c);

// The main dialog's buttons: TP_DIALOG_STAYS, or the dialog's result.
[[nodiscard]] int tp_on_ok(tp_main_dialog& d);
int tp_on_cancel(tp_main_dialog& d);
void tp_on_delete(tp_main_dialog& d);
void tp_remove_user(tp_main_dialog& d, int index);

// The user dialog, opened by Add or Edit; false when that button is disabled.
[[nodiscard]] bool tp_open_user_dialog(tp_main_dialog& d, bool from_edit, tp_user_dialog& u);
[[nodiscard]] bool tp_user_type(tp_user_dialog& u, int id, char c);
[[nodiscard]] int tp_user_ok(tp_main_dialog& d, tp_user_dialog& u);
