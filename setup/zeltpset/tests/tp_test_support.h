// Shared by zeltpset's tests: a registry and a message-box record per test,
// and the dialog filled in as a user would.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "setup/zeltpset/tp_dialog.h"
#include "tests/support/node_fixture.h"
#include "tests/support/registry_fixture.h"

namespace tptest {

// Both paths end in a backslash so that a TP's name can be appended directly.
const std::string TP_BASE = "SYSTEM\\CurrentControlSet\\Services\\SnaBase\\Parameters\\TPs\\";
const std::string SERVICE_BASE = "SYSTEM\\CurrentControlSet\\Services\\";

// One line of the message-box record. The type stays text, eight hex digits such as "00000030",
// and is compared that way.
struct box {
    std::string type, caption, text, answer;
};

class tp_fixture : public ::testing::Test {
protected:
    // Must be declared before box_log, whose initialiser calls reg.dir(); members are initialised
    // in the order of their declaration.
    zeltest::temp_registry reg;
    std::string box_log = reg.dir() + "/boxes";

    // An environment variable also reaches programs a test starts, so the boxes of a zeltpset run
    // land in the same record as those shown in this process.
    void SetUp() override { setenv("ZEL_MSGBOX_LOG", box_log.c_str(), 1); }
    // Runs even when an ASSERT ends a test early, so a forced failure set there does not carry
    // over into the next test.
    void TearDown() override {
        unsetenv("ZEL_MSGBOX_LOG");
        unsetenv("ZEL_REGISTRY_FAIL_SET");
        unsetenv("ZEL_SCM_FAIL_CREATE");
    }

    // The boxes shown so far, texts as the record escapes them ("\r" for CR).
    std::vector<box> boxes() const {
        // The record is read from the start at each call, so the result covers the whole test so
        // far, not just the boxes since the last call.
        std::vector<box> out;
        std::istringstream in(zeltest::read_file(box_log));
        std::string line;
        while (std::getline(in, line)) {
            box b;
            std::istringstream fields(line);
            // Fields are separated by tabs; one that is missing at the end of a line stays empty.
            std::getline(fields, b.type, '\t');
            std::getline(fields, b.caption, '\t');
            std::getline(fields, b.text, '\t');
            std::getline(fields, b.answer, '\t');
            out.push_back(b);
        }
        return out;
    }
    std::vector<std::string> box_texts() const {
        std::vector<std::string> out;
        for (const box& b : boxes()) out.push_back(b.text);
        return out;
    }
};

// The defaults describe a valid plain TP, so a test names only what differs. Designated
// initialisers must follow the order of the members.
struct tp_settings {
    std::string name = "MYTP";
    std::string command_line = "/opt/tp/server -v";
    std::string lu_alias;
    bool service = false;
    bool not_queued = false;
    bool security = false;
    bool verified = false;
    std::optional<std::string> timeout;  // finite, with this text
    std::vector<std::pair<std::string, std::string>> users;
};

// ASSERT_TRUE needs a void function and leaves only this one, so the caller carries on after a
// refused character.
inline void type_all(tp_main_dialog& d, int id, const std::string& text) {
    for (char c : text) ASSERT_TRUE(tp_type(d, id, c)) << id << " '" << c << "'";
}

inline void add_user(tp_main_dialog& d, const std::string& name, const std::string& password, bool edit = false) {
    tp_user_dialog u;
    ASSERT_TRUE(tp_open_user_dialog(d, edit, u));
    // Edit opens with the entry's current name and password, so they are cleared first or the new
    // text would be added to them.
    u.text[TP_ID_USER_NAME].clear();
    u.text[TP_ID_PASSWORD].clear();
    for (char c : name) (void)tp_user_type(u, TP_ID_USER_NAME, c);  // Filling the dialogs as a user would: what they hold is what the tests look at
    for (char c : password) (void)tp_user_type(u, TP_ID_PASSWORD, c);
    EXPECT_EQ(tp_user_ok(d, u), 1) << name;
}

inline void fill(tp_main_dialog& d, const tp_settings& s) {
    tp_main_init(d);
    type_all(d, TP_ID_TP_NAME, s.name);
    type_all(d, TP_ID_COMMAND_LINE, s.command_line);
    type_all(d, TP_ID_LU_ALIAS, s.lu_alias);
    // Service comes before Queued, as clicking Service disables the queued box and a later click
    // on it is refused.
    if (s.service) (void)tp_click(d, TP_ID_SERVICE);
    if (s.not_queued) (void)tp_click(d, TP_ID_QUEUED);
    // Add works only while security is on, so it is switched on for the users even when the
    // settings want it off.
    if (s.security || !s.users.empty()) (void)tp_click(d, TP_ID_SECURITY);
    for (const auto& [name, password] : s.users) add_user(d, name, password);
    if (!s.security && !s.users.empty()) (void)tp_click(d, TP_ID_SECURITY);  // listed, then security cleared
    if (s.verified) (void)tp_click(d, TP_ID_VERIFIED);
    // The field starts disabled and holding "5". Finite has to be clicked first, and one backspace
    // then empties it, so that "30" does not become "530".
    if (s.timeout) {
        (void)tp_click(d, TP_ID_FINITE);
        (void)tp_type(d, TP_ID_TIMEOUT, '\b');
        type_all(d, TP_ID_TIMEOUT, *s.timeout);
    }
}

}  // namespace tptest
