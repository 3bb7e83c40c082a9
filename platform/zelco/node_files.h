// The node's files reached from the node folder (zel_node_file.h), for the
// libraries and programs that work on the node named by OSTMBASE.
#pragma once

#include <string>
#include <string_view>

#include "zel_node_file.h"

namespace zelco {

// Opens <node>/<relative> by zel::open_beneath: -1 with errno and `*why`
// ("REASON: PATH") on a refusal, which is also noted as the call's cause
// (zel_cause.h); ENOENT without a node (OSTMBASE unset).
[[nodiscard]] int open_node_file(std::string_view relative, const zel::node_open& how, std::string* why = nullptr);
// The same for a path that may lie in the node: beneath the node when it
// does ("<node>/..."), else as a file named by the user (zel::open_named_file).
[[nodiscard]] int open_file_at(const std::string& path, const zel::node_open& how, std::string* why = nullptr);

}  // namespace zelco
