// Test writer for the secure-queue kill test: adds, rewrites and deletes
// self-checking elements of one queue until it is killed. Before each
// operation it prints what it is about to do ("a", "u", "d") and after the
// queue reported success what it did ("A", "U", "D"), so that the killer knows
// exactly which contents must have survived.
//   secq_writer QUEUE TAG SEED
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>

#include "platform/zelco/tests/secq_element.h"
#include "zelco.h"

namespace {

void say(const char* fmt, unsigned a, unsigned b = 0, const char* c = "") {
    char line[96];
    int n = snprintf(line, sizeof line, fmt, a, b, c);
    // One short write: a pipe takes it whole or not at all.
    if (n > 0 && write(1, line, static_cast<size_t>(n)) != n) _exit(4);
}

[[noreturn]] void fail(const char* op, unsigned rc) {
    say("E %u %u %s\n", rc, 0, op);
    _exit(3);
}

uint32_t rng_state;
uint32_t rnd() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

uint32_t random_length() {
    return rnd() % 2 ? secq_element::HEADER + rnd() % 300
                     : secq_element::HEADER + rnd() % (CO_SECQ_MAX_ELEMENT - secq_element::HEADER + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    alarm(30);  // never outlives a test that lost track of it
    const uint32_t tag = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    rng_state = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)) | 1u;

    co_secq_handle q = 0;
    if (uint16_t rc = co_open_secq(nullptr, argv[1], &q, 100, 512, "DX")) fail("open", rc);
    say("R\n", 0);

    std::map<uint16_t, uint32_t> live;  // id -> version
    uint32_t version = 0;
    for (;;) {
        const uint32_t r = rnd() % 100;
        if (live.size() < 4 || (r < 35 && live.size() < 24)) {
            ++version;
            const auto e = secq_element::make(tag, version, random_length(), rnd());
            say("a %u\n", version);
            uint16_t id = 0;
            uint8_t key[8];
            if (uint16_t rc = co_add_secq(nullptr, q, e.data(), static_cast<uint32_t>(e.size()), &id, key))
                fail("add", rc);
            char hex[17];
            for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", key[i]);
            say("A %u %u %s\n", id, version, hex);
            live[id] = version;
        } else {
            auto it = std::next(live.begin(), static_cast<long>(rnd() % live.size()));
            const uint16_t id = it->first;
            if (r < 80) {
                ++version;
                const auto e = secq_element::make(tag, version, random_length(), rnd());
                say("u %u %u\n", id, version);
                if (uint16_t rc = co_update_secq(nullptr, q, e.data(), static_cast<uint32_t>(e.size()), id))
                    fail("update", rc);
                say("U %u %u\n", id, version);
                it->second = version;
            } else {
                say("d %u\n", id);
                if (uint16_t rc = co_delelt_secq(nullptr, q, id)) fail("delete", rc);
                say("D %u\n", id);
                live.erase(it);
            }
        }
    }
}
