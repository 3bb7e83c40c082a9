// What the parts of the recovery after a task's end share: each part gives
// back one kind of thing a dead task held (recover.cpp holds the whole and
// how the services judge what a dead task held).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/recover.h"
#include "admin/zelnode.h"
#include "tc/common/shared_state.h"
#include "tc/common/tws.h"
#include "tc/cpic/tr_workspace.h"
#include "tc/send/ts_workspace.h"

namespace zelnode::recovery {

inline constexpr char kModule[] = "recover";
inline constexpr uint16_t kSend = static_cast<uint16_t>(TC_DIRECTION::SEND);
inline constexpr uint16_t kReceive = static_cast<uint16_t>(TC_DIRECTION::RECEIVE);
// Large enough for the send engine's workspace and the receive engine's.
inline constexpr uint32_t kServicesWorkspace = sizeof(ts_tws) > sizeof(tr_tws) ? sizeof(ts_tws) : sizeof(tr_tws);

// One line of what was done.
std::string text(const char* format, auto... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

inline bool is(const tc_muid_entry& m, MUID_STATE s) { return m.state == static_cast<uint16_t>(s); }

// States in which the send side waits for the partner's word.
inline bool waits_for_partner(const tc_muid_entry& m) {
    return is(m, MUID_STATE::TRANSFER_PENDING) || is(m, MUID_STATE::CQMU_PENDING) ||
           is(m, MUID_STATE::TERMINATION_PENDING) || is(m, MUID_STATE::RETRY_PENDING);
}

// ---------------------------------------------------------------- one recovery at a time (recover_lock.cpp)

// Holds the node's recovery lock for its life (nested holds in one process
// count as one). error() is "" when held, else why not.
class recovery_lock {
public:
    explicit recovery_lock(const std::string& node);
    ~recovery_lock();
    recovery_lock(const recovery_lock&) = delete;
    recovery_lock& operator=(const recovery_lock&) = delete;
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    bool held_ = false;
    std::string error_;
};

// ---------------------------------------------------------------- what ended holders held (recover_holders.cpp)

// Under each semaphore in turn: the counts that ended holders hold given
// back, and each registry's resynchronisation claim whose claimer ended.
void give_back_dead_holders(tws* ws, const co_sema_handle tables[TC_DIRECTIONS], std::vector<std::string>& done);

// ---------------------------------------------------------------- token slots and counts (recover_counts.cpp)

struct slots_freed {
    unsigned total = 0;
    unsigned live = 0;      // slots a live task still holds
};

// Frees the slots of ended tasks under MOXNGSSS; with `claimer`, only the
// slot that process claimed.
std::string free_dead_slots(const std::string& node, tws* ws, pid_t claimer, slots_freed& out,
                            std::vector<std::string>& done);
// Whether a live task may hold a token for the connection now (TC_NO_CONN:
// for any connection).
bool live_token_for(const std::string& node, tws* ws, uint16_t conn);
// Whether the node records who holds its counts (then the router's own
// holding says what it still has to give back, whatever its task did).
bool holdings_recorded(tws* ws);
std::string give_back_router_counts(agent_view& view, const ended_task& task, std::vector<std::string>& done);
// The connection's conversations are never more than its tasks.
void clamp_conversations(tws* ws, uint16_t conn, uint16_t dir, std::vector<std::string>& done);
// On a node where no task lives, every count is zero.
void zero_counts(const std::string& node, tws* ws, const co_sema_handle tables[TC_DIRECTIONS],
                 std::vector<std::string>& done);

// ---------------------------------------------------------------- the send side (recover_entries.cpp)

// MU_ID locks of ended holders freed, and each MU_ID and transmission entry
// that no live task holds settled as the send engine's operations would.
void recover_entries(const std::string& node, ts_tws* ts, uint16_t conn, std::vector<std::string>& done);

// ---------------------------------------------------------------- control MUs (recover_cmus.cpp)

// Control MUs that ended tasks had taken queued again.
void requeue_read_cmus(const std::string& node, tws* ws, co_sema_handle table, uint16_t conn, uint16_t dir,
                       std::vector<std::string>& done);

// ---------------------------------------------------------------- in-doubt MU_IDs (recover_in_doubt.cpp)

// The in-doubt pass on one connection (TC_NO_CONN: every TCP/IP one).
void settle_connections(const std::string& node, ts_tws* ts, uint16_t only, std::vector<std::string>& done);

// ---------------------------------------------------------------- receptions (recover_receptions.cpp)

// The units that dead receive tasks were in the middle of, finished.
void recover_receptions(tws* rws, co_sema_handle table, uint16_t conn, std::vector<std::string>& done);

// ---------------------------------------------------------------- the whole (recover.cpp)

// Opens what the services' passes use beyond the view: the receive table
// semaphore and ZELTCMUI. "" or what the node lacks.
std::string open_tables(tws* ws, co_sema_handle tables[TC_DIRECTIONS]);

}  // namespace zelnode::recovery
