// A transmission task of a test node that works on the MU_ID registry, for
// the tests that need several processes:
//   muid_task lock <dir> <conn> <mu_id> <hold_ms>
//       locks the MU_ID (waiting while another task holds it), holds it,
//       unlocks it
//   muid_task lockdie <dir> <conn> <mu_id> <until_mu_id> <step>
//       locks the MU_ID, holds it until another task has locked until_mu_id,
//       unlocks it; ends itself with SIGKILL right after the step-th store to
//       the lock table (0: never) and says "steps <n>" when it survives
//   muid_task cycle <dir> <conn> <mu_id> <step>
//       locks and unlocks the MU_ID for ever, waiting while another task
//       holds it; ends itself with SIGKILL right after the step-th store to
//       the lock table (0: never)
//   muid_task assign <conn> <hold_ms>
//       assigns the next MU_ID of (conn, send side) to a new transmission
//       entry, holds its lock, unlocks it
//   muid_task churn <seed> <iterations (0: for ever)> <tx index>
//       first tidies up after an earlier task that was killed (purges every
//       entry, resets both registries), then loops assignments, state
//       changes, restarts, purges and resets on CONN0's send side with the
//       given transmission entry, and receptions, suspensions, terminations,
//       purges and resets on CONN1's receive side
// It prints one line per step with a monotonic time in milliseconds:
// "ready <ms>", "locked <ms>", "unlocking <ms>", "unlocked <ms>",
// "assigned <mu_id> <ms>",
// "iteration <n>", "done". Exit code 0 unless the arguments are wrong (2) or
// the node cannot be attached (3).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/tc_task.h"

namespace {

// The task's workspaces stay reachable until the process ends, also when it
// ends inside the registry (shutdown flag, fatal error).
tws* g_tasks[2] = {nullptr, nullptr};

tws* attach(uint16_t dir, uint16_t conn) { return g_tasks[dir] = zeltest::attach_task(dir, conn); }

int finish(int rc) {
    for (tws*& ws : g_tasks) {
        zeltest::detach_task(ws);
        ws = nullptr;
    }
    return rc;
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void say(const std::string& line) {
    std::string l = line + "\n";
    ssize_t n = write(1, l.data(), l.size());
    (void)n;
}

void sleep_ms(long ms) {
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

int lock_task(uint16_t dir, uint16_t conn, int32_t mu_id, long hold_ms) {
    tws* ws = attach(dir, conn);
    if (!ws) return finish(3);
    say("ready " + std::to_string(now_ms()));
    // A test task: waiting, it returns only once it holds the lock.
    (void)tu_muid_lock(ws, conn, dir, ws->table_sema, mu_id, 1);
    say("locked " + std::to_string(now_ms()));
    sleep_ms(hold_ms);
    say("unlocking " + std::to_string(now_ms()));
    tu_muid_unlock(ws, conn, dir, ws->table_sema, mu_id);
    say("unlocked " + std::to_string(now_ms()));
    return finish(0);
}

unsigned g_steps = 0;
unsigned g_kill_at = 0;

void count_step() {
    if (++g_steps == g_kill_at) raise(SIGKILL);
}

int lock_die_task(uint16_t dir, uint16_t conn, int32_t mu_id, int32_t until_mu_id, unsigned kill_at) {
    tws* ws = attach(dir, conn);
    if (!ws) return finish(3);
    g_kill_at = kill_at;
    tc_lock_step_hook = count_step;
    say("ready " + std::to_string(now_ms()));
    (void)tu_muid_lock(ws, conn, dir, ws->table_sema, mu_id, 1);
    say("locked " + std::to_string(now_ms()));
    for (bool other = false; !other; sleep_ms(5)) {
        tc_sema_take(ws, ws->table_sema, "lock_die_task", "test");
        other = tu_muid_chk_lock(ws, conn, dir, until_mu_id) != 0;
        tc_sema_give(ws, ws->table_sema, "lock_die_task", "test");
    }
    tu_muid_unlock(ws, conn, dir, ws->table_sema, mu_id);
    say("unlocked " + std::to_string(now_ms()));
    say("steps " + std::to_string(g_steps));
    return finish(0);
}

int cycle_task(uint16_t dir, uint16_t conn, int32_t mu_id, unsigned kill_at) {
    tws* ws = attach(dir, conn);
    if (!ws) return finish(3);
    g_kill_at = kill_at;
    tc_lock_step_hook = count_step;
    say("ready " + std::to_string(now_ms()));
    for (;;) {
        (void)tu_muid_lock(ws, conn, dir, ws->table_sema, mu_id, 1);
        tu_muid_unlock(ws, conn, dir, ws->table_sema, mu_id);
    }
}

// A transmission entry as a send task holds it when it assigns a MU_ID:
// taken, not ready, without a timer.
int32_t taken_tx_entry(tws* ws, uint16_t conn) {
    static const char fn[] = "taken_tx_entry";
    tc_sema_take(ws, ws->table_sema, fn, "test");
    int32_t idx = tc_pool_take(ws, ws->txlist->pool, tc_tx_at, fn, "test");
    if (idx >= 0) {
        tc_tx_entry* tx = tc_tx_at(ws, idx, fn, "test");
        tx->taken = 1;
        tx->conn = conn;
        tx->prty_slot = 0;
        tx->ready_state = 0;
        tx->timer_start = 0;
        tx->timer_next = tx->timer_prev = TC_NO_ENTRY;
        tx->muid_index = TC_NO_ENTRY;
        tc_tx_prty_queue& q = ws->txlist->conn[conn].prty[0];
        tc_list_append(q.first, q.last, tc_tx_at, ws, idx, &tc_tx_entry::next, &tc_tx_entry::prev, fn, "test");
        ++q.count;
    }
    tc_sema_give(ws, ws->table_sema, fn, "test");
    return idx;
}

int assign_task(uint16_t conn, long hold_ms) {
    tws* ws = attach(0, conn);
    if (!ws) return finish(3);
    ws->tx_index = taken_tx_entry(ws, conn);
    if (ws->tx_index < 0) return finish(3);
    say("ready " + std::to_string(now_ms()));
    // A test task: the registry's answers are looked at through the registry itself.
    (void)ts_mu_id_reg(ws, TC_REG_ASSIGN);
    say("assigned " + std::to_string(ws->mu_id) + " " + std::to_string(now_ms()));
    sleep_ms(hold_ms);
    tu_muid_unlock(ws, conn, 0, ws->table_sema, ws->mu_id);
    say("unlocked " + std::to_string(now_ms()));
    return finish(0);
}

// ---------------------------------------------------------------- churn

// The MU_IDs listed in a registry, read under its semaphore.
std::vector<int32_t> listed_mu_ids(tws* ws, uint16_t conn, uint16_t dir) {
    std::vector<int32_t> ids;
    tc_sema_take(ws, ws->table_sema, "listed_mu_ids", "test");
    const tc_muid_registry& reg = ws->muid_seg->registry[conn][dir];
    for (int32_t i = reg.first; i >= 0 && ids.size() < 1000; i = tc_muid_at(ws, i, "listed", "test")->next)
        ids.push_back(tc_muid_at(ws, i, "listed", "test")->mu_id);
    tc_sema_give(ws, ws->table_sema, "listed_mu_ids", "test");
    return ids;
}

// Every entry purged, then a reset to `next` (0: keep next_mu_id), which
// deletes the PURGED entries that stay ahead of next_mu_id.
void purge_all_and_reset(tws* ws, uint16_t conn, uint16_t dir, int32_t next) {
    tc_muid_registry reg;
    tu_muid_reg_insp(ws, conn, dir, ws->table_sema, &reg);
    if (reg.registry_flags & REG_NOT_INITIALISED) {
        tu_muid_reset(ws, conn, dir, ws->table_sema, 1, nullptr);
        tu_muid_reg_insp(ws, conn, dir, ws->table_sema, &reg);
    }
    for (int32_t m : listed_mu_ids(ws, conn, dir)) {
        int32_t idx = TC_NO_ENTRY;
        tu_muid_find(ws, conn, dir, ws->table_sema, m, &idx);
        if (idx >= 0) tu_muid_purge(ws, conn, dir, ws->table_sema, 0, m, idx);
    }
    const uint8_t stamp[20] = {0xE8, 0x07, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
    tu_muid_reset(ws, conn, dir, ws->table_sema, 0, stamp);
    tu_muid_reg_insp(ws, conn, dir, ws->table_sema, &reg);
    tu_muid_reset(ws, conn, dir, ws->table_sema, next ? next : reg.next_mu_id, nullptr);
}

void send_step(tws* ws, std::mt19937& rng, uint32_t n) {
    // The engine's work selection stops the timer of the entry it takes.
    tc_sema_take(ws, ws->table_sema, "send_step", "test");
    tu_tx_no_timer(ws, ws->conn, ws->tx_index);
    tc_sema_give(ws, ws->table_sema, "send_step", "test");
    ws->cur_sl_id = static_cast<uint16_t>(n % 500);
    std::memcpy(ws->cur_sl_key, "CHURNKEY", 8);
    (void)ts_mu_id_reg(ws, TC_REG_ASSIGN);
    switch (rng() % 6) {
        case 0: (void)ts_mu_id_reg(ws, TC_REG_TRANSFER_PENDING); break;
        case 1:
            (void)ts_mu_id_reg(ws, TC_REG_SUSPENDED);
            (void)ts_mu_id_reg(ws, TC_REG_IN_TRANSIT);
            (void)ts_mu_id_reg(ws, TC_REG_CQMU_PENDING);
            break;
        case 2: (void)ts_mu_id_reg(ws, TC_REG_TERMINATION_PENDING); break;
        case 3: (void)ts_mu_id_reg(ws, TC_REG_RETRY_PENDING); break;
        case 4: ws->mu_instance = 1; (void)ts_mu_id_reg(ws, TC_REG_INSTANCE); break;
        default: {
            tc_muid_entry image{};
            image.sense_code = 0x08640000 + n;
            image.disposition = static_cast<uint16_t>(MU_DISPOSITION::REPORTED);
            tu_muid_update(ws, ws->conn, 0, ws->table_sema, ws->mu_id, ws->muid_index,
                           MUID_UPD_SENSE | MUID_UPD_DISPOSITION, &image);
        }
    }
    tu_muid_unlock(ws, ws->conn, 0, ws->table_sema, ws->mu_id);
    (void)ts_mu_id_reg(ws, TC_REG_PURGED);
    ws->muid_index = TC_NO_ENTRY;
    if (n % 10 == 9) purge_all_and_reset(ws, ws->conn, 0, n % 20 == 19 ? 1 : 0);
}

void receive_step(tws* ws, std::mt19937& rng, uint32_t n) {
    tc_muid_registry reg;
    tu_muid_reg_insp(ws, ws->conn, 1, ws->table_sema, &reg);
    ws->mu_id = reg.next_mu_id + static_cast<int32_t>(rng() % 3);
    (void)tu_muid_lock(ws, ws->conn, 1, ws->table_sema, ws->mu_id, 1);
    tu_muid_find(ws, ws->conn, 1, ws->table_sema, ws->mu_id, &ws->muid_index);
    ws->mu_instance = 1;
    if (tr_muid_reg(ws, TC_REG_INSPECT) == TC_REG_NOT_RECEIVED) {
        (void)tr_muid_reg(ws, TC_REG_IN_TRANSIT);
        switch (rng() % 4) {
            case 0:
                (void)tr_muid_reg(ws, TC_REG_SUSPENDED);
                ws->mu_instance = 2;
                (void)tr_muid_reg(ws, TC_REG_IN_TRANSIT);
                break;
            case 1: ws->mu_instance = 3; (void)tr_muid_reg(ws, TC_REG_INSTANCE); break;
            case 2: (void)tr_muid_reg(ws, TC_REG_TERMINATED); break;
            default: break;
        }
    }
    (void)tr_muid_reg(ws, TC_REG_PURGED);
    tu_muid_unlock(ws, ws->conn, 1, ws->table_sema, ws->mu_id);
    ws->muid_index = TC_NO_ENTRY;
    if (n % 10 == 9) purge_all_and_reset(ws, ws->conn, 1, n % 20 == 19 ? 1 : 0);
}

int churn_task(unsigned seed, uint32_t iterations, int32_t tx_index) {
    tws* send = attach(0, 0);
    tws* rcv = attach(1, 1);
    if (!send || !rcv) return finish(3);
    send->tx_index = tx_index;
    purge_all_and_reset(send, 0, 0, 0);
    purge_all_and_reset(rcv, 1, 1, 0);
    say("ready " + std::to_string(now_ms()));
    std::mt19937 rng(seed);
    for (uint32_t n = 0; iterations == 0 || n < iterations; ++n) {
        send_step(send, rng, n);
        receive_step(rcv, rng, n);
        say("iteration " + std::to_string(n));
    }
    purge_all_and_reset(send, 0, 0, 0);
    purge_all_and_reset(rcv, 1, 1, 0);
    say("done");
    return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 5 && a[0] == "lock")
        return lock_task(static_cast<uint16_t>(std::stoi(a[1])), static_cast<uint16_t>(std::stoi(a[2])),
                         std::stoi(a[3]), std::stol(a[4]));
    if (a.size() == 6 && a[0] == "lockdie")
        return lock_die_task(static_cast<uint16_t>(std::stoi(a[1])), static_cast<uint16_t>(std::stoi(a[2])),
                             std::stoi(a[3]), std::stoi(a[4]), static_cast<unsigned>(std::stoul(a[5])));
    if (a.size() == 5 && a[0] == "cycle")
        return cycle_task(static_cast<uint16_t>(std::stoi(a[1])), static_cast<uint16_t>(std::stoi(a[2])),
                          std::stoi(a[3]), static_cast<unsigned>(std::stoul(a[4])));
    if (a.size() == 3 && a[0] == "assign") return assign_task(static_cast<uint16_t>(std::stoi(a[1])), std::stol(a[2]));
    if (a.size() == 4 && a[0] == "churn")
        return churn_task(static_cast<unsigned>(std::stoul(a[1])), static_cast<uint32_t>(std::stoul(a[2])),
                          std::stoi(a[3]));
    std::fprintf(stderr, "usage: muid_task lock|assign|churn ...\n");
    return 2;
}
