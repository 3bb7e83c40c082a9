// Why a node is stopped: zelnode show's account of a set shutdown flag. The
// task that set it logged the failure with its cause and then the stop; the
// log may not have taken them (a full or read-only disk), so the node's
// folder is also tried as it is now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/zelnode.h"
#include "tc/common/moxtucm2_services.h"
#include "zel_durable.h"
#include "zel_node_file.h"

namespace zelnode {
namespace {

constexpr off_t kLogTail = 1 << 20;   // the stop is among the last lines

// Messages after which a task's exit routine or the task itself has set the
// shutdown flag: the task's stop (40494), its end on a signal (ZELCO033W)
// and its abnormal ends (40530 send, 40531 receive).
constexpr uint32_t kStopMessages[] = {TC_MSG_SHUTDOWN, 0x8C21, 40530, 40531};

bool is_stop_message(const std::string& msg) {
    for (const uint32_t m : kStopMessages)
        if (msg == std::to_string(m)) return true;
    return false;
}

}  // namespace

off_t node_log_end(const std::string& node) {
    struct stat st {};
    return stat((node + "/log/node.log").c_str(), &st) == 0 ? st.st_size : 0;
}

std::vector<std::string> node_log_lines(const std::string& node, off_t from) {
    std::vector<std::string> lines;
    const int fd = zel::open_beneath(node, "log/node.log", zel::node_read(), nullptr);
    if (fd < 0) return lines;
    const off_t end = lseek(fd, 0, SEEK_END);
    bool cut = false;
    if (from < 0 || from > end) from = 0;
    if (end - from > kLogTail) {
        from = end - kLogTail;
        cut = true;
    }
    std::string text(static_cast<size_t>(end - from), '\0');
    // What could be read: a log cut short under us is read to its end.
    text.resize(zel::pread_full(fd, text.data(), text.size(), from).got);
    close(fd);
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    if (cut && !lines.empty()) lines.erase(lines.begin());   // cut in the middle
    return lines;
}

namespace {

// Where a log line's message text starts (after "date time task[pid]
// number "); npos for another line.
size_t text_start(const std::string& line) {
    size_t at = 0;
    for (int field = 0; field < 4; ++field) {
        at = line.find(' ', at);
        if (at == std::string::npos) return at;
        ++at;
    }
    return at;
}

}  // namespace

bool log_line_fields(const std::string& line, std::string* task, std::string* msg) {
    const size_t text = text_start(line);
    if (text == std::string::npos) return false;
    const size_t b = line.find(' ', line.find(' ') + 1);
    const size_t c = line.find(' ', b + 1);
    *task = line.substr(b + 1, c - b - 1);
    *msg = line.substr(c + 1, text - c - 2);
    return true;
}

bool log_line_is_error(const std::string& line) {
    // The text starts with its identifier, whose last letter is the severity.
    const size_t text = text_start(line);
    const size_t colon = text == std::string::npos ? text : line.find(':', text);
    return colon != std::string::npos && colon > text && line[colon - 1] == 'E' &&
           line.find(' ', text) > colon;
}

std::string node_folder_trouble(const std::string& node) {
    const std::string probe = node + "/.probe." + std::to_string(getpid());
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // A few blocks, as the next secure-queue element or record needs.
        const std::vector<char> block(16384, 0);
        err = zel::write_all(fd, block.data(), block.size());
        if (err == 0) err = zel::sync_file(fd);
        close(fd);
        unlink(probe.c_str());
    }
    if (err == 0) return {};
    return std::string(std::strerror(err)) + ": " + node;
}

void show_stop_cause(const std::string& node, FILE* to) {
    std::fprintf(to, "stopped: the shutdown flag ends every transmission task (set by a task that met a fatal condition "
                     "or was ended by a signal, or by zelnode shutdown set)\n");
    const std::vector<std::string> lines = node_log_lines(node, node_log_end(node) - kLogTail);
    std::string task, msg, stop_task;
    for (size_t i = lines.size(); i-- > 0;) {
        if (!log_line_fields(lines[i], &task, &msg) || !is_stop_message(msg)) continue;
        stop_task = task;
        // The failure the stopping task logged last before it stopped.
        for (size_t j = i; j-- > 0;) {
            if (!log_line_fields(lines[j], &task, &msg) || task != stop_task) continue;
            if (log_line_is_error(lines[j])) {
                std::fprintf(to, "  cause, as logged: %s\n", lines[j].c_str());
                break;
            }
        }
        std::fprintf(to, "  stop, as logged:  %s\n", lines[i].c_str());
        break;
    }
    if (stop_task.empty()) std::fprintf(to, "  the node's log holds no task's stop (or could not take it)\n");
    const std::string trouble = node_folder_trouble(node);
    if (!trouble.empty())
        std::fprintf(to, "  the node's folder takes no new file now: %s\n", trouble.c_str());
    else
        std::fprintf(to, "  the node's folder takes new files now\n");
    std::fprintf(to, "  once the cause is removed, resume the node with: %s\n", TC_RESUME_COMMANDS);
}

}  // namespace zelnode
