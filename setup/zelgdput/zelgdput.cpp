// zelgdput: runs the requests of a request file, one line after the other,
// through the shell. Registrations of targets ("addtg") and catalogue entries
// ("cat") run only when ostm lists no such target or object yet; the local
// target is never registered; an "-n" option whose value is the local
// target's reference value is dropped from a registration.
//
// ostm itself is run from an argument vector with its listing written to a
// file of the current folder, never through a shell, so that names read from
// the request file or from ostm's listings cannot change the command. The
// request lines are command lines by design and run through /bin/sh -c.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zel_lines.h"
#include "zel_usage.h"

extern char** environ;

namespace {

constexpr const char* kRequestsListing = "zelgdput.ltc";
constexpr const char* kLocalListing = "zelgdput.lsb";
constexpr const char* kTargetListing = "zelgdput.ltg";
constexpr int kUsageError = -1;
constexpr const char* kUsage =
    "usage: zelgdput FILE\n"
    "Runs the request lines of FILE one after the other through /bin/sh; a target (addtg) or\n"
    "catalogue entry (cat) that ostm (found in PATH) lists already is not registered again.\n";
constexpr int kOpenError = -3;
constexpr int kEmptyFile = -4;
constexpr int kNotStarted = 127;       // as the shell reports a command it cannot start
constexpr std::size_t kLocalNameLine = 2;
constexpr std::size_t kReferenceLine = 14;
constexpr std::size_t kMostLinesOfAbsent = 2;
constexpr std::string_view kWordSeparators = " \t\r\n";

// The result of an existence check.
enum class gd_presence { absent, present, failed };

struct gd_local_names {
    std::string name;
    std::string quoted_name;
    std::string reference;
};

// A request is a command line, and a listing line a name or a value: far
// below these. A request file is read whole, within its limits, before any
// request runs; ostm's listings line by line, as far as they are needed.
constexpr zel::line_limits kRequestLimits{8192, 100000};
constexpr zel::line_limits kListingLimits{8192, 100000};

// Tells why a file cannot be read as lines, naming it and the line.
void print_read_error(const std::string& why) { std::printf("  \n   Error reading the file %s\n  \n", why.c_str()); }

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kNotStarted;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kNotStarted;
    }
    return exit_code(status);
}

// Whether PATH names an executable ostm: a spawn that finds none reports
// only the shell's 127, which does not say which program was missing.
bool ostm_in_path() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        if (access((dir + "/ostm").c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// Runs ostm with `args`, its standard output written to `listing`.
int run_ostm(const std::vector<std::string>& args, const char* listing) {
    if (!ostm_in_path()) {
        std::printf(" \n   The program ostm cannot be run: it is in no folder of PATH.\n");
        return kNotStarted;
    }
    std::vector<char*> argv{const_cast<char*>("ostm")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, listing, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::fflush(stdout);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "ostm", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) return wait_for(pid);
    std::printf(" \n   The program ostm cannot be run: %s.\n", std::strerror(rc));
    return kNotStarted;
}

int run_request(const std::string& line) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
    std::fflush(stdout);
    pid_t pid = 0;
    return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0 ? wait_for(pid) : kNotStarted;
}

// A word of a request as ostm receives it from a Windows command line: the
// double quotes group and are not part of the argument.
std::string as_argument(const std::string& word) {
    std::string out;
    for (char c : word)
        if (c != '"') out += c;
    return out;
}

void print_open_error(const std::string& file) { std::printf("  \n   Error opening the file %s\n  \n", file.c_str()); }

void print_empty_file(const std::string& file) { std::printf("  \n    Empty file %s.\n  \n", file.c_str()); }

void gd_remove_listings() {
    for (const char* f : {kTargetListing, kLocalListing, kRequestsListing}) unlink(f);
}

std::string gd_value_after_colon(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    line.remove_prefix(colon + 1);
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    line.remove_prefix(first);
    const std::size_t last = line.find_last_not_of(kWordSeparators);
    return std::string(last == std::string_view::npos ? std::string_view{} : line.substr(0, last + 1));
}

// The value of line `number` of a listing; an error code after its message.
int listing_value(const char* listing, std::size_t number, std::string& value) {
    zel::line_reader in(listing, kListingLimits);
    if (in.open_errno() != 0) {
        print_open_error(listing);
        gd_remove_listings();
        return kOpenError;
    }
    std::string line;
    for (std::size_t n = 0; n < number; ++n) {
        if (!in.next(line)) {
            if (!in.error().empty()) {
                print_read_error(in.error());
                gd_remove_listings();
                return kOpenError;
            }
            print_empty_file(listing);
            gd_remove_listings();
            return kEmptyFile;
        }
    }
    value = gd_value_after_colon(line);
    return 0;
}

int gd_read_local_names(gd_local_names& names) {
    int rc = run_ostm({"lsbs"}, kLocalListing);
    if (rc != 0) {
        std::printf(" \n   Error catalog read. Rc=%d\n \n", rc);
        gd_remove_listings();
        return rc;
    }
    if ((rc = listing_value(kLocalListing, kLocalNameLine, names.name)) != 0) return rc;
    names.quoted_name = "\"" + names.name + "\"";
    std::vector<std::string> args{"lstg"};
    if (!names.name.empty()) args.push_back(names.name);
    args.push_back("-l");
    if ((rc = run_ostm(args, kTargetListing)) != 0) {
        gd_remove_listings();
        return rc;
    }
    return listing_value(kTargetListing, kReferenceLine, names.reference);
}

gd_presence gd_object_absent(const std::string& command, const std::string& object) {
    std::vector<std::string> args{command == "addtg" ? "lstg" : "ls"};
    if (!object.empty()) args.push_back(as_argument(object));
    if (run_ostm(args, kRequestsListing) != 0) {
        gd_remove_listings();
        return gd_presence::failed;
    }
    zel::line_reader in(kRequestsListing, kListingLimits);
    if (in.open_errno() != 0) {
        print_open_error(kRequestsListing);
        gd_remove_listings();
        return gd_presence::failed;
    }
    // Only whether there are more than two lines matters.
    std::size_t lines = 0;
    for (std::string line; lines <= kMostLinesOfAbsent && in.next(line);) ++lines;
    if (!in.error().empty()) {
        print_read_error(in.error());
        gd_remove_listings();
        return gd_presence::failed;
    }
    return lines <= kMostLinesOfAbsent ? gd_presence::absent : gd_presence::present;
}

// The first three words of a line; a missing word is empty.
std::array<std::string, 3> first_words(std::string_view line) {
    std::array<std::string, 3> words;
    for (auto& w : words) {
        const std::size_t start = line.find_first_not_of(kWordSeparators);
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = line.find_first_of(kWordSeparators);
        w = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

// Drops the first word "-n" and its value when the value is the reference
// value, with the one blank or tab behind the value; every other byte stays.
std::string without_reference_option(const std::string& line, const std::string& reference) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = line.find_first_not_of(kWordSeparators, pos);
        if (start == std::string::npos) return line;
        std::size_t end = line.find_first_of(kWordSeparators, start);
        if (end == std::string::npos) end = line.size();
        if (line.compare(start, end - start, "-n") == 0) {
            const std::size_t value = line.find_first_not_of(kWordSeparators, end);
            if (value == std::string::npos) return line;
            std::size_t value_end = line.find_first_of(kWordSeparators, value);
            if (value_end == std::string::npos) value_end = line.size();
            if (line.compare(value, value_end - value, reference) != 0) return line;
            if (value_end < line.size() && (line[value_end] == ' ' || line[value_end] == '\t')) ++value_end;
            return line.substr(0, start) + line.substr(value_end);
        }
        pos = end;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, kUsage)) return 0;
    gd_remove_listings();
    if (argc != 2) {
        std::printf(" \n   %s\n   Syntax for zelgdput is: zelgdput file_name.\n \n",
                    argc < 2 ? "Not enough parameters supplied." : "Too many parameters supplied.");
        return kUsageError;
    }
    const std::string request_file = argv[1];
    std::vector<std::string> requests;
    {
        zel::line_reader in(request_file, kRequestLimits);
        if (in.open_errno() != 0) {
            print_open_error(request_file);
            gd_remove_listings();
            return kOpenError;
        }
        for (std::string line; in.next(line);) requests.push_back(std::move(line));
        if (!in.error().empty()) {
            print_read_error(in.error());
            gd_remove_listings();
            return kOpenError;
        }
    }
    gd_local_names names;
    if (const int rc = gd_read_local_names(names); rc != 0) return rc;
    if (requests.empty()) {
        print_empty_file(request_file);
        gd_remove_listings();
        return kEmptyFile;
    }
    for (std::string& line : requests) {
        const auto words = first_words(line);
        bool run = true;
        gd_presence presence = gd_presence::absent;
        if (words[1] == "addtg") {
            line = without_reference_option(line, names.reference);
            if (words[2] == names.quoted_name) run = false;
        }
        if (words[1] == "addtg" || words[1] == "cat") presence = gd_object_absent(words[1], words[2]);
        if (run && presence == gd_presence::absent) {
            if (const int rc = run_request(line); rc != 0) {
                gd_remove_listings();
                return rc;
            }
        }
    }
    gd_remove_listings();
    return 0;
}
