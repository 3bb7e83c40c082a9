// The insert-format formatter shared by logs and traces.
//
// Conversions follow the Windows callers' printf: no length modifier and "l"
// are 32 bits, "h" 16 bits, "hh" 8 bits, "ll" and "I64" 64 bits. Each value is
// cut to its conversion's width the way the C library would, so a %hu of
// 65536 prints 0 here as it did there.
#include <cstdio>
#include <string>

#include "zelco_format.h"

namespace {

// Turns a printf-like format and a list of typed arguments into text, and puts finished inserts
// into message texts. A format is walked character by character: each '%' is parsed into a
// conversion, which is then applied to the argument at a shared index that moves on as conversions
// use arguments up. Failures do not stop the walk; they leave a visible mark in the output and
// turn the result false. Expanding a text is a separate, later step that works on inserts already
// made and knows nothing of conversions.
struct conversion {
    std::string flags;
    // -1 means not given, which differs from 0: "%.0s" prints nothing, "%s" the whole text.
    int width = -1;
    int precision = -1;
    int bits = 32;
    char type = 0;
};

// Parses the conversion that starts after a '%' at fmt[i]; i ends after it.
bool parse_conversion(std::string_view fmt, std::size_t& i, conversion& c) {
    // Leaves value alone when no digit follows, so a missing width stays -1 and a bare "." stays
    // precision 0. The bound stops the loop after at most five significant digits, before an int
    // could overflow.
    auto digits = [&](int& value) {
        if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return;
        value = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && value < 10000)
            value = value * 10 + (fmt[i++] - '0');
    };
    // Flags go first, so the 0 of "%08x" is a flag and the width is 8.
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos)
        c.flags += fmt[i++];
    digits(c.width);
    if (i < fmt.size() && fmt[i] == '.') {
        ++i;
        c.precision = 0;
        digits(c.precision);
    }
    // The two-letter "hh" and "ll" must be tried before "h" and "l", or their second letter would
    // be taken as the type.
    if (fmt.substr(i, 2) == "hh") {
        c.bits = 8;
        i += 2;
    } else if (fmt.substr(i, 2) == "ll") {
        c.bits = 64;
        i += 2;
    } else if (fmt.substr(i, 3) == "I64") {
        c.bits = 64;
        i += 3;
    } else if (i < fmt.size() && fmt[i] == 'h') {
        c.bits = 16;
        ++i;
    } else if (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'L')) {
        c.bits = 32;
        ++i;
    }
    if (i >= fmt.size()) return false;
    c.type = fmt[i++];
    // On an unknown type, i is already past it, so the caller can echo what was consumed.
    return std::string_view("diuxXocsp").find(c.type) != std::string_view::npos;
}

// Rebuilds a conversion for snprintf with the length the value is really passed in: "%-6.3hd"
// becomes "%-6.3lld", since the cut to 16 bits was done beforehand.
std::string spec_text(const conversion& c, const char* length, char type) {
    std::string s = "%" + c.flags;
    if (c.width >= 0) s += std::to_string(c.width);
    if (c.precision >= 0) s += "." + std::to_string(c.precision);
    s += length;
    s += type;
    return s;
}

// Pads with spaces to the width, on the right with the '-' flag; longer text is never cut.
void pad(std::string& out, std::string_view text, const conversion& c) {
    std::size_t n = text.size();
    std::size_t w = c.width > 0 ? static_cast<std::size_t>(c.width) : 0;
    bool left = c.flags.find('-') != std::string::npos;
    if (!left && w > n) out.append(w - n, ' ');
    out.append(text);
    if (left && w > n) out.append(w - n, ' ');
}

// Formats one conversion; false when the argument does not fit it.
bool format_one(std::string& out, const conversion& c, const co_arg& a) {
    using kind = co_arg::kind;
    char buf[128];
    if (c.type == 's') {
        if (a.type() != kind::text) return false;
        std::string_view t = a.as_text();
        // Precision is the most bytes taken: "%.3s" of "abcdef" gives "abc".
        if (c.precision >= 0 && t.size() > static_cast<std::size_t>(c.precision))
            t = t.substr(0, static_cast<std::size_t>(c.precision));
        pad(out, t, c);
        return true;
    }
    if (c.type == 'p') {
        if (a.type() != kind::pointer && a.type() != kind::uint && a.type() != kind::sint) return false;
        // Printed without flags or width, which pad applies afterwards.
        std::snprintf(buf, sizeof buf, "%p", reinterpret_cast<void*>(static_cast<uintptr_t>(a.as_unsigned())));
        pad(out, buf, c);
        return true;
    }
    if (a.type() != kind::sint && a.type() != kind::uint) return false;
    bool is_signed = c.type == 'd' || c.type == 'i' || c.type == 'c';
    if (c.type == 'c') {
        // Appended directly rather than through buf, so that a zero byte is kept.
        out += static_cast<char>(a.as_unsigned() & 0xFF);
        return true;
    }
    std::string s;
    if (is_signed) {
        long long v = a.as_signed();
        // Narrowing brings the sign back at the conversion's width: 65535 under %hd becomes -1.
        switch (c.bits) {
            case 8: v = static_cast<int8_t>(v); break;
            case 16: v = static_cast<int16_t>(v); break;
            case 32: v = static_cast<int32_t>(v); break;
            default: break;
        }
        std::snprintf(buf, sizeof buf, spec_text(c, "ll", c.type).c_str(), v);
    } else {
        unsigned long long v = a.as_unsigned();
        // The unsigned counterpart keeps the low bits: 300 under %hhu prints 44.
        switch (c.bits) {
            case 8: v = static_cast<uint8_t>(v); break;
            case 16: v = static_cast<uint16_t>(v); break;
            case 32: v = static_cast<uint32_t>(v); break;
            default: break;
        }
        std::snprintf(buf, sizeof buf, spec_text(c, "ll", c.type).c_str(), v);
    }
    out += buf;
    return true;
}

// Formats fmt with args from *next on; *next ends after the last one used.
bool format_piece(std::string& out, std::string_view fmt, std::span<const co_arg> args, std::size_t* next) {
    bool ok = true;
    for (std::size_t i = 0; i < fmt.size();) {
        char ch = fmt[i++];
        if (ch != '%') {
            out += ch;
            continue;
        }
        if (i < fmt.size() && fmt[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        conversion c;
        std::size_t start = i;
        // The text of a bad conversion is echoed and uses no argument: "%y" comes out as "%y".
        if (!parse_conversion(fmt, i, c)) {
            out += '%';
            out.append(fmt.substr(start, i - start));
            ok = false;
            continue;
        }
        if (*next >= args.size() || !format_one(out, c, args[*next])) {
            out += "<?>";
            ok = false;
        }
        // A refused argument is used up as well, so later conversions still meet their own.
        ++*next;
    }
    return ok;
}

}  // namespace

// Appends to out; true needs every conversion to fit and no argument to be left over.
bool co_format(std::string& out, std::string_view fmt, std::span<const co_arg> args) {
    std::size_t next = 0;
    bool ok = format_piece(out, fmt, args, &next);
    return ok && next == args.size();
}

// Each '|' in fmt ends one insert, and the argument index runs on across them: "%d|%s" with 5 and
// "x" gives "5" and "x". An empty fmt gives no inserts, while "%d|" gives two, the second empty.
bool co_format_inserts(std::string* inserts, std::size_t max_inserts, std::size_t* count,
                       std::string_view fmt, std::span<const co_arg> args) {
    std::size_t next = 0;
    std::size_t n = 0;
    bool ok = true;
    if (!fmt.empty()) {
        for (;;) {
            std::size_t bar = fmt.find('|');
            std::string_view piece = fmt.substr(0, bar);
            if (n < max_inserts) {
                inserts[n].clear();
                // format_piece stands before "&& ok" so that it still runs after an earlier piece
                // failed.
                ok = format_piece(inserts[n], piece, args, &next) && ok;
                ++n;
            } else {
                // Pieces beyond the array are dropped and reported through the result.
                ok = false;
            }
            if (bar == std::string_view::npos) break;
            fmt.remove_prefix(bar + 1);
        }
    }
    *count = n;
    return ok && next == args.size();
}

// Replaces "%1$s" to "%9$s" by the inserts and "%%" by '%'. Inserts are copied without being
// scanned, so a '%' within one stays as it is.
std::string co_expand_text(std::string_view text, std::span<const std::string> inserts) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // The text between placeholders goes over whole.
    for (std::size_t pct; (pct = text.find('%', i)) != std::string_view::npos;) {
        out.append(text.substr(i, pct - i));
        i = pct;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            i += 2;
        } else if (i + 3 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '$' &&
                   text[i + 3] == 's') {
            std::size_t k = static_cast<std::size_t>(text[i + 1] - '1');
            // A placeholder with no insert vanishes from the text.
            if (k < inserts.size()) out += inserts[k];
            i += 4;
        } else {
            // Any other '%' is ordinary text, as in "%10$s", where a second digit stands in place
            // of the '$'.
            out += '%';
            ++i;
        }
    }
    out.append(text.substr(i));
    return out;
}
