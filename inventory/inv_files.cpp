// The inventory converter's error file and trace file.
#include "inventory/inv_files.h"

#include "zel_durable.h"
#include "zel_node_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

int g_error_fd = -1;
int g_trace_fd = -1;   // tracing is on while it is open

// In the folder the program runs in: never through a link, a FIFO or a
// second name at the file's name. The refusal goes to standard error, as
// there is no error file to take it.
int create_appending(const char* path) {
    std::string why;
    const int fd = zel::open_named_file(path, zel::node_write(O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666), &why);
    if (fd < 0) std::fprintf(stderr, "zelinv: %s\n", why.c_str());
    return fd;
}

void put(int fd, const char* fmt, va_list args) {
    if (fd < 0) return;
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, fmt, again);
    va_end(again);
    if (n <= 0) return;
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.pop_back();
    // A trace or error line that cannot be written has nowhere else to go.
    (void)zel::append_line(fd, text);
}

}  // namespace

bool inv_open_error_file(const char* path) {
    g_error_fd = create_appending(path);
    return g_error_fd >= 0;
}

bool inv_open_trace_file(const char* path) {
    g_trace_fd = create_appending(path);
    return g_trace_fd >= 0;
}

void inv_close_files() {
    for (int* fd : {&g_error_fd, &g_trace_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void inv_error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    put(g_error_fd, fmt, args);
    va_end(args);
}

void inv_trace(const char* fmt, ...) {
    if (g_trace_fd < 0) return;
    va_list args;
    va_start(args, fmt);
    put(g_trace_fd, fmt, args);
    va_end(args);
}
