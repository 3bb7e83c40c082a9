// Scripted return codes of the CPI-C verbs (see cpic_faults.h).
#include "platform/cpic/cpic_faults.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "zel_test_hooks.h"

namespace lu62 {

namespace {

struct scripted {
    std::string verb;
    unsigned long call;
    forced_rc out;
};

// "VERB@N=RC[/DATA/STATUS/RTS]"; false for anything else.
bool parse_entry(const std::string& text, scripted* s) {
    const size_t at = text.find('@'), eq = text.find('=');
    // The first '=' must come at least two places after the first '@', so "cmrcv@=5" fails for
    // want of a call number.
    if (at == std::string::npos || eq == std::string::npos || at == 0 || eq < at + 2) return false;
    s->verb = text.substr(0, at);
    char* end = nullptr;
    s->call = std::strtoul(text.c_str() + at + 1, &end, 10);
    // The number must end exactly at the '='; 0 is refused because calls count from 1.
    if (end != text.c_str() + eq || s->call == 0) return false;
    int32_t* fields[] = {&s->out.rc, &s->out.data_received, &s->out.status_received, &s->out.rts};
    const char* p = text.c_str() + eq + 1;
    for (size_t i = 0; i < 4; ++i) {
        // Base 0 also takes hex and octal, so "010" is 8.
        const long v = std::strtol(p, &end, 0);
        if (end == p) return false;
        *fields[i] = static_cast<int32_t>(v);
        p = end;
        // Fields left out keep their zero defaults: "cmrcv@2=0/1" sets rc 0 and data_received 1 on
        // the second call.
        if (*p == '\0') return true;
        if (*p != '/' || i == 3) return false;
        ++p;
    }
    return false;
}

const std::multimap<std::string, scripted>& script() {
    // Read once, at the first use; later changes to the environment have no effect.
    static const std::multimap<std::string, scripted> entries = [] {
        std::multimap<std::string, scripted> m;
        const char* env = ZEL_TEST_HOOK("ZEL_CPIC_FAULTS");
        if (!env) return m;
        std::string text(env);
        for (char& c : text)
            if (c == ',') c = ' ';
        std::istringstream in(text);
        std::string item;
        while (in >> item) {
            scripted s;
            if (parse_entry(item, &s))
                m.emplace(s.verb, s);
            else
                std::fprintf(stderr, "ZEL_CPIC_FAULTS: entry \"%s\" ignored\n", item.c_str());
        }
        return m;
    }();
    return entries;
}

}  // namespace

bool fault_for(const char* verb, forced_rc* out) {
    static std::map<std::string, unsigned long> calls;
    // Counted per verb across all conversations of the process, whether or not an entry matches.
    const unsigned long n = ++calls[verb];
    const auto range = script().equal_range(verb);
    for (auto it = range.first; it != range.second; ++it) {
        // Equal keys keep their insertion order, so of two entries for the same verb and call the
        // earlier one wins.
        if (it->second.call == n) {
            *out = it->second.out;
            return true;
        }
    }
    return false;
}

}  // namespace lu62
