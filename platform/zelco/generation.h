// The records' generation (see co_generation in zelco.h): advanced in the
// records by every commit that adds or removes a secure queue's element,
// and recorded in the segments after it, so that records which lost such
// commits (their log discarded) are told from the segments built on them.
#pragma once

#include <cstdint>
#include <string>

namespace zel {
class records_tx;
}

namespace zelco {

// Advances the generation inside the caller's write transaction: the new
// value, or -1 when it cannot be written.
[[nodiscard]] int64_t advance_generation(zel::records_tx& db);
// Records in node's segments that the records reached `generation` (the
// larger of it and what they hold); nothing for a node whose segments keep
// no generation yet.
void segments_reached(const std::string& node, int64_t generation);

}  // namespace zelco
