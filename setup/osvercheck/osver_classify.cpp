/*
 * Turns the version facts into a code and a name without calling the system. The platform picks
 * the family; for NT, a base code comes from the version, and the product type and suite mask then
 * add to it. The name may be null, so callers must check it.
 */
#include "setup/osvercheck/osver_classify.h"

#include <cstddef>

namespace {

constexpr const char* NAME_NT = "WINDOWS_NT";
constexpr const char* NAME_2K = "WIN2K";
constexpr const char* NAME_2K_ADV = "WIN2K_ADV";
constexpr const char* NAME_95 = "WIN95";
constexpr const char* NAME_98 = "WIN98";

// The suite mask is matched as a whole value, never bit by bit.
struct suite_row {
    WORD mask;
    int32_t addition;
    bool advanced;  // the name becomes WIN2K_ADV
};
// The masks are distinct, so at most one row applies: 0x12 equals none and adds nothing.
constexpr suite_row SUITE_ROWS[] = {
    {0x001, 4, false},  // small business
    {0x002, 1, true},   // enterprise
    {0x004, 3, false},  // back office
    {0x010, 2, false},  // terminal
    {0x020, 5, false},  // small business restricted
    {0x080, 2, false},  // data center
    {0x112, 1, true},   // single-user terminal services, terminal, enterprise
};

// Folds ASCII letters only, and both texts must end together: "WinNTX" does not match "WINNT".
bool same_text(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return i == a.size() && !b[i];
}

osver_result classify_nt(const osver_facts& f) {
    osver_result r;
    if (f.minor == 51 && f.major != 4 && f.major != 5) {
        r = {5, NAME_NT};
    } else if (f.major == 4) {
        r = {10, NAME_NT};
    } else if (f.major == 5) {
        r = {20, NAME_2K};
    } else {
        r = {0, nullptr};
    }
    // For example, a 5.0 server with suite 0x2 gives 20 + 2 + 1 = 23 and WIN2K_ADV.
    if (f.query == osver_query::extended) {
        if (f.product_type == VER_NT_WORKSTATION) {
            if (r.code == 10 || r.code == 20) r.code += 1;
        } else if (f.product_type == VER_NT_SERVER) {
            // Added to any base, even 0: a 6.0 server gives 2 and no name.
            r.code += 2;
        }
        for (const suite_row& row : SUITE_ROWS) {
            if (row.mask != f.suite_mask) continue;
            r.code += row.addition;
            if (row.advanced) r.name = NAME_2K_ADV;
        }
    } else if (f.registry_product_type) {
        // Any other text, such as "LanmanNT", leaves the base code unchanged.
        if (same_text(*f.registry_product_type, "WINNT")) r.code += 1;
        else if (same_text(*f.registry_product_type, "SERVERNT")) r.code += 2;
    }
    return r;
}

}  // namespace

osver_result osver_classify(const osver_facts& f) {
    // -1 marks a failed query, for which main writes no name; an unknown platform gives 0.
    if (f.query == osver_query::none) return {-1, nullptr};
    switch (f.platform) {
        case VER_PLATFORM_WIN32_NT: return classify_nt(f);
        case VER_PLATFORM_WIN32_WINDOWS:
            if (f.major < 4 || (f.major == 4 && f.minor == 0)) return {30, NAME_95};
            return {f.minor == 10 ? 31 : 32, NAME_98};
        case VER_PLATFORM_WIN32s: return {40, nullptr};
        default: return {0, nullptr};
    }
}
