// The reason for the last failure of a platform call (see zel_cause.h).
#include "zel_cause.h"

#include <cstring>

namespace zelco {
namespace {

thread_local std::string g_cause;

}  // namespace

int note_cause(int err, std::string_view path) {
    if (err == 0) return 0;
    g_cause = std::strerror(err);
    if (!path.empty()) {
        g_cause += ": ";
        g_cause += path;
    }
    return err;
}

void note_cause_text(std::string_view text) { g_cause = text; }

void clear_cause() { g_cause.clear(); }

std::string last_cause() { return g_cause; }

}  // namespace zelco
