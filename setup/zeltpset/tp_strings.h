// zeltpset's string table and its two kinds of message box.
#pragma once

#include "win_msgbox.h"

// Text ids of the string table.
enum tp_text : int {
    TP_TEXT_ERROR_CAPTION = 16,
    TP_TEXT_UNKNOWN_ERROR = 17,
    TP_TEXT_NO_SCM = 18,
    TP_TEXT_NO_LOCK = 20,
    TP_TEXT_SET_VALUE = 21,
    TP_TEXT_OPEN_KEY = 22,
    TP_TEXT_NO_COMMAND_LINE = 24,
    TP_TEXT_NO_TP_NAME = 25,
    TP_TEXT_ALREADY_INSTALLED = 26,
    TP_TEXT_NO_TIMEOUT = 27,
    TP_TEXT_NOTICE_CAPTION = 28,
    TP_TEXT_MISSING = 29,
    TP_TEXT_COMPLETE = 30,
    TP_TEXT_SERVICE_BASE = 31,
    TP_TEXT_NO_USERNAME = 32,
    TP_TEXT_NO_PASSWORD = 33,
    TP_TEXT_OUT_OF_MEMORY = 34,
    TP_TEXT_TP_BASE = 35,
    TP_TEXT_EXISTS_CAPTION = 36,
    TP_TEXT_OVERWRITE = 37,
    TP_TEXT_SETTING_USERNAME = 38,
};

// The text with that id, or nullptr when the table has none.
[[nodiscard]] const char* tp_load_string(int id);

// An error box: the text (or text 17 with the id inserted), caption 16.
void tp_show_error(HWND owner, int id);
// An error box with text 17 and the given number inserted.
void tp_show_error_number(HWND owner, unsigned number);
// A notice box: the text (or text 29), caption 28.
void tp_show_notice(HWND owner, int id);
