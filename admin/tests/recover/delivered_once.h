// The check of the kill tests that send to a partner node: every
// distribution queued delivered once, its objects byte-identical, from the
// partner's files dist-K.server and dist-K.agent in its objects folder.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/node_fixture.h"

namespace killtest {

// `queued` maps each server object's bytes to its distribution's number,
// `agents` holds each one's agent object by that number.
inline void expect_delivered_once(const std::string& delivered, const std::map<std::string, int>& queued,
                                  const std::vector<std::vector<uint8_t>>& agents) {
    std::vector<int> times(agents.size(), 0);
    for (int k = 1;; ++k) {
        const std::string server = zeltest::read_file(delivered + "/dist-" + std::to_string(k) + ".server");
        if (server.empty()) break;
        const auto it = queued.find(server);
        ASSERT_NE(it, queued.end()) << "delivery " << k << " matches no queued server object";
        ++times[static_cast<size_t>(it->second)];
        const std::string agent = zeltest::read_file(delivered + "/dist-" + std::to_string(k) + ".agent");
        EXPECT_EQ(std::vector<uint8_t>(agent.begin(), agent.end()), agents[static_cast<size_t>(it->second)])
            << "delivery " << k;
    }
    for (size_t n = 0; n < times.size(); ++n) EXPECT_EQ(times[n], 1) << "distribution " << n;
}

}  // namespace killtest
