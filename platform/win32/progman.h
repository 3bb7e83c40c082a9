// The Program Manager stand-in: the DDE server behind service and topic
// "PROGMAN". Its groups and items live in a store file in one folder (the
// one ZEL_PROGMAN_DIR names), written whole beside the old one and renamed
// over it; every execute text it receives is appended to the folder's
// command log, with whether it was carried out. It changes nothing on the
// Linux desktop.
//
// The commands and Program Manager's rules for them:
//   CreateGroup(name[,file])   makes the group unless it exists; it becomes the active group
//   ShowGroup(name,show)       the group must exist, show 1 to 8; it becomes the active group
//   AddItem(command[,name[,icon[,index[,x,y[,directory[,...]]]]]])
//                              adds to the active group; the command must not be empty;
//                              an empty name is taken from the command's program file
//   DeleteItem(name)           removes the first item of that name from the active group
//   DeleteGroup(name[,common]) the group must exist
// Names match without regard to case. An argument may be put in double
// quotes, which are removed. A text holds one or more "[command(arguments)]";
// they run in order and the first that fails ends the text, so the ones
// before it stay done. A text that cannot be parsed does nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace progman {

struct item {
    std::string name;
    std::string command;
    std::string directory;
    std::string icon_path;
    std::string icon_index;
    std::string x;
    std::string y;
};

struct group {
    std::string name;
    std::vector<item> items;
};

struct store {
    std::string active;   // name of the active group, empty when none
    std::vector<group> groups;
};

// The store folder from ZEL_PROGMAN_DIR; empty when it is unset or no folder.
[[nodiscard]] std::string server_folder();

// Carries out one execute text against the store in `folder`, under the
// store's lock, and logs it; true when every command in it was carried out.
[[nodiscard]] bool execute(const std::string& folder, std::string_view text);

// Reads the store; false when it exists and cannot be read.
[[nodiscard]] bool load(const std::string& folder, store& s);

// The store as a person reads it, one line per group and per item.
[[nodiscard]] std::string show(const store& s);

// The command log as written: one line per text, "done" or "refused", a tab
// and the text, with "\" written "\\" and tab and line ends as \t \r \n.
[[nodiscard]] std::string log_path(const std::string& folder);

}  // namespace progman
