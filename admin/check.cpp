// zelnode check [--repair]: the node's consistency check, run as the
// recovery after a task's death runs it, through an attached send-task
// workspace. Prints one line per fault (and per repair) and exits 0 for a
// consistent node, EXIT_REPAIRED when every fault found was repaired, and
// EXIT_FAILED while faults remain.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "admin/orphans.h"
#include "admin/recover.h"
#include "admin/zelnode.h"
#include "tc/common/moxtuchk.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/send/ts_workspace.h"
#include "zel_cause.h"
#include "zelco.h"

namespace zelnode {
namespace {

// The command that a services_end_guard stands for, null while none does.
std::atomic<const char*> g_guarded{nullptr};

void on_exit_while_guarded() {
    const char* what = g_guarded.load();
    if (!what) return;
    std::fflush(stdout);
    std::fprintf(stderr, "zelnode: %s: the node's services ended the command (see the node log)\n", what);
    _exit(EXIT_FAILED);
}

void print(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
}

// A full control-MU pool: no answer to a partner, and no question, can be
// queued until a send turn of an agent empties it. Named with the queues
// that hold its entries, so that the person knows which agents to start;
// no damage (units wait in it by design), so a note.
void check_cmu_pool(tws* ws, std::vector<std::string>& lines) {
    const tc_pool_header& pool = ws->cmuq_seg->pool;
    if (pool.pool_used < pool.pool_max) return;
    std::string holders;
    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t c = 0; c < count; ++c)
        for (uint16_t d = 0; d < TC_DIRECTIONS; ++d)
            if (const uint16_t n = ws->cmuq_seg->head[c][d].count)
                holders += std::string(holders.empty() ? "" : ", ") + tc_conn_name(ws, c) +
                           (d == 0 ? " send " : " receive ") + std::to_string(n);
    lines.push_back("note: the control-MU pool is full (" + std::to_string(pool.pool_used) + " of " +
                    std::to_string(pool.pool_max) + " entries: " + holders +
                    "): no answer or question can be queued until a start of the connection's agent sends them");
}

// The last line of a check without repair: a repair is promised only for
// the faults it mends.
void print_summary(uint32_t faults, uint32_t lasting) {
    if (lasting == 0)
        std::printf("%u faults found; zelnode check --repair repairs them\n", faults);
    else if (lasting < faults)
        std::printf("%u faults found; zelnode check --repair repairs %u of them, %u are not repairable\n", faults,
                    faults - lasting, lasting);
    else
        std::printf("%u faults found; none of them is repairable\n", faults);
}

}  // namespace

services_end_guard::services_end_guard(const char* what) {
    static const bool registered = std::atexit(on_exit_while_guarded) == 0;
    (void)registered;
    g_guarded = what;
}

services_end_guard::~services_end_guard() { g_guarded = nullptr; }

int cmd_check(const std::string& node, const std::vector<std::string>& args) {
    bool repair = args.size() == 1;
    if (repair && args[0] != "--repair") {
        std::fprintf(stderr, "zelnode: check: unknown option '%s'\n", args[0].c_str());
        return EXIT_USAGE;
    }
    if (check_node_modes(node) != 0) return EXIT_FAILED;
    // A segment that is not what its name says is never read, nor repaired
    // against: nothing sound can be rebuilt from it.
    std::vector<std::string> damaged;
    if (const uint32_t faults = check_segment_files(node, damaged)) {
        const uint32_t store_faults = check_file_server(node, repair, damaged);
        print(damaged);
        std::printf("%u faults found; a damaged segment cannot be repaired\n", faults + store_faults);
        return EXIT_FAILED;
    }
    look_at_older_records();
    agent_view view(node, sizeof(ts_tws));
    tws* ws = view.ws();
    if (!ws) {
        std::fprintf(stderr, "zelnode: check: node %s: %s\n", node.c_str(), view.error().c_str());
        return EXIT_FAILED;
    }
    co_sema_handle tables[TC_DIRECTIONS] = {ws->table_sema, 0};
    if (co_open_sema4(ws, TC_RCV_SEMA, &tables[1], 0, 1) != 0 ||
        co_open_secq(ws, TC_MUI_QUEUE.name, &ws->mui_queue, TC_SECQ_COUNT, TC_MUI_QUEUE.element_size,
                     TC_MUI_QUEUE.mode) != 0) {
        const std::string cause = zelco::last_cause();
        std::fprintf(stderr, "zelnode: check: node %s: %s or %s cannot be opened%s\n", node.c_str(), TC_RCV_SEMA,
                     TC_MUI_QUEUE.name, cause.empty() ? "" : (": " + cause).c_str());
        return EXIT_FAILED;
    }
    std::optional<services_end_guard> guard(std::in_place, "check");
    std::vector<std::string> found;
    uint32_t lasting = 0;   // faults that no repair mends
    uint32_t faults = check_records_generation(ws, found);
    // Nothing is repaired against segments that the records are older than:
    // the recovery builds the segments again from the records instead.
    const bool older = faults > 0;
    if (older) repair = false;
    faults += tc_check_node(ws, tables, repair, found) + check_file_server(node, repair, found, &lasting) +
              check_unnamed_objects(node, ws, repair, found);
    // In-doubt MU_IDs are looked at in a sound node only.
    if (faults == 0 || repair) faults += check_in_doubt(node, ws, repair, found);
    faults += check_holders(node, ws, tables, repair, found);
    check_counts(node, ws, found);
    check_cmu_pool(ws, found);
    print(found);
    if (faults == 0 || !repair) {
        guard.reset();
        if (faults == 0) {
            std::printf("node %s is consistent\n", node.c_str());
            return EXIT_DONE;
        }
        if (older)
            std::printf("%u faults found; zelnode recover builds the segments again from the records\n", faults);
        else
            print_summary(faults, lasting);
        return EXIT_FAILED;
    }
    std::vector<std::string> left;
    uint32_t remaining = check_records_generation(ws, left);
    remaining += tc_check_node(ws, tables, false, left) + check_file_server(node, false, left) +
                 check_unnamed_objects(node, ws, false, left);
    if (remaining == 0) remaining += check_in_doubt(node, ws, false, left);
    remaining += check_holders(node, ws, tables, false, left);

    guard.reset();
    print(left);
    if (remaining == 0) {
        std::printf("%u faults found and repaired; node %s is consistent\n", faults, node.c_str());
        return EXIT_REPAIRED;
    }
    std::printf("%u faults found, %u remain\n", faults, remaining);
    return EXIT_FAILED;
}

}  // namespace zelnode
