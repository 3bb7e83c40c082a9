// The recovery after a transmission task's end, as the product's services
// run it when a task ends abnormally (killed, or ended through the node's
// shutdown or a fatal error without its way out). What a dead task held is
// judged from what outlives it, never from the task's own word:
//
// - Its free-token slot: a task locks its slot's token queue before it marks
//   the slot, under MOXNGSSS, and holds the queue until it ends. A marked
//   slot whose queue nobody holds is a dead task's and is freed. A service
//   frees only the slot its own task claimed (the queue names its claimer's
//   process): another ended task's slot on the same connection says nothing
//   about what this one gave back, and is left to that task's own recovery
//   (or to `zelnode recover`), which judges its counts from it.
// - Its MU_ID locks: each lock slot names its holder's lock-owner file,
//   locked for the holder's life (moxtucmn_lockown.h). Slots of ended holders
//   are freed; every lock left belongs to a live task.
// - Its transmission entries and MU_IDs (send side): a task takes an entry
//   under the table semaphore and keeps its MU_ID locked while it sends it
//   or disposes of it. A MU_ID that is not locked (after the step above) is
//   no live task's, and what its task was doing is read from its state:
//   - IN TRANSIT, first instance: the distribution was going out; what the
//     partner holds of it is unknown, so it goes to TRANSFER PENDING and a
//     CQMU is queued: the partner's completion report decides (purge when
//     it completed, a DCMU restart when it holds part, a resend when it
//     holds nothing), as for any distribution whose report was lost.
//   - IN TRANSIT, a later instance: a restart was going out; the partner
//     may hold much more of it than the restart point it gave before, or
//     may not have seen it. It goes to RETRY PENDING and a CQMU is queued,
//     so that it resumes from where the partner stands now.
//   - TRANSFER PENDING (or another state that waits for the partner) with
//     its entry still taken, or on a connection where no live task holds a
//     token (counts alone say nothing: a start refused or killed before it
//     gave the router's back leaves them): its report may have been lost
//     with the conversation; a CQMU is queued unless one is. An instance
//     left IN TRANSIT ended with this node's agent: its control block
//     counts it, so that it spends none of the partner's retries.
//   - SUSPENDED with its entry taken: ready to resume again.
//   - A disposition set (the task had begun to discard the distribution or
//     turn it into a report after the partner's final word): the disposal
//     is finished with the engine's own operations, the MU_ID purged and a
//     PRMU queued. A report is finished from the report entry that names
//     the distribution's entry by id and key: handed to routing unless a
//     notice names it already, the distribution's entry deleted if left.
//     Until that report entry is added, the distribution's entry is still
//     there and the partner is asked again: its answer makes the report.
//   Any other entry still taken is given back as it is. A taken entry
//   without a MU_ID (its task died between taking it and assigning one) is
//   ready as new again once no live task of the connection holds a token,
//   since only then is its taker surely gone.
// - Its control MUs: a task marks a queued control MU read while it sends
//   it and removes it after. Once no live task of the connection is left,
//   an entry still marked read is a dead task's and is queued again.
// - Its receptions (receive side): a MU_ID left IN TRANSIT, or SUSPENDED
//   with a discard begun, that no live task holds is finished with the
//   receive engine's own recovery under the MU_ID's lock: a hand-over under
//   way completed, a distribution suspended where its durable bytes reach,
//   anything else discarded.
// - Its counts: the router raised the connection's task count and the
//   direction's node total before it started the task; the task lowers them
//   on its way out and then gives its token slot back. So the router gives
//   them back when its task did not go out that way: when it was killed by a
//   signal, or when it left its token slot (ended through a shutdown or a
//   fatal error). A kill in the few instructions between the task's own
//   give-back and its end gives the counts back once more, never below
//   zero. A conversation count is judged from the tasks: each counted task
//   holds at most one conversation, so a connection's conversations never
//   exceed its tasks. The TCP listener does not know the connection that a
//   dead task of its own had bound, nor whether it had counted itself; on a
//   node where no task lives any more (no token held) and nothing is being
//   started, every count is zero, and the listener's recovery and `zelnode
//   recover` set them so. (A router start that has raised its counts but
//   not yet claimed its token at that very moment is not seen; its counts
//   are then lost, and its task's own give-back stops at zero. Its work is
//   not: a taken entry without MU_ID is made new again only while no live
//   token of the connection exists, judged under the table semaphore.)
//
// A task that ended by itself (its conversation failed, or it ended on
// idleness) gave back what it held, but may leave MU_IDs in doubt: sent,
// or queried, with the report lost with its conversation. Once no task of
// the connection lives, each gets its CQMU here, after every task's end and
// again before the router or the listener starts a send agent, so that no
// distribution waits for a person; `zelnode check` reports one left
// without, and its repair queues it.
//
// Every step is decided afresh from the shared state, so a recovery that is
// itself ended half way is simply run again. The node check with repair runs
// first, so that the walks here meet sound lists, and after, to confirm.
#include "admin/recover.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/orphans.h"
#include "admin/recover_parts.h"
#include "admin/zelnode.h"
#include "tc/common/moxtuchk.h"
#include "tc/common/moxtucm2_services.h"
#include "zel_records.h"
#include "zelfs_admin.h"

namespace zelnode {
namespace recovery {

std::string open_tables(tws* ws, co_sema_handle tables[TC_DIRECTIONS]) {
    tables[0] = ws->table_sema;
    errno = 0;
    if (const uint16_t rc = co_open_sema4(ws, TC_RCV_SEMA, &tables[1], 0, 1); rc != 0)
        return text("semaphore %s cannot be opened: result %u%s%s", TC_RCV_SEMA, unsigned{rc}, errno ? ", " : "",
                    errno ? std::strerror(errno) : "");
    if (ws->mui_queue == 0) {
        errno = 0;
        if (const uint16_t rc = co_open_secq(ws, TC_MUI_QUEUE.name, &ws->mui_queue, TC_SECQ_COUNT,
                                             TC_MUI_QUEUE.element_size, TC_MUI_QUEUE.mode);
            rc != 0)
            return text("secure queue %s cannot be opened: result %u%s%s", TC_MUI_QUEUE.name, unsigned{rc},
                        errno ? ", " : "", errno ? std::strerror(errno) : "");
    }
    return {};
}

}  // namespace recovery

namespace {

using namespace recovery;

// The node check with repair; its findings join `done`. "" or what is left.
std::string check_and_repair(tws* ws, const co_sema_handle tables[TC_DIRECTIONS], std::vector<std::string>& done) {
    if (tc_check_node(ws, tables, true, done) == 0) return {};
    std::vector<std::string> left;
    if (tc_check_node(ws, tables, false, left) == 0) return {};
    done.insert(done.end(), left.begin(), left.end());
    return "the node check cannot repair the node";
}

// task: the ended task a service asks about, null for the person's command,
// which also sets the counts of a node where no task lives.
std::string recover(const std::string& node, const ended_task* task, std::vector<std::string>& done) {
    agent_view view(node, kServicesWorkspace);
    tws* ws = view.ws();
    if (!ws) return view.error();
    services_end_guard guard("recover");
    const recovery_lock lock(node);
    if (!lock.error().empty()) return lock.error();

    slots_freed slots;
    std::string err = free_dead_slots(node, ws, task ? task->pid : 0, slots, done);
    if (!err.empty()) return err;
    if (!task && !(err = segments_from_older_records(ws, slots.live, done)).empty()) return err;
    // The counts live in the segments alone: they are given back before
    // anything that needs the disk, which may be what ended the task. The
    // router gives back what it still holds itself (its task took over what
    // it raised once it started); what ended tasks held goes back with them.
    if (task && task->router_counted &&
        (holdings_recorded(ws) || ended_by_signal(task->wait_status) || slots.total > 0)) {
        err = give_back_router_counts(view, *task, done);
        if (!err.empty()) return err;
    }
    co_sema_handle tables[TC_DIRECTIONS] = {};
    err = open_tables(ws, tables);
    if (!err.empty()) return err;
    give_back_dead_holders(ws, tables, done);
    // A task that ended by itself and left no slot went out its own way and
    // gave back what it held; what it leaves in doubt is asked about (the
    // listener's task: on any connection, as the listener does not know its).
    if (task && !ended_by_signal(task->wait_status) && slots.total == 0) {
        if (task->dir == TC_DIRECTION::SEND && tc_get_shutdown(ws->ctl) == 0)
            settle_connections(node, ts_of(ws), task->router_counted ? task->conn : TC_NO_CONN, done);
        return {};
    }

    // A task killed before its step's sync left records that only the
    // kernel holds: made durable before anything is built on them.
    if (const zel::records_result r = zel::records::of(node).sync(); !r.ok())
        return text("the node's records cannot be made durable: %s", r.cause.c_str());
    // A task killed between an object's record and its file left the file.
    if (const std::string left = zelfs::admin_remove_unnamed_files(node); !left.empty())
        return text("the file server's objects cannot be cleared: %s", left.c_str());
    // The agents' own operations end the process while the node shuts
    // down; the rest waits for the recovery after the node's restart.
    if (tc_get_shutdown(ws->ctl) != 0) {
        done.push_back("the node is shutting down: entries and MU_IDs are left to the next recovery");
        return {};
    }
    err = check_and_repair(ws, tables, done);
    if (!err.empty()) return err;
    // The listener cannot tell what its task had counted: on a node where no
    // task lives any more it recounts, as the person's command does.
    if ((!task || !task->router_counted) && slots.live == 0) zero_counts(node, ws, tables, done);

    const uint16_t count = ws->ctl->conn_count < TC_MAX_CONNECTIONS ? ws->ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t c = 0; c < count; ++c) {
        for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
            tc_sema_take(ws, tables[d], "recover", kModule);
            clamp_conversations(ws, c, d, done);
            tc_sema_give(ws, tables[d], "recover", kModule);
            requeue_read_cmus(node, ws, tables[d], c, d, done);
        }
        if (ws->ctl->conn[c].conn_type == static_cast<uint8_t>(CONN_TYPE::TCPIP))
            recover_entries(node, ts_of(ws), c, done);
        else
            recover_receptions(ws, tables[1], c, done);
    }
    recover_orphans(node, ws, done);
    // What was given back leaves the node as a live task would have left it.
    err = check_and_repair(ws, tables, done);
    return err;
}

}  // namespace

bool ended_by_signal(int wait_status) { return WIFSIGNALED(wait_status); }

std::string recover_after_end(const std::string& node, const ended_task& task, std::vector<std::string>& done) {
    return recover(node, &task, done);
}

void recover_child(const std::string& node, const ended_task& task) {
    std::vector<std::string> done;
    const std::string err = recover_after_end(node, task, done);
    for (const std::string& line : done) std::fprintf(stderr, "zelnode: recover: %s\n", line.c_str());
    if (!err.empty()) std::fprintf(stderr, "zelnode: recover: %s\n", err.c_str());
}

int cmd_recover(const std::string& node, const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "zelnode: recover: unexpected argument '%s'\n", args[0].c_str());
        return EXIT_USAGE;
    }
    std::vector<std::string> done;
    look_at_older_records();
    make_segments_of_other_size_again();
    const std::string err = recover(node, nullptr, done);
    for (const std::string& line : done) std::printf("%s\n", line.c_str());
    if (!err.empty()) {
        std::fprintf(stderr, "zelnode: recover: node %s: %s\n", node.c_str(), err.c_str());
        return EXIT_FAILED;
    }
    std::printf("node %s recovered\n", node.c_str());
    return EXIT_DONE;
}

}  // namespace zelnode
