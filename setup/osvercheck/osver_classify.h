// osvercheck's classification of the Windows version: a pure function of the
// version facts, so that every case can be tried without a machine that runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "win_version.h"

// Which of the two version queries answered.
enum class osver_query { none, plain, extended };

struct osver_facts {
    osver_query query = osver_query::none;
    DWORD platform = 0;
    DWORD major = 0;
    DWORD minor = 0;
    BYTE product_type = 0;  // extended answer only
    WORD suite_mask = 0;    // extended answer only
    // The ProductOptions key's ProductType text, when it could be read (used
    // with the plain answer only).
    std::optional<std::string> registry_product_type;
};

struct osver_result {
    int32_t code = -1;       // OSVER_CODE
    const char* name = nullptr;  // the name for RETOSVER, or none
};

[[nodiscard]] osver_result osver_classify(const osver_facts& facts);
