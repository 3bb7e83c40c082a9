// The program-group tools' shared module: the DDE connection to Program
// Manager, the readers of the INI file's [Common] and item sections, the
// command sender, and the run of each of the four tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win_dde.h"

enum class pg_tool { pgcreate, pgdelete, pgcreate315, pgdelete315 };

// What [Common] gives, once per run.
struct pg_group_config {
    std::string ini_path;
    bool folder_known = false;
    std::string group_name;
    int32_t new_group = 0;
    int32_t remaining_items = 0;   // number of the next item section to read
    std::string count_text;        // NumofItem as written, for the box that refuses it
};

// One item, overwritten by each read.
struct pg_item {
    int32_t number = 0;             // of its section [Item<number>]
    std::string program_line;
    std::string name;               // as read
    std::string item_name;          // between double quotes
    std::string working_directory;
};

// The DDE conversation of a run and the last failed transaction's error.
struct pg_session {
    DWORD instance = 0;
    HSZ progman = nullptr;
    HCONV conversation = nullptr;
    uint16_t last_dde_error = 0;
};

// The text after the program name: the arguments joined by one blank.
[[nodiscard]] std::string pg_command_tail(int argc, char** argv);

// Reads [Common]; false after a warning or error box (no folder, an INI
// value sent unquoted that would change a DDE command the run sends, or for
// pgcreate315's create sequence WINDIR unset or an item longer than 255
// characters), and then nothing is to be sent. An item name that would change
// its command even between quotes leaves out that one item, with its box.
[[nodiscard]] bool pg_read_common(pg_tool tool, const std::string& tail, pg_group_config& config);

// Reads the next item, from [Item<remaining>] down to [Item1]; false when
// none is left or the folder is unknown.
[[nodiscard]] bool pg_read_item(pg_tool tool, pg_group_config& config, pg_item& item);

// Sends one command text; a failure shows two boxes when show_failure is
// set and records the DDE error in the session. Pauses 100 ms after it.
void pg_dde_execute(pg_session& session, const std::string& text, bool show_failure);

// A whole run of the tool; returns the exit code.
[[nodiscard]] int pg_main(pg_tool tool, const std::string& tail);
