// The node and name of an open secure queue, for the records that the node
// keeps beside a queue's elements (secq_deaths.cpp).
#pragma once

#include <string>

#include "zelco.h"

namespace zelco {

struct secq_place {
    std::string node;   // the node folder
    std::string name;   // the queue's name
};
// False for a handle that names no open queue.
[[nodiscard]] bool secq_place_of(co_secq_handle handle, secq_place* place);

// The table of the local deaths kept beside the elements (zel_records.h's
// schema makes it), and the statement that drops an element's row.
constexpr const char* DEATHS_TABLE = "local_deaths";
constexpr const char* DEATHS_DROP = "DELETE FROM local_deaths WHERE queue = ? AND id = ?";

}  // namespace zelco
