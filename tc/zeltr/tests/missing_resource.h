// Resources of the node that a start of zeltr can find missing, made
// missing for one start and put back afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tc/common/shared_state.h"
#include "tc/receive/moxtrtop.h"
#include "tests/support/node_fixture.h"

namespace zeltest {

struct missing_resource {
    const char* name;
    const char* moved;         // a path of the node made missing, or null
    const char* queue;         // a secure queue made missing, or null
    bool no_token;             // every token slot in use
    uint32_t msg;              // the refusal's message, 0 none of its own
    bool before_semaphores;    // refused before anything can be given back
};

inline constexpr missing_resource kMissingResources[] = {
    {"a secure queue missing", nullptr, "ZELTCHLD", false, TR_MSG_NO_SECQ, true},
    {"no free token", nullptr, nullptr, true, TR_MSG_NO_TOKEN, false},
    {"the file server does not open", "objects", nullptr, false, 0, false},
};

// Takes the resource away for the life of the object.
class resource_taken {
public:
    resource_taken(const std::string& node_dir, tc_control_segment* ctl, const missing_resource& r)
        : ctl_(ctl), r_(r), node_(node_dir), from_(r.moved ? node_dir + "/" + r.moved : ""),
          aside_(node_dir + "/aside") {
        if (r_.moved) std::filesystem::rename(from_, aside_);
        if (r_.queue) rename_queue(node_, r_.queue, std::string(r_.queue) + ".aside");
        if (r_.no_token)
            for (tc_token_slot& t : ctl_->token) t.in_use = 1;
    }
    ~resource_taken() {
        if (r_.no_token)
            for (tc_token_slot& t : ctl_->token) t.in_use = 0;
        if (r_.moved) std::filesystem::rename(aside_, from_);
        if (r_.queue) rename_queue(node_, std::string(r_.queue) + ".aside", r_.queue);
    }
    resource_taken(const resource_taken&) = delete;
    resource_taken& operator=(const resource_taken&) = delete;

private:
    tc_control_segment* ctl_;
    const missing_resource& r_;
    std::string node_, from_, aside_;
};

}  // namespace zeltest
