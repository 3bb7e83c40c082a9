// zeltpset's installation: the TP's registry values and its service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win_msgbox.h"
#include "win_registry.h"

// One user account of the TP: its name and a copy of its password (none when
// the copy could not be made).
struct tp_user {
    std::string name;
    std::optional<std::string> password;
};

// One registry value of the TP's definition.
struct tp_value_row {
    std::string subkey;
    std::string value_name;
    DWORD type = REG_SZ;
    std::vector<uint8_t> data;
};

// What lives for a run of the program across installation attempts.
struct tp_session {
    HWND owner = nullptr;
    bool first_key = true;  // the overwrite question is still to be asked
};

struct tp_install_request {
    std::string tp_name;
    bool service = false;
    std::string lu_alias;
    bool security = false;
    bool already_verified = false;
    bool queued = true;
    std::string timeout;  // "-1", or the milliseconds in decimal digits
    std::string parameters;
    std::string program_path;
    const std::vector<tp_user>* users = nullptr;  // in list order
};

// Whether a user name is the name of one of the values the TP's definition
// writes beside its users' passwords (compared without regard to case).
[[nodiscard]] bool tp_is_setting_name(const std::string& name);

// Each returns 0, or 1 after a failure whose message has been shown.
[[nodiscard]] int tp_create_service(HWND owner, const std::string& tp_name, const std::string& program_path);
[[nodiscard]] int tp_write_registry(tp_session& session, const tp_install_request& request);
[[nodiscard]] int tp_write_value(tp_session& session, const std::string& base_key, const tp_value_row& row);
