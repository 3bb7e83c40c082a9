// Text comparison on Linux: see include/win_text.h.
#include "platform/win32/names.h"
#include "win_text.h"

// Compares two texts as unsigned bytes without regard to ASCII case; null sorts before any text
// and equals null.
int lstrcmpiA(const char* a, const char* b) {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    for (;; ++a, ++b) {
        const char x = win32::lower_ascii(*a);
        const char y = win32::lower_ascii(*b);
        if (x != y || x == '\0') return static_cast<unsigned char>(x) - static_cast<unsigned char>(y);
    }
}
