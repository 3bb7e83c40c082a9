// zeltpset: sets up an Invokable TP for the SNA server. The dialog is driven
// from the command line as a user would fill it in, and the command line is
// refused where the dialog would not take the input:
//
//   zeltpset --name TP --command-line "PROGRAM PARAMETERS" [--lu-alias ALIAS]
//            [--service] [--not-queued] [--security] [--already-verified]
//            [--timeout SECONDS] [--user NAME]... [--password-file FILE]
//            [--attempts N] [--cancel]
//
// The password of each --user is the next line of --password-file, or of
// standard input (asked for without echo on a terminal); never an argument.
// OK is pressed up to N times (default 1) while the dialog stays open; then
// the dialog is closed. Exit code: 1 after a successful installation, 0 when
// the dialog ended without one, 2 when the command line was refused.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "setup/zeltpset/tp_dialog.h"
#include "zel_lines.h"
#include "zel_usage.h"

namespace {

constexpr int EXIT_REFUSED = 2;

struct options {
    std::string name, command_line, lu_alias, timeout, password_file;
    bool service = false, not_queued = false, security = false, verified = false, finite = false, cancel = false;
    std::vector<std::string> users;
    int attempts = 1;
};

int refuse(const std::string& why) {
    std::fprintf(stderr, "zeltpset: %s\n", why.c_str());
    return EXIT_REFUSED;
}

constexpr const char* USAGE =
    "usage: zeltpset --name TP --command-line TEXT [--lu-alias ALIAS] [--service] [--not-queued] [--security]\n"
    "                [--already-verified] [--timeout SECONDS] [--user NAME]... [--password-file FILE]\n"
    "                [--attempts N] [--cancel]\n"
    "Sets up an invokable TP in the registry stand-in as its dialog would; each user's password is\n"
    "the next line of the password file or of standard input.\n";

int usage() {
    std::fputs(USAGE, stderr);
    return EXIT_REFUSED;
}

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string n;
        if (a == "--name") { if (!value(o.name)) return false; }
        else if (a == "--command-line") { if (!value(o.command_line)) return false; }
        else if (a == "--lu-alias") { if (!value(o.lu_alias)) return false; }
        else if (a == "--timeout") { if (!value(o.timeout)) return false; o.finite = true; }
        else if (a == "--password-file") { if (!value(o.password_file)) return false; }
        else if (a == "--user") { if (!value(n)) return false; o.users.push_back(n); }
        else if (a == "--attempts") {
            if (!value(n) || n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) return false;
            o.attempts = std::atoi(n.c_str());
        }
        else if (a == "--service") o.service = true;
        else if (a == "--not-queued") o.not_queued = true;
        else if (a == "--security") o.security = true;
        else if (a == "--already-verified") o.verified = true;
        else if (a == "--cancel") o.cancel = true;
        else return false;
    }
    return true;
}

// Types a whole text into a control; false when the control drops any of it.
bool type_text(tp_main_dialog& d, int id, const std::string& text) {
    for (char c : text)
        if (!tp_type(d, id, c)) return false;
    return true;
}

// The password field takes 32 characters; a longer line is refused as read.
constexpr std::size_t PASSWORD_MAX = 32;

// Reads one password line, without echo when it comes from a terminal.
bool read_password(zel::line_reader& in, bool from_terminal, const std::string& user, std::string& out) {
    termios saved{};
    const bool quiet = from_terminal && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (from_terminal) std::fprintf(stderr, "Password for %s: ", user.c_str());
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    }
    const bool ok = in.next(out);
    if (quiet) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    return ok;
}

int add_users(tp_main_dialog& d, const options& o, bool& closed) {
    const zel::line_limits limits{PASSWORD_MAX, o.users.size()};
    std::unique_ptr<zel::line_reader> in =
        o.password_file.empty() ? std::make_unique<zel::line_reader>(STDIN_FILENO, "standard input", limits)
                                : std::make_unique<zel::line_reader>(o.password_file, limits);
    if (in->open_errno() != 0) return refuse("cannot read the password file: " + in->error());
    const bool terminal = o.password_file.empty() && isatty(STDIN_FILENO);
    for (const std::string& user : o.users) {
        tp_user_dialog u;
        if (!tp_open_user_dialog(d, false, u)) return refuse("users can be added with --security only");
        if (!std::all_of(user.begin(), user.end(), [&](char c) { return tp_user_type(u, TP_ID_USER_NAME, c); }))
            return refuse("a user name holds at most 32 characters: " + user);
        std::string password;
        if (!read_password(*in, terminal, user, password)) {
            if (in->error().empty()) return refuse("no password for the user " + user);
            return refuse("no password for the user " + user + ": " + in->error() + " (a password holds at most " +
                          std::to_string(PASSWORD_MAX) + " characters)");
        }
        if (!std::all_of(password.begin(), password.end(), [&](char c) { return tp_user_type(u, TP_ID_PASSWORD, c); }))
            return refuse("a password holds at most 32 characters (user " + user + ")");
        if (tp_user_ok(d, u) == TP_DIALOG_STAYS) {
            closed = true;  // the box told the user what is missing
            return 0;
        }
    }
    return 0;
}

int fill_in(tp_main_dialog& d, const options& o, bool& closed) {
    if (!type_text(d, TP_ID_TP_NAME, o.name)) return refuse("a TP name holds at most 128 characters");
    if (!type_text(d, TP_ID_COMMAND_LINE, o.command_line)) return refuse("a command line holds at most 256 characters");
    if (!type_text(d, TP_ID_LU_ALIAS, o.lu_alias))
        return refuse("an LU alias holds at most 8 letters, digits, @, #, $ or %");
    if (o.service) (void)tp_click(d, TP_ID_SERVICE);  // The dialog never disables these boxes: only the queued box, the time-out and the user controls
    if (o.not_queued && !tp_click(d, TP_ID_QUEUED)) return refuse("a service TP is always queued");
    if (o.security) (void)tp_click(d, TP_ID_SECURITY);
    if (o.verified) (void)tp_click(d, TP_ID_VERIFIED);
    if (o.finite) {
        // Never disabled either; with it the time-out is enabled, and a backspace always passes.
        (void)tp_click(d, TP_ID_FINITE);
        while (!tp_text_of(d, TP_ID_TIMEOUT).empty()) (void)tp_type(d, TP_ID_TIMEOUT, '\b');
        if (!type_text(d, TP_ID_TIMEOUT, o.timeout)) return refuse("a time-out is at most 5 digits");
    }
    return add_users(d, o, closed);
}

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    options o;
    if (!parse(argc, argv, o)) return usage();
    tp_main_dialog d;
    tp_main_init(d);
    bool closed = false;
    if (int rc = fill_in(d, o, closed); rc != 0 || closed) return rc;
    if (o.cancel) return tp_on_cancel(d);
    for (int i = 0; i < o.attempts; ++i)
        if (int result = tp_on_ok(d); result != TP_DIALOG_STAYS) return result;
    return 0;  // closed by the user while still open
}
