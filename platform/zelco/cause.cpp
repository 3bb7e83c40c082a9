// The reason for the last failure of a platform call (see zel_cause.h).
#include "zel_cause.h"

#include <cerrno>
#include <cstring>

namespace zelco {
namespace {

// Each thread keeps its own last cause and busy flag, so they must be read on the thread that
// failed, before a later note replaces them.
thread_local std::string g_cause;
thread_local bool g_busy = false;

}  // namespace

int note_cause(int err, std::string_view path) {
    // Success leaves an earlier cause standing.
    if (err == 0) return 0;
    g_busy = false;
    g_cause = std::strerror(err);
    if (!path.empty()) {
        g_cause += ": ";
        g_cause += path;
    }
    return err;
}

void note_cause_text(std::string_view text) {
    g_cause = text;
    g_busy = false;
}

void clear_cause() {
    g_cause.clear();
    g_busy = false;
}

int note_records_cause(int err, std::string_view cause) {
    if (err == 0) return 0;
    // Only a timeout sets the busy flag, and its text is stored bare; for other errors note_cause
    // puts the text after strerror's words.
    if (err == ETIMEDOUT) {
        g_cause = cause;
        g_busy = true;
        return err;
    }
    return note_cause(err, cause);
}

bool records_were_busy() { return g_busy; }

std::string last_cause() { return g_cause; }

}  // namespace zelco
