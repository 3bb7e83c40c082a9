// zeltpset's OK: the registry values of a TP, its service, and the failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "setup/zeltpset/tests/tp_test_support.h"
#include "setup/zeltpset/tp_install.h"
#include "setup/zeltpset/tp_strings.h"
#include "win_svc.h"

namespace {

using namespace tptest;
using zeltest::dword;
using zeltest::reg_get;
using zeltest::sz;

// One value that must be in the registry after OK. Type and raw bytes are both compared, so a text
// stored with its closing zero differs from the same text stored without it.
struct expect_value {
    std::string key;  // below the TP's base key
    std::string name;
    DWORD type;
    std::vector<uint8_t> data;
};

// One dialog setup with the values it must write and those it must not. Values in neither list are
// not checked, so a case names only what it is about.
struct registry_case {
    const char* what;
    tp_settings tp;
    std::vector<expect_value> values;
    std::vector<std::pair<std::string, std::string>> absent;  // key below the base, value name
};

class tp_install : public tp_fixture {};

// The cases share one registry, so each needs a TP name of its own: a plain TP whose key already
// exists would bring up the overwrite question and change the number of boxes counted at the end.
TEST_F(tp_install, ok_to_registry_table) {
    // An infinite time-out is stored as all bits set; a finite one is typed in seconds and stored
    // in milliseconds, so "30" becomes 30000 and "0" stays 0.
    const std::vector<uint8_t> infinite = dword(0xFFFFFFFF);
    // The command line is cut at its first blank: "/opt/my tp/server x" gives the path "/opt/my"
    // and the parameters "tp/server x". A plain TP keeps the path in PathName, a service in its
    // ImagePath. Passwords are expected through bytes_of because they are stored without a closing
    // zero, unlike the settings built with sz.
    registry_case cases[] = {
        {"plain TP, queued, infinite, no security",
         {.name = "PLAIN", .command_line = "/opt/tp/server -a b"},
         {{"Parameters", "SNAServiceType", REG_DWORD, dword(5)},
          {"Parameters", "ConversationSecurity", REG_SZ, sz("no")},
          {"Parameters", "AlreadyVerified", REG_SZ, sz("no")},
          {"Parameters", "Timeout", REG_DWORD, infinite},
          {"Parameters", "Parameters", REG_SZ, sz("-a b")},
          {"Parameters", "PathName", REG_SZ, sz("/opt/tp/server")}},
         {{"Parameters", "LocalLU"}, {"Linkage", "OtherDependencies"}}},
        {"not queued, finite, LU alias, security with users, verified",
         {.name = "SECURE",
          .command_line = "/opt/tp/server",
          .lu_alias = "lu1",
          .not_queued = true,
          .security = true,
          .verified = true,
          .timeout = "30",
          .users = {{"bob", "pw1"}, {"alice", "secret"}}},
         {{"Parameters", "SNAServiceType", REG_DWORD, dword(6)},
          {"Parameters", "ConversationSecurity", REG_SZ, sz("yes")},
          {"Parameters", "AlreadyVerified", REG_SZ, sz("yes")},
          {"Parameters", "Timeout", REG_DWORD, dword(30000)},
          {"Parameters", "Parameters", REG_SZ, sz("")},
          {"Parameters", "PathName", REG_SZ, sz("/opt/tp/server")},
          {"Parameters", "LocalLU", REG_SZ, sz("LU1")},
          {"Parameters", "alice", REG_SZ, zeltest::bytes_of("secret")},
          {"Parameters", "bob", REG_SZ, zeltest::bytes_of("pw1")}},
         {}},
        {"users listed but security cleared",
         {.name = "NOSEC", .users = {{"bob", "pw1"}}},
         {{"Parameters", "ConversationSecurity", REG_SZ, sz("no")}},
         {{"Parameters", "bob"}}},
        {"service TP, finite 0, a path cut at its blank",
         {.name = "SVC", .command_line = "/opt/my tp/server x", .service = true, .timeout = "0"},
         {{"Linkage", "OtherDependencies", REG_MULTI_SZ, {'S', 'n', 'a', 'B', 'a', 's', 'e', 0, 0}},
          {"Parameters", "SNAServiceType", REG_DWORD, dword(5)},
          {"Parameters", "Timeout", REG_DWORD, dword(0)},
          {"Parameters", "Parameters", REG_SZ, sz("tp/server x")},
          {"", "ImagePath", REG_EXPAND_SZ, sz("/opt/my")}},
         {{"Parameters", "PathName"}, {"Parameters", "LocalLU"}}},
    };
    for (const registry_case& c : cases) {
        tp_main_dialog d;
        fill(d, c.tp);
        // 1 means installed; an attempt that fails returns TP_DIALOG_STAYS instead.
        EXPECT_EQ(tp_on_ok(d), 1) << c.what;
        // A service TP has its key directly below Services, a plain one below SnaBase's TPs key.
        // The names in the table are in capitals because the name field turns typed letters into
        // capitals.
        const std::string base = (c.tp.service ? SERVICE_BASE : TP_BASE) + c.tp.name;
        for (const expect_value& v : c.values) {
            // An empty key stands for the TP's base key itself, where a service has its ImagePath;
            // a backslash is added only when a subkey follows.
            const auto got = reg_get(v.key.empty() ? base : base + "\\" + v.key, v.name);
            EXPECT_EQ(got.rc, ERROR_SUCCESS) << c.what << ": " << v.name;
            EXPECT_EQ(got.type, v.type) << c.what << ": " << v.name;
            EXPECT_EQ(got.data, v.data) << c.what << ": " << v.name;
        }
        // Any result but success counts as absent, whether the value or its whole key is missing.
        for (const auto& [key, name] : c.absent)
            EXPECT_NE(reg_get(base + "\\" + key, name).rc, ERROR_SUCCESS) << c.what << ": " << name;
        // The two places exclude each other: a service TP must leave no key below TPs, and a plain
        // TP must have one.
        EXPECT_EQ(c.tp.service, zeltest::reg_key_exists(TP_BASE + c.tp.name) == false) << c.what;
    }
    // Exactly one box for each of the four cases, so an unexpected question or error fails here
    // even if the values came out right.
    EXPECT_EQ(box_texts(), std::vector<std::string>(4, "Installation is complete."));
    EXPECT_EQ(boxes()[0].caption, "Installation Notice");
    // The box type is compared as eight hex digits; 0x40 is an OK button with the information
    // icon.
    EXPECT_EQ(boxes()[0].type, "00000040");
}

// Each row breaks one rule, while the defaults of tp_settings keep the rest valid, so the text
// shown can only come from the field under test.
TEST_F(tp_install, refused_input_stays_and_writes_nothing) {
    struct row {
        tp_settings tp;
        const char* text;
    };
    // A slash or a backslash in the name is answered with the same text as an empty name. In the
    // last row the time-out is present but empty, which selects Finite and leaves the field blank;
    // leaving it unset would mean Infinite and pass.
    const row rows[] = {
        {{.name = ""}, "You must fill in the TP Name field."},
        {{.name = "A\\B", .service = true}, "You must fill in the TP Name field."},
        {{.name = "A/B"}, "You must fill in the TP Name field."},
        {{.name = "T", .timeout = ""}, "You have left the Timeout field blank.\\rIf you specify a finite timeout, you must fill in this field with a number."},
    };
    for (const row& r : rows) {
        tp_main_dialog d;
        fill(d, r.tp);
        EXPECT_EQ(tp_on_ok(d), TP_DIALOG_STAYS) << r.tp.name;
        // Stops the test here if no box was shown, since back() on an empty vector is undefined.
        ASSERT_FALSE(boxes().empty());
        EXPECT_EQ(boxes().back().text, r.text);
    }
    EXPECT_FALSE(std::filesystem::exists(reg.store()));  // nothing was written
}

// Calls tp_create_service directly, without a dialog. Its result runs the other way from
// tp_on_ok's: 0 is success and 1 is a failure that has been shown in a box.
TEST_F(tp_install, service_error_table) {
    // Plants a service key so that the TAKEN row meets a name already in use.
    ASSERT_EQ(zeltest::reg_put(SERVICE_BASE + "TAKEN", "Type", REG_DWORD, dword(0x10)), ERROR_SUCCESS);
    struct row {
        const char* name;
        const char* path;
        const char* env;  // ZEL_SCM_FAIL_CREATE
        const char* text;
    };
    // The row order matters little, as no row may create anything: NEW is used again and must
    // still be free at the end. The last row uses an error code that could be mistaken for a
    // message number; it must appear as a code in the general text.
    const row rows[] = {
        {"NEW", "", nullptr, "You must fill in the \"Command line\" field."},
        {"A/B", "/bin/true", nullptr, "You must fill in the TP Name field."},
        {"TAKEN", "/bin/true", nullptr,
         "This TP has already been installed.\\rEither delete it from the registry or choose a new name."},
        {"NEW", "/bin/true", "5", "An unknown error has occured.\\rError code: 5"},
        {"NEW", "/bin/true", "32", "An unknown error has occured.\\rError code: 32"},  // not text 32
    };
    for (const row& r : rows) {
        // The variable makes creation fail with the given error code. It is removed right after
        // the call, or the following rows and the final success would fail with it too.
        if (r.env) setenv("ZEL_SCM_FAIL_CREATE", r.env, 1);
        EXPECT_EQ(tp_create_service(nullptr, r.name, r.path), 1) << r.text;
        unsetenv("ZEL_SCM_FAIL_CREATE");
        EXPECT_EQ(boxes().back().text, r.text);
    }
    // The database locked by another holder, and a store that cannot be written.
    SC_HANDLE other = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The test itself holds the lock, so the call below must give up with the lock text. It has to
    // be released before the later calls, which need the lock themselves.
    SC_LOCK held = LockServiceDatabase(other);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(tp_create_service(nullptr, "NEW", "/bin/true"), 1);
    EXPECT_EQ(boxes().back().text, "Unable to acquire lock on registry.");
    EXPECT_TRUE(UnlockServiceDatabase(held));
    EXPECT_TRUE(CloseServiceHandle(other));
    // With the store read-only the failure comes earlier, at opening the Service Control Manager,
    // and has a text of its own.
    reg.set_read_only(true);
    EXPECT_EQ(tp_create_service(nullptr, "NEW", "/bin/true"), 1);
    EXPECT_EQ(boxes().back().text, "Unable to open Service Control Manager.");
    // The store must be writable again for the last call, which is expected to succeed.
    reg.set_read_only(false);
    // Proves that the failed calls left no half-made service behind before the same name is
    // created for real.
    EXPECT_FALSE(zeltest::reg_key_exists(SERVICE_BASE + "NEW"));
    EXPECT_EQ(tp_create_service(nullptr, "NEW", "/bin/true"), 0);  // the lock was given back each time
}

// A failed registry write leaves the service this run created; the next OK
// goes on with it instead of failing on it.
TEST_F(tp_install, a_second_ok_after_a_failed_write_keeps_the_service_this_run_created) {
    tp_main_dialog d;
    fill(d, {.name = "SVC", .service = true});
    // Only the write of the value named Timeout fails. SNAServiceType is written before it, so the
    // first attempt leaves a partly filled key.
    setenv("ZEL_REGISTRY_FAIL_SET", "Timeout", 1);
    EXPECT_EQ(tp_on_ok(d), TP_DIALOG_STAYS);
    unsetenv("ZEL_REGISTRY_FAIL_SET");
    // Values written before the failure stay.
    EXPECT_EQ(reg_get(SERVICE_BASE + "SVC\\Parameters", "SNAServiceType").data, dword(5));
    EXPECT_EQ(reg_get(SERVICE_BASE + "SVC\\Parameters", "Timeout").rc, ERROR_FILE_NOT_FOUND);
    // The same dialog is pressed again, so the service created by the first press is accepted and
    // the missing values are filled in. Only the failure and the final notice may appear, with no
    // "already installed" in between.
    EXPECT_EQ(tp_on_ok(d), 1);
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"Unable to set a key's value in the registry.",
                                                     "Installation is complete."}));
    EXPECT_EQ(reg_get(SERVICE_BASE + "SVC\\Parameters", "Timeout").data, dword(0xFFFFFFFF));

    // Another run finds the service there.
    tp_main_dialog again;
    // A freshly initialised dialog plays the part of another run, although the process is the
    // same. The typed "svc" becomes "SVC" and so meets the service just created.
    fill(again, {.name = "svc", .service = true});
    EXPECT_EQ(tp_on_ok(again), TP_DIALOG_STAYS);
    EXPECT_EQ(boxes().back().text,
              "This TP has already been installed.\\rEither delete it from the registry or choose a new name.");
}

// Shows that OK reads the controls anew each time: security is off at the first press and on at
// the second, and the stored value must follow from "no" to "yes".
TEST_F(tp_install, each_attempt_writes_the_dialogs_state_at_that_attempt) {
    tp_main_dialog d;
    fill(d, {.name = "T"});
    // AlreadyVerified is written after ConversationSecurity, so the failed attempt still leaves a
    // "no" that the second one has to replace.
    setenv("ZEL_REGISTRY_FAIL_SET", "AlreadyVerified", 1);
    EXPECT_EQ(tp_on_ok(d), TP_DIALOG_STAYS);
    unsetenv("ZEL_REGISTRY_FAIL_SET");
    EXPECT_EQ(reg_get(TP_BASE + "T\\Parameters", "ConversationSecurity").data, sz("no"));
    // A click's effect is what the test looks at.
    (void)tp_click(d, TP_ID_SECURITY);
    EXPECT_EQ(tp_on_ok(d), 1);
    EXPECT_EQ(reg_get(TP_BASE + "T\\Parameters", "ConversationSecurity").data, sz("yes"));
}

TEST_F(tp_install, a_key_that_cannot_be_opened_stops_the_attempt) {
    // Something is written first so that the store exists before it is made read-only.
    ASSERT_EQ(zeltest::reg_put("SYSTEM", "V", REG_SZ, sz("v")), ERROR_SUCCESS);
    reg.set_read_only(true);
    tp_main_dialog d;
    fill(d, {.name = "T"});
    EXPECT_EQ(tp_on_ok(d), TP_DIALOG_STAYS);
    // A single box: the attempt ends at the first key it cannot open instead of reporting a
    // failure for each value.
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Unable to open a key in the registry."});
}

// Number 99 has no text. An error then falls back to the general text with the number in it, a
// notice to a fixed sentence, and a known number still shows its own text.
TEST_F(tp_install, a_text_number_without_a_text_shows_its_fallback) {
    tp_show_error(nullptr, 99);
    tp_show_notice(nullptr, 99);
    tp_show_notice(nullptr, TP_TEXT_COMPLETE);
    const auto b = boxes();
    // Must stop the test on a wrong count, because the entries are then read by index.
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].caption, "Installation Error");
    EXPECT_EQ(b[0].text, "An unknown error has occured.\\rError code: 99");
    EXPECT_EQ(b[1].caption, "Installation Notice");
    EXPECT_EQ(b[1].text, "This text for this message is missing.");
    EXPECT_EQ(b[2].text, "Installation is complete.");
}

}  // namespace
