// The message catalogue of the common-services library: a short text for
// every message number that the node's programs log.
//
// Texts start with the message's identifier and severity, "ZELTC072E: ",
// and may name their inserts as %1$s to %9$s (the inserts of an insert
// format such as "%s|%hu|%ld", in order). Inserts that a text does not name
// are shown after it.
#pragma once

#include <cstdint>
#include <span>

namespace zelco {

struct catalogue_entry {
    uint32_t number;
    const char* text;
};

// The whole catalogue, sorted by number.
[[nodiscard]] std::span<const catalogue_entry> catalogue();
// The text of a message, or null when the catalogue has none.
[[nodiscard]] const char* catalogue_text(uint32_t number);

}  // namespace zelco
