// zelnode listen: the stand-in for the product's TCP listener.
#pragma once

#include <string>
#include <vector>

namespace zelnode {

// zelnode listen [--once] PROGRAM [ARGS]: accepts partner connections on the
// node's "Ostrel-snd" port and starts, for each, PROGRAM ARGS... ACCEPT
// <listen socket> <accepted socket> with both sockets inherited. With
// --once it takes one connection, waits for the program and exits with its
// status.
[[nodiscard]] int cmd_listen(const std::string& node, const std::vector<std::string>& args);

}  // namespace zelnode
