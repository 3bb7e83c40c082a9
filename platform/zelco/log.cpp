// The node's message log.
//
// One line per message, appended to <node>/log/node.log with a single write
// so that lines of concurrent processes never mix:
//   2026-12-16 13:04:05.123 zeltcps[4242] 40520 ZELTC072I: <text> | <inserts>
// The text comes from the catalogue with the inserts put in; inserts that the
// text does not name follow it after " | ". Without a node folder the line
// goes to standard error.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/zelco/catalogue.h"
#include "platform/zelco/task_state.h"
#include "zel_cause.h"
#include "zel_node.h"
#include "zel_node_file.h"

namespace zelco {
namespace {

constexpr std::size_t kMaxInserts = 16;

int count_named_inserts(std::string_view text) {
    int highest = 0;
    for (std::size_t i = 0; i + 3 < text.size(); ++i)
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '$')
            highest = std::max(highest, text[i + 1] - '0');
    return highest;
}

// The message's text with its inserts, without the time stamp.
std::string message_text(uint32_t msg, const std::string* inserts, std::size_t count) {
    const char* text = catalogue_text(msg);
    std::string body;
    std::size_t named = 0;
    if (text) {
        body = co_expand_text(text, std::span<const std::string>(inserts, count));
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        named = static_cast<std::size_t>(count_named_inserts(text));
    } else {
        body = "ZEL" + std::to_string(msg) + "E: message text not found.";
    }
    for (std::size_t i = named; i < count; ++i) {
        body += i == named ? " | " : "|";
        body += inserts[i];
    }
    return body;
}

// The node's log, kept open between lines: opening it beneath the node
// folder for every line cost more than the line. A line goes to the kept
// file only while log/node.log of the current node still names that very
// file and nothing else does; a log that was moved, removed, replaced or
// given a second name is opened afresh, with every check of an open. A
// forked child opens its own.
struct kept_log {
    std::mutex mutex;
    std::string path;   // the node's log/node.log the file was opened as
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

kept_log& the_log() {
    static kept_log* log = [] {
        auto* l = new kept_log;   // outlives every thread
        pthread_atfork(nullptr, nullptr, [] {
            if (the_log().fd >= 0) close(the_log().fd);
            the_log().fd = -1;
        });
        return l;
    }();
    return *log;
}

// The kept descriptor when it still is the node's log, else -1 (closed).
int still_the_log(kept_log& log, const std::string& path) {
    if (log.fd < 0) return -1;
    struct stat st {};
    if (log.path == path && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == log.dev &&
        st.st_ino == log.ino && st.st_nlink == 1)
        return log.fd;
    close(log.fd);
    log.fd = -1;
    return -1;
}

// A line that the log cannot take (a full or read-only disk) goes to
// standard error, so that the message naming that very cause is not lost.
void append_line(const std::string& line) {
    const std::string dir = node_dir();
    if (dir.empty()) {
        (void)zel::write_all(2, line);
        return;
    }
    std::string why;
    int err = 0;
    {
        kept_log& log = the_log();
        std::lock_guard<std::mutex> guard(log.mutex);
        const std::string path = dir + "/log/node.log";
        int fd = still_the_log(log, path);
        if (fd < 0) {
            // Not noted as a call's cause: the message may be about that very cause.
            fd = zel::open_beneath(dir, "log/node.log", zel::node_write(O_WRONLY | O_APPEND | O_CREAT), &why);
            struct stat st {};
            if (fd >= 0 && fstat(fd, &st) == 0) {
                log.fd = fd;
                log.path = path;
                log.dev = st.st_dev;
                log.ino = st.st_ino;
            } else if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
        err = fd < 0 ? errno : zel::append_line(fd, line);
        if (err != 0 && log.fd >= 0) {
            // Opened afresh for the next line, which may find the cause gone.
            close(log.fd);
            log.fd = -1;
        }
    }
    if (err == 0) return;
    // A line that standard error cannot take either has nowhere else to go.
    (void)zel::write_all(2, line);
    if (!why.empty()) (void)zel::write_all(2, "(the node log refused it: " + why + ")\n");
}

// Messages of severity E: their identifier ends in "E" before the colon.
bool is_error_message(uint32_t msg) {
    const char* text = catalogue_text(msg);
    if (!text) return false;
    const char* colon = std::strchr(text, ':');
    return colon && colon > text && colon[-1] == 'E';
}

std::string hex_correlator(const co_correl_block& c) {
    std::size_t n = sizeof c.correlator;
    while (n > 0 && c.correlator[n - 1] == 0) --n;
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n && i < 24; ++i) {
        s += digits[c.correlator[i] >> 4];
        s += digits[c.correlator[i] & 15];
    }
    return s;
}

void write_message(void* ws, uint32_t msg, const std::string& body) {
    std::string line = local_time_stamp(true);
    const std::string program = program_name(ws);
    line.reserve(line.size() + program.size() + body.size() + 32);
    line += ' ';
    line += program;
    line += '[';
    line += std::to_string(zel::own_pid());
    line += "] ";
    line += std::to_string(msg);
    line += ' ';
    line += body;
    line += '\n';
    append_line(line);
}

}  // namespace

std::string local_time_stamp(bool millis) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The date and time of a second are made once in each thread: a step
    // logs several lines within the same second. Made again when the zone
    // was set anew (tzset) as well.
    thread_local time_t second = -1;
    thread_local long zone = 0;
    thread_local const char* zone_names[2] = {nullptr, nullptr};
    thread_local char date_time[32];
    thread_local std::size_t length = 0;
    if (tv.tv_sec != second || ::timezone != zone || tzname[0] != zone_names[0] || tzname[1] != zone_names[1]) {
        tm local{};
        localtime_r(&tv.tv_sec, &local);
        length = strftime(date_time, sizeof date_time, "%Y-%m-%d %H:%M:%S", &local);
        second = tv.tv_sec;
        zone = ::timezone;
        zone_names[0] = tzname[0];
        zone_names[1] = tzname[1];
    }
    std::string out(date_time, length);
    if (millis) {
        const long ms = static_cast<long>(tv.tv_usec / 1000);
        const char digits[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                               static_cast<char>('0' + ms % 10)};
        out.append(digits, sizeof digits);
    }
    return out;
}

}  // namespace zelco

void co_init_log(uint32_t msg, const char* text, const char* insert) {
    std::string ins = insert ? insert : "";
    std::string body = co_expand_text(text ? text : "", std::span<const std::string>(&ins, 1));
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    zelco::write_message(nullptr, msg, body);
}

void co_log2_v(void* ws, uint32_t msg, uint16_t flags, const co_correl_block* correl, const char* fmt,
               std::span<const co_arg> args) {
    std::string inserts[zelco::kMaxInserts + 1];
    std::size_t count = 0;
    // A format that does not fit its arguments still logs what it could.
    (void)co_format_inserts(inserts, zelco::kMaxInserts, &count, fmt ? fmt : "", args);
    // An error message carries the system's reason for the failure it
    // reports, when the failing call noted one (the stop that follows a
    // failure carries it too).
    if (zelco::is_error_message(msg))
        if (std::string cause = zelco::last_cause(); !cause.empty()) inserts[count++] = std::move(cause);
    std::string body = zelco::message_text(msg, inserts, count);
    if ((flags & CO_LOG_CORREL) && correl && correl->valid) body += " [correlator " + zelco::hex_correlator(*correl) + "]";
    zelco::write_message(ws, msg, body);
}

uint16_t co_log2_notest_v(void*, uint32_t msg, std::span<char> buffer, const char* fmt,
                          std::span<const co_arg> args) {
    if (buffer.empty()) return 1;
    std::string inserts[zelco::kMaxInserts];
    std::size_t count = 0;
    // A format that does not fit its arguments still gives what it could.
    (void)co_format_inserts(inserts, zelco::kMaxInserts, &count, fmt ? fmt : "", args);
    std::string text = zelco::local_time_stamp(false) + zelco::message_text(msg, inserts, count);
    std::size_t n = std::min(text.size(), buffer.size() - 1);
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
    return 0;
}

void co_log_async(void* ws, uint32_t msg) { co_log2_v(ws, msg, 0, nullptr, "", {}); }

uint16_t co_reg_correl(void* ws, const void* correlator, const void* extension, const void* data,
                       uint16_t data_length, int) {
    if (!ws) return 1;
    co_correl_block& c = co_header(ws)->correl;
    c = co_correl_block{};
    if (correlator) std::memcpy(c.correlator, correlator, sizeof c.correlator);
    if (extension) std::memcpy(c.extension, extension, sizeof c.extension);
    c.data_length = std::min<uint16_t>(data_length, sizeof c.data);
    if (data) std::memcpy(c.data, data, c.data_length);
    c.valid = 1;
    return 0;
}

uint16_t co_init_glob(void*, void* block) {
    if (!block) return 1;
    std::memset(block, 0, CO_GLOB_SIZE);
    return 0;
}
