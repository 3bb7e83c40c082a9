// Why a node is stopped: zelnode show's account of a set shutdown flag. The
// task that set it logged the failure with its cause and then the stop; the
// log may not have taken them (a full or read-only disk), so the node's
// folder is also tried as it is now.
#include <fcntl.h>
#include <sys/statvfs.h>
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

std::vector<std::string> log_tail(const std::string& node) {
    std::vector<std::string> lines;
    const int fd = zel::open_beneath(node, "log/node.log", zel::node_read(), nullptr);
    if (fd < 0) return lines;
    const off_t end = lseek(fd, 0, SEEK_END);
    const off_t from = end > kLogTail ? end - kLogTail : 0;
    std::string text(static_cast<size_t>(end - from), '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), from);
    close(fd);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    if (from > 0 && !lines.empty()) lines.erase(lines.begin());   // cut in the middle
    return lines;
}

// The "program[pid]" and message number of a log line; false for another line.
bool line_fields(const std::string& line, std::string* task, std::string* msg) {
    // date time task[pid] number text
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    const size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    const size_t d = c == std::string::npos ? c : line.find(' ', c + 1);
    if (d == std::string::npos) return false;
    *task = line.substr(b + 1, c - b - 1);
    *msg = line.substr(c + 1, d - c - 1);
    return true;
}

// Whether the node's folder takes a new durable file now; the system's
// reason when it does not.
std::string folder_trouble(const std::string& node) {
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

}  // namespace

void show_stop_cause(const std::string& node) {
    std::printf("stopped: the shutdown flag ends every transmission task (set by a task that met a fatal condition, "
                "or by zelnode shutdown set)\n");
    const std::vector<std::string> lines = log_tail(node);
    std::string task, msg, stop_task;
    for (size_t i = lines.size(); i-- > 0;) {
        if (!line_fields(lines[i], &task, &msg) || msg != std::to_string(TC_MSG_SHUTDOWN)) continue;
        stop_task = task;
        // The failure the stopping task logged last before it stopped.
        for (size_t j = i; j-- > 0;) {
            if (!line_fields(lines[j], &task, &msg) || task != stop_task) continue;
            if (lines[j].find("E: ") != std::string::npos) {
                std::printf("  cause, as logged: %s\n", lines[j].c_str());
                break;
            }
        }
        std::printf("  stop, as logged:  %s\n", lines[i].c_str());
        break;
    }
    if (stop_task.empty()) std::printf("  the node's log holds no task's stop (or could not take it)\n");
    const std::string trouble = folder_trouble(node);
    if (!trouble.empty())
        std::printf("  the node's folder takes no new file now: %s\n", trouble.c_str());
    else
        std::printf("  the node's folder takes new files now\n");
    std::printf("  once the cause is removed, resume the node with: %s\n", TC_RESUME_COMMANDS);
}

}  // namespace zelnode
