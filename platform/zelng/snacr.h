// Condition-report writing shared by the parser and the ng_snacr_* builders.
#pragma once

#include <cstdint>
#include <span>

#include "zelng.h"

namespace zelng {

// Largest supplemental item (its L byte counts two more).
constexpr size_t kMaxItem = 253;

// Writes [LL][X'1532'][X'067D' code] and the non-empty items (each cut to
// kMaxItem bytes and to the room left within the context's capacity) into the
// context's report buffer and sets its length.
// Counts the report in ctx.reports_built even when the buffer is missing.
void build_report(ng_parse_context& ctx, uint32_t code, std::span<const uint8_t> item1 = {},
                  std::span<const uint8_t> item2 = {}, std::span<const uint8_t> item3 = {});

}  // namespace zelng
