// zeltpset's dialog model: its start state, filters, enabling rules and user list.
#include <gtest/gtest.h>

#include "setup/zeltpset/tests/tp_test_support.h"

namespace {

using namespace tptest;

TEST(tp_dialog, start_state) {
    tp_main_dialog d;
    tp_main_init(d);
    EXPECT_TRUE(tp_is_checked(d, TP_ID_INFINITE));
    EXPECT_FALSE(tp_is_checked(d, TP_ID_FINITE));
    EXPECT_EQ(tp_text_of(d, TP_ID_TIMEOUT), "5");
    EXPECT_TRUE(tp_is_checked(d, TP_ID_QUEUED));
    for (int id : {TP_ID_SERVICE, TP_ID_SECURITY, TP_ID_VERIFIED}) EXPECT_FALSE(tp_is_checked(d, id)) << id;
    for (int id : {TP_ID_TIMEOUT, TP_ID_USER_GROUP, TP_ID_ADD, TP_ID_USER_LIST, TP_ID_EDIT, TP_ID_DELETE})
        EXPECT_FALSE(tp_is_enabled(d, id)) << id;
    for (int id : {TP_ID_QUEUED, TP_ID_SERVICE, TP_ID_SECURITY, TP_ID_VERIFIED, TP_ID_TP_NAME, TP_ID_LU_ALIAS})
        EXPECT_TRUE(tp_is_enabled(d, id)) << id;
}

TEST(tp_dialog, filter_table) {
    struct row {
        int id;
        char c;
        bool passes;
    };
    const row rows[] = {
        {TP_ID_TIMEOUT, '0', true},    {TP_ID_TIMEOUT, '9', true},    {TP_ID_TIMEOUT, '\b', true},
        {TP_ID_TIMEOUT, 'a', false},   {TP_ID_TIMEOUT, '-', false},   {TP_ID_TIMEOUT, ' ', false},
        {TP_ID_LU_ALIAS, 'a', true},   {TP_ID_LU_ALIAS, 'Z', true},   {TP_ID_LU_ALIAS, '7', true},
        {TP_ID_LU_ALIAS, '@', true},   {TP_ID_LU_ALIAS, '#', true},   {TP_ID_LU_ALIAS, '$', true},
        {TP_ID_LU_ALIAS, '%', true},   {TP_ID_LU_ALIAS, '\b', true},  {TP_ID_LU_ALIAS, '.', false},
        {TP_ID_LU_ALIAS, '-', false},  {TP_ID_LU_ALIAS, ' ', false},  {TP_ID_LU_ALIAS, '\t', false},
        {TP_ID_LU_ALIAS, '\xC4', false}, {TP_ID_TP_NAME, '\xE9', false}, {TP_ID_TP_NAME, '\x01', false},
        {TP_ID_TP_NAME, '.', true},    {TP_ID_COMMAND_LINE, ' ', true},
    };
    for (const row& r : rows) EXPECT_EQ(tp_filter_passes(r.id, r.c), r.passes) << r.id << " " << int(r.c);
}

TEST(tp_dialog, typing_upper_cases_names_and_stops_at_the_limit) {
    tp_main_dialog d;
    tp_main_init(d);
    type_all(d, TP_ID_LU_ALIAS, "lu#1abcd");
    EXPECT_FALSE(tp_type(d, TP_ID_LU_ALIAS, 'e'));  // 8 characters at most
    EXPECT_EQ(tp_text_of(d, TP_ID_LU_ALIAS), "LU#1ABCD");
    type_all(d, TP_ID_TP_NAME, "tp.one");
    EXPECT_EQ(tp_text_of(d, TP_ID_TP_NAME), "TP.ONE");
    type_all(d, TP_ID_COMMAND_LINE, "/opt/Tp x");
    EXPECT_EQ(tp_text_of(d, TP_ID_COMMAND_LINE), "/opt/Tp x");
    EXPECT_FALSE(tp_type(d, TP_ID_TIMEOUT, '1'));  // disabled while Infinite is selected
    // A click's effect is what the test looks at.
    (void)tp_click(d, TP_ID_FINITE);
    type_all(d, TP_ID_TIMEOUT, "1234");
    EXPECT_FALSE(tp_type(d, TP_ID_TIMEOUT, '5'));
    EXPECT_EQ(tp_text_of(d, TP_ID_TIMEOUT), "51234");
}

TEST(tp_dialog, enabling_rules) {
    struct row {
        std::vector<int> clicks;
        int users;  // entries in the list before the clicks
        std::vector<std::pair<int, bool>> enabled;
        std::vector<std::pair<int, bool>> checked;
    };
    const row rows[] = {
        {{TP_ID_FINITE}, 0, {{TP_ID_TIMEOUT, true}}, {{TP_ID_INFINITE, false}}},
        {{TP_ID_FINITE, TP_ID_INFINITE}, 0, {{TP_ID_TIMEOUT, false}}, {{TP_ID_FINITE, false}}},
        {{TP_ID_QUEUED, TP_ID_SERVICE}, 0, {{TP_ID_QUEUED, false}}, {{TP_ID_QUEUED, true}}},
        {{TP_ID_SERVICE, TP_ID_QUEUED}, 0, {{TP_ID_QUEUED, false}}, {{TP_ID_QUEUED, true}}},  // click refused
        {{TP_ID_SERVICE, TP_ID_SERVICE}, 0, {{TP_ID_QUEUED, true}}, {{TP_ID_QUEUED, true}}},   // keeps its state
        {{TP_ID_SECURITY}, 0,
         {{TP_ID_USER_GROUP, true}, {TP_ID_ADD, true}, {TP_ID_USER_LIST, true}, {TP_ID_EDIT, false}, {TP_ID_DELETE, false}},
         {}},
        {{TP_ID_SECURITY}, 1, {{TP_ID_EDIT, true}, {TP_ID_DELETE, true}}, {}},
        {{TP_ID_SECURITY, TP_ID_SECURITY}, 1,
         {{TP_ID_USER_GROUP, false}, {TP_ID_ADD, false}, {TP_ID_USER_LIST, false}, {TP_ID_EDIT, false}, {TP_ID_DELETE, false}},
         {}},
    };
    for (const row& r : rows) {
        tp_main_dialog d;
        tp_main_init(d);
        for (int i = 0; i < r.users; ++i) d.users.push_back({"U" + std::to_string(i), "p"});
        for (int id : r.clicks) (void)tp_click(d, id);
        for (const auto& [id, on] : r.enabled) EXPECT_EQ(tp_is_enabled(d, id), on) << "enabled " << id;
        for (const auto& [id, on] : r.checked) EXPECT_EQ(tp_is_checked(d, id), on) << "checked " << id;
    }
}

std::vector<std::string> names(const tp_main_dialog& d) {
    std::vector<std::string> out;
    for (const tp_user& u : d.users) out.push_back(u.name + "=" + u.password.value_or("(none)"));
    return out;
}

TEST(tp_dialog, user_list_table) {
    struct step {
        char action;  // 'a' add, 'e' edit the selection, 'd' delete the selection, 's' select
        std::string name, password;
        int select = -1;
    };
    struct row {
        std::vector<step> steps;
        std::vector<std::string> list;
        int selected;
    };
    const row rows[] = {
        {{{'a', "carol", "c"}, {'a', "Alice", "a"}, {'a', "bob", "b"}}, {"Alice=a", "bob=b", "carol=c"}, 1},
        // An entry whose name merely begins with the new one stays.
        {{{'a', "ABC", "1"}, {'a', "AB", "2"}}, {"AB=2", "ABC=1"}, 0},
        // Only the entry with exactly that name is replaced (names ignore case).
        {{{'a', "ABC", "1"}, {'a', "AB", "2"}, {'a', "abc", "3"}}, {"AB=2", "abc=3"}, 1},
        // Edit replaces the entry it was opened with, whatever the new name.
        {{{'a', "ABC", "1"}, {'a', "ZED", "2"}, {'s', "", "", 0}, {'e', "XY", "9"}}, {"XY=9", "ZED=2"}, 0},
        {{{'a', "ABC", "1"}, {'a', "AB", "2"}, {'s', "", "", 1}, {'e', "AB", "9"}}, {"AB=9"}, 0},
        // Delete selects the entry now at the index, or the one before the last.
        {{{'a', "A", "1"}, {'a', "B", "2"}, {'a', "C", "3"}, {'s', "", "", 1}, {'d', "", ""}}, {"A=1", "C=3"}, 1},
        {{{'a', "A", "1"}, {'a', "B", "2"}, {'d', "", ""}}, {"A=1"}, 0},
        {{{'a', "A", "1"}, {'d', "", ""}}, {}, -1},
    };
    for (const row& r : rows) {
        tp_main_dialog d;
        tp_main_init(d);
        (void)tp_click(d, TP_ID_SECURITY);
        for (const step& s : r.steps) {
            if (s.action == 'a') add_user(d, s.name, s.password);
            if (s.action == 'e') add_user(d, s.name, s.password, true);
            if (s.action == 'd') tp_on_delete(d);
            if (s.action == 's') d.selected = s.select;
        }
        EXPECT_EQ(names(d), r.list);
        EXPECT_EQ(d.selected, r.selected);
        EXPECT_EQ(tp_is_enabled(d, TP_ID_EDIT), !r.list.empty());
        EXPECT_EQ(tp_is_enabled(d, TP_ID_DELETE), !r.list.empty());
    }
}

class tp_user_dialog_test : public tp_fixture {};

TEST_F(tp_user_dialog_test, edit_shows_the_entry_and_an_empty_name_or_password_stays) {
    tp_main_dialog d;
    tp_main_init(d);
    tp_user_dialog u;
    EXPECT_FALSE(tp_open_user_dialog(d, false, u));  // Add is disabled without security
    (void)tp_click(d, TP_ID_SECURITY);
    add_user(d, "alice", "pw");
    ASSERT_TRUE(tp_open_user_dialog(d, true, u));
    EXPECT_EQ(u.text[TP_ID_USER_NAME], "alice");
    EXPECT_EQ(u.text[TP_ID_PASSWORD], "pw");
    ASSERT_TRUE(tp_open_user_dialog(d, false, u));
    EXPECT_EQ(tp_user_ok(d, u), TP_DIALOG_STAYS);
    for (char c : std::string("bob")) (void)tp_user_type(u, TP_ID_USER_NAME, c);
    EXPECT_EQ(tp_user_ok(d, u), TP_DIALOG_STAYS);
    for (char c : std::string(40, 'p')) (void)tp_user_type(u, TP_ID_PASSWORD, c);
    EXPECT_EQ(u.text[TP_ID_PASSWORD].size(), 32u);
    EXPECT_EQ(tp_user_ok(d, u), 1);
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"You must specify a username.", "You must specify a password."}));
    EXPECT_EQ(boxes()[0].caption, "Installation Error");
    EXPECT_EQ(boxes()[0].type, "00000030");  // OK button, exclamation icon
}

}  // namespace

namespace {

// A user's password is written as a value named by the user beside the TP's
// own settings: a user named like a setting would overwrite it with the
// password, so such a name stays in the dialog with an error.
TEST_F(tp_user_dialog_test, a_user_named_like_a_tp_setting_is_refused) {
    tp_main_dialog d;
    tp_main_init(d);
    (void)tp_click(d, TP_ID_SECURITY);
    for (const char* name : {"PathName", "timeout", "PARAMETERS", "LocalLU", "ConversationSecurity",
                             "AlreadyVerified", "SNAServiceType"}) {
        tp_user_dialog u;
        ASSERT_TRUE(tp_open_user_dialog(d, false, u));
        for (char c : std::string(name)) (void)tp_user_type(u, TP_ID_USER_NAME, c);
        for (char c : std::string("pw")) (void)tp_user_type(u, TP_ID_PASSWORD, c);
        EXPECT_EQ(tp_user_ok(d, u), TP_DIALOG_STAYS) << name;
    }
    EXPECT_TRUE(d.users.empty());
    EXPECT_EQ(box_texts(), std::vector<std::string>(7, "This username is the name of a TP setting.\\rPlease choose "
                                                       "another username."));
    add_user(d, "PathNames", "pw");   // a longer name is a user like any other
    EXPECT_EQ(names(d), std::vector<std::string>{"PathNames=pw"});
}

}  // namespace
