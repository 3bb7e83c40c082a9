// The inventory file writers: one section of keyword lines per record type,
// written in a fixed order, every line ending in CR LF.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "inventory/inv_reader.h"

struct inv_keyword_row {
    int16_t code;
    const char* keyword;
};

// The keywords of the inventory file by code, in their search order.
extern const std::span<const inv_keyword_row> INV_KEYWORDS;

// The keyword of a code; empty for a code the table does not have.
[[nodiscard]] const char* inv_keyword(int16_t code);

// A field written as a number: the decimal number at its start (blanks, a
// sign, digits, a point and an exponent; none gives 0), in six significant
// digits, in exponent form below 1e-4 and from 1e6 on ("1.5e+06", "1e-05").
[[nodiscard]] std::string inv_number_text(std::string_view field);

// Writes every section of the inventory file to `out` from the lists, in
// the fixed order of the sections: 0, or -1 when a write failed (a section
// whose write fails stops there; the later sections are still tried).
[[nodiscard]] int inv_write_report(int out, const inv_lists& lists);
