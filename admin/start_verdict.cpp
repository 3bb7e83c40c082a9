// The router's start judges its agent's run from the node's state for the
// connection, read before and after the run: the agents end with 0 also
// when a conversation failed in the middle of a distribution, and the log
// that would say so may be full. A distribution the agent took has either
// left the transmission list (delivered, terminated into a report, or ended
// without one, which the agent counts in the node's shm/.ended), or still
// stands there with its MU_ID's state, which the next start resumes.
#include "admin/start_verdict.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/zelnode.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/cpic/moxtufsm.h"
#include "tc/formats/ds_control_block.h"
#include "tc/receive/moxtrtop.h"
#include "tc/send/moxtstop.h"
#include "tc/tcpip/moxtutcp.h"
#include "zel_cursor.h"
#include "zelco.h"

namespace zelnode {
namespace {

// ---------------------------------------------------------------- reading the state

template <typename Entry, typename Segment>
const Entry* linked(const Segment* seg, const Entry* (*at)(const Segment*, int32_t), int32_t index, uint16_t entries) {
    // The range check comes before the accessor call, because the index is read from a shared
    // segment and could lie outside the table. With 100 entries, indexes 0 to 99 pass, while -1
    // and 100 give null.
    if (index < 0 || index >= entries) return nullptr;
    const Entry* e = at(seg, index);
    // An entry in range but not in use counts as no entry, so a walk that reaches one stops
    // instead of reporting its leftover fields.
    return e->in_use ? e : nullptr;
}

// Lists what stands in the connection's transmission queues, one priority after the other. The
// caller holds the connection's table semaphore, which keeps the links still during the walk.
void read_send_side(const node_segments& seg, uint16_t conn, run_snapshot& s) {
    for (const tc_tx_prty_queue& q : seg.txlist->conn[conn].prty) {
        unsigned steps = 0;
        // The step count bounds the walk of each queue: a chain that loops back on itself ends
        // after tx_entries steps instead of holding the semaphore forever.
        for (int32_t i = q.first; i != TC_NO_ENTRY && steps < seg.tx_entries; ++steps) {
            const tc_tx_entry* e = linked<tc_tx_entry>(seg.txlist, tc_tx_entry_at, i, seg.tx_entries);
            if (!e) break;
            queued_dist d;
            d.sl_id = e->sl_entry_id;
            d.ready = e->ready_state;
            // Only whether a timer runs is kept, not its time. judge_send_side uses it to tell a
            // distribution waiting for its retry from one that is merely left over.
            d.retry_timer = e->timer_start != 0;
            // A distribution without a usable MU_ID entry is still listed; its MU_ID fields then
            // keep their defaults, and judge_send_side describes it by its ready state.
            if (const tc_muid_entry* m = linked<tc_muid_entry>(seg.muid, tc_muid_entry_at, e->muid_index,
                                                               seg.muid_entries)) {
                d.mu_id = m->mu_id;
                d.mu_state = m->state;
            }
            s.dists.push_back(d);
            i = e->next;
        }
    }
}

// Walks the connection's MU_ID registry for the receive direction, since a reception has no
// transmission entry to be found by. It needs the receive side's table semaphore, which
// read_run_snapshot takes.
void read_receive_side(const node_segments& seg, uint16_t conn, run_snapshot& s) {
    const tc_muid_registry& reg = seg.muid->registry[conn][static_cast<uint16_t>(TC_DIRECTION::RECEIVE)];
    unsigned steps = 0;
    for (int32_t i = reg.first; i != TC_NO_ENTRY && steps < seg.muid_entries; ++steps) {
        const tc_muid_entry* m = linked<tc_muid_entry>(seg.muid, tc_muid_entry_at, i, seg.muid_entries);
        if (!m) break;
        // Only these two states mean a reception that was begun and not completed. Entries in
        // other states are passed over but still followed to the next one.
        if (m->state == static_cast<uint16_t>(MUID_STATE::IN_TRANSIT) ||
            m->state == static_cast<uint16_t>(MUID_STATE::SUSPENDED))
            s.receptions.push_back({m->mu_id, m->state, m->instance});
        i = m->next;
    }
}

// The routing notices, and after the run the reports that name one of the
// distributions listed before it.
void read_routing(tws* ws, const run_snapshot* before, run_snapshot& s) {
    // A null before marks the snapshot taken ahead of the run: it stores only the notice ids. The
    // snapshot after the run compares its own ids with those and looks into the new ones.
    co_secq_handle notices = 0;
    if (co_open_secq(ws, TC_RTQ_QUEUE.name, &notices, TC_SECQ_COUNT, TC_RTQ_QUEUE.element_size,
                     TC_RTQ_QUEUE.mode) != 0) {
        s.error = std::string("the routing queue ") + TC_RTQ_QUEUE.name + " cannot be opened";
        return;
    }
    // Sized for as many ids as the queue can have, then cut to the count the listing gives.
    std::vector<uint16_t> ids(CO_SECQ_ID_COUNT);
    uint32_t count = 0;
    if (co_list_secq(ws, notices, ids.data(), static_cast<uint32_t>(ids.size()), &count) != 0) {
        s.error = "the routing queue cannot be listed";
        // With no ids the loop below does nothing and the queue is still closed at the end. The
        // error set above makes judge_agent_run give up its judgement.
        count = 0;
    }
    ids.resize(count);
    s.notices = ids;
    std::vector<uint8_t> element(CO_SECQ_MAX_ELEMENT);
    // Without an earlier snapshot the loop runs over an empty list, so no notice is opened before
    // the run.
    for (uint16_t id : before ? ids : std::vector<uint16_t>{}) {
        // A notice that already stood there belongs to earlier work and must not be credited to
        // this run.
        if (std::find(before->notices.begin(), before->notices.end(), id) != before->notices.end()) continue;
        uint8_t notice[64];
        uint32_t length = sizeof notice;
        uint8_t key[8];
        uint16_t sl_id = 0;
        // The reader is laid over the buffer before it is filled; it is first read after the fetch
        // has succeeded and the length has been checked.
        zel::byte_reader r(notice, sizeof notice);
        // A notice that cannot be fetched or has another size is skipped without an error. The
        // router may have taken it since the listing, as no table semaphore is held here.
        if (co_getelt_secq(ws, notices, notice, &length, id, key) != 0 || length != sizeof(ds_routing_notice) ||
            !r.get_u16_le(sl_id))
            continue;
        length = static_cast<uint32_t>(element.size());
        // The notice carries only the id of a secure-list entry. The control block that says what
        // the entry is comes from this second queue, and an entry shorter than the header is
        // skipped.
        if (co_getelt_secq(ws, ws->seq_queue, element.data(), &length, sl_id, key) != 0 || length < DS_CB_HEADER_SIZE)
            continue;
        ds_control_block cb;
        std::memcpy(&cb, element.data(), sizeof cb);
        if (cb.entry_type != static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT)) continue;
        // related_sl_id names the distribution a report is about. A report on something that was
        // not queued for this connection before the run says nothing about this agent.
        const bool listed = std::any_of(before->dists.begin(), before->dists.end(),
                                        [&](const queued_dist& d) { return d.sl_id == cb.related_sl_id; });
        if (!listed) continue;
        const ds_node_names none{};
        // Any non-zero byte in the receiver names marks the report as one caused by the partner's
        // refusal; all zero bytes mark a termination on this side. judge_send_side sorts its
        // findings by this flag.
        s.reports.push_back({cb.related_sl_id, std::memcmp(&cb.receiver_names, &none, sizeof none) != 0});
    }
    // Closing a queue that was only read: nothing is left to do when it fails.
    (void)co_close_secq(ws, notices);
}

}  // namespace

// Takes the state in two steps: flags, hold and lists under the direction's table semaphore, then,
// for the send side, the routing queue and the count of unreported ends. A failure on the way
// returns what was read so far with error set, so a caller must look at error first.
run_snapshot read_run_snapshot(const std::string& node, uint16_t conn, TC_DIRECTION dir, const run_snapshot* before) {
    run_snapshot s;
    agent_view view(node);
    tws* ws = view.ws();
    if (!ws) {
        s.error = view.error();
        return s;
    }
    const node_segments& seg = view.segments();
    const auto d = static_cast<uint16_t>(dir);
    co_sema_handle table = ws->table_sema;   // the view holds the send side's
    // The receive side has a table semaphore of its own, opened here in place of the send side's.
    // Reading the receive registry under the other one would not keep a receiving agent out.
    if (dir == TC_DIRECTION::RECEIVE && co_open_sema4(ws, TC_RCV_SEMA, &table, 0, 1) != 0) {
        s.error = std::string("semaphore ") + TC_RCV_SEMA + " cannot be opened";
        return s;
    }
    if (co_req_sema4(ws, table, 0) != 0) {
        s.error = "the connection's table semaphore cannot be taken";
        return s;
    }
    // Everything from here to the release is read in one hold of the semaphore, so the flags and
    // the lists describe the same moment for those who change them under it.
    s.exit_flag = tc_get_exit_flag(seg.ctl);
    s.shutdown = tc_get_shutdown(seg.ctl);
    s.hold_type = seg.ctl->hold.entry[conn].hold_type;
    s.registry_flags = seg.muid->registry[conn][d].registry_flags;
    s.failed_alloc = seg.ctl->conn[conn].failed_alloc_time[d];
    if (dir == TC_DIRECTION::SEND)
        read_send_side(seg, conn, s);
    else
        read_receive_side(seg, conn, s);
    // Releasing a semaphore held: a failure leaves nothing to undo.
    (void)co_clear_sema4(ws, table);
    // Queue reads are made after the release, so that they do not keep agents waiting for the
    // table. Receptions create none of the reports looked for, so the receive side skips this.
    if (dir == TC_DIRECTION::SEND) {
        read_routing(ws, before, s);
        // The first error is kept: it is the one judge_agent_run prints.
        if (s.error.empty()) s.error = tc_read_unreported_ends(node, conn, &s.ended_unreported);
    }
    return s;
}

namespace {

// ---------------------------------------------------------------- the agent's lines

// What a person does about a failure the agent logged: the message and the
// advice, NODE standing for the node's folder and SYMDEST for the
// connection's symbolic destination.
struct failure_advice {
    uint32_t msg;
    // Tells apart failures that share one message number. An empty text is found in every line, so
    // the number alone then decides.
    const char* text;   // part of the line the advice is for, "" any
    const char* advice;
};
// Shared by two rows of the table, since a failed CMINIT and a failed side-information lookup are
// put right by the same line. The capital words NODE and SYMDEST are replaced when it is printed.
constexpr char SIDE_INFO_ADVICE[] =
    "add the line \"SYMDEST PARTNER-LU MODE TP-NAME ADDRESS\" (ADDRESS a socket path or HOST:PORT) to "
    "NODE/cpic/sideinfo";
constexpr failure_advice ADVICE[] = {
    {TU_MSG_NO_RESERVED_PORT, "", "local ports below 1024 are root's: as another user set ZEL_TCP_LOCAL_PORTS=LOW-HIGH "
                                  "(a range above 1023, for example 39000-39999) for the start; a port of the range "
                                  "must be free"},
    {TU_MSG_SERVICE_NOT_FOUND, "", "add a line \"SERVICE PORT/tcp\" for the service named above (the partner's port) to "
                                   "NODE/services, which is read before /etc/services"},
    {TU_MSG_HOST_NOT_FOUND, "", "the connection's host name must resolve to an internet address (/etc/hosts, DNS)"},
    {TU_MSG_CONNECT_FAILED, "", "the partner must listen at the host and port named above"},
    {TU_CPIC_MSG_CALL_FAILED, "CMINIT", SIDE_INFO_ADVICE},
    {TU_CPIC_MSG_SIDE_INFO, "", SIDE_INFO_ADVICE},
};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text. A replacement that contains the searched word,
    // such as a folder named /srv/NODE, is therefore not replaced again, which would never end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The severity letter of a log line ("date time task[pid] number IDENT:
// text", the identifier's last letter), 0 for another line.
char line_severity(const std::string& line) {
    // Steps over four blanks (after date, time, task and number) to reach the identifier. For "D T
    // zeltr[7] 120 ABCE: text" it stops at ABCE, and the character before the colon gives E.
    size_t at = 0;
    for (int field = 0; field < 4; ++field) {
        at = line.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    const size_t colon = line.find(':', at);
    // Refuses a line with no colon, an empty identifier, or a blank before the colon. Without the
    // last test a colon somewhere in the message text would be taken for the identifier's end.
    if (colon == std::string::npos || colon == at || line.find(' ', at) < colon) return 0;
    return line[colon - 1];
}

// The agent's own lines of this run, as far as the log took them.
struct agent_lines {
    std::vector<std::string> shown;   // its E and W lines
    std::vector<const failure_advice*> advice;
    // Second evidence beside the connection's failed allocation time, which judge_agent_run
    // compares between the snapshots.
    bool alloc_failed = false;
};

// Reads the log from the position noted before the agent was started and keeps the lines written
// under its process id.
agent_lines read_agent_lines(const agent_run& r) {
    agent_lines out;
    const std::string tag = "[" + std::to_string(r.pid) + "]";
    std::string task, msg;
    for (const std::string& line : node_log_lines(r.node, r.log_from)) {
        // The tag must end the task field, brackets included, so process 23 does not match
        // "zeltcps[123]". The size is tested first because the subtraction in the compare would
        // wrap for a shorter field.
        if (!log_line_fields(line, &task, &msg) || task.size() < tag.size() ||
            task.compare(task.size() - tag.size(), tag.size(), tag) != 0)
            continue;
        const auto is = [&msg](uint32_t number) { return msg == std::to_string(number); };
        if (is(TU_MSG_ALLOC_FAILED)) out.alloc_failed = true;
        const char severity = line_severity(line);
        if (severity == 'E' || severity == 'W') out.shown.push_back(line);
        // Advice is looked for in lines of every severity, and a row is taken once however often
        // its message was logged. The pointers stay valid because ADVICE is static.
        for (const failure_advice& a : ADVICE)
            if (is(a.msg) && line.find(a.text) != std::string::npos &&
                std::find(out.advice.begin(), out.advice.end(), &a) == out.advice.end())
                out.advice.push_back(&a);
    }
    // A failed side-information lookup ends the start before any allocation.
    if (!out.advice.empty()) out.alloc_failed = true;
    return out;
}

// ---------------------------------------------------------------- the verdict

struct findings {
    std::vector<std::string> undelivered, terminated, answered;
};

const char* ready_text(uint16_t ready) {
    // NOT_READY and any value outside the enumeration both end as "waiting", so a damaged field
    // still gives a printable word.
    switch (static_cast<TX_READY_STATE>(ready)) {
        case TX_READY_STATE::NEW: return "not sent";
        case TX_READY_STATE::RESUME: return "to be resumed";
        case TX_READY_STATE::RESEND: return "to be sent again";
        case TX_READY_STATE::NOT_READY: break;
    }
    return "waiting";
}

// Starts from the distributions listed before the run and looks each up in the later snapshot by
// its secure-list id. Distributions queued while the agent ran are therefore not held against it.
findings judge_send_side(const agent_run& r) {
    findings f;
    for (const queued_dist& b : r.before.dists) {
        const std::string name = "secure-list entry " + std::to_string(b.sl_id);
        const auto a = std::find_if(r.after.dists.begin(), r.after.dists.end(),
                                    [&b](const queued_dist& d) { return d.sl_id == b.sl_id; });
        // Gone from the list: only a report made during the run can tell an ending from a
        // delivery.
        if (a == r.after.dists.end()) {
            const auto rep = std::find_if(r.after.reports.begin(), r.after.reports.end(),
                                          [&b](const made_report& m) { return m.about == b.sl_id; });
            if (rep == r.after.reports.end())
                continue;   // delivered, or ended without a report: counted below
            if (rep->partner_refused)
                f.answered.push_back(name + ": refused by the partner's error report; the report to its origin, with "
                                            "the partner's condition report, is handed to routing (zelnode routing)");
            else
                f.terminated.push_back(name + ": terminated; the report to its origin is handed to routing "
                                              "(zelnode routing)");
            continue;
        }
        // Tells a refusal of this run from one that was already waiting when it began. An entry
        // still waiting unchanged is named in no list.
        const bool changed = a->ready != b.ready || a->mu_id != b.mu_id || a->mu_state != b.mu_state ||
                             a->retry_timer != b.retry_timer;
        // No MU_ID, a running timer and NOT_READY together mean the MU_ID was given up and the
        // distribution waits for its retry. That is an answer from the partner and not a broken
        // conversation, so it must not reach the undelivered list.
        if (a->mu_id == 0 && a->retry_timer && a->ready == static_cast<uint16_t>(TX_READY_STATE::NOT_READY)) {
            if (changed)
                f.answered.push_back(name + ": refused by the partner's error report; it waits for its retry, which "
                                            "the next start sends");
            continue;
        }
        // What is still listed counts as undelivered even if the agent did not touch it. With a
        // MU_ID its state is shown, otherwise the ready state.
        if (a->mu_id != 0)
            f.undelivered.push_back(name + ": MU_ID " + std::to_string(a->mu_id) + " " + muid_state_name(a->mu_state));
        else
            f.undelivered.push_back(name + ": " + ready_text(a->ready));
    }
    // A distribution ended without a report (its originator asked for none)
    // leaves the list as a delivered one does: the agent counted it as it
    // discarded it. The counts only grow, so their difference is this run's.
    const uint32_t refused = r.after.ended_unreported.refused - r.before.ended_unreported.refused;
    // With 3 counted before the run and 5 after it, 2 are named. They have no entry left to name
    // them by, so only the number is printed.
    const uint32_t terminated = r.after.ended_unreported.terminated - r.before.ended_unreported.terminated;
    const char* no_report = " (their originators asked for no report)";
    if (refused > 0)
        f.answered.push_back(std::to_string(refused) + " distribution(s) refused by the partner's error report and "
                                                       "discarded" + no_report);
    if (terminated > 0)
        f.terminated.push_back(std::to_string(terminated) + " distribution(s) terminated and discarded" + no_report);
    return f;
}

findings judge_receive_side(const agent_run& r) {
    findings f;
    // Goes the other way round than the send side: it starts from the later snapshot, because a
    // reception is created by the run itself.
    for (const open_reception& a : r.after.receptions) {
        // A reception that stands exactly as before was left by an earlier conversation and is not
        // this run's failure.
        if (std::find(r.before.receptions.begin(), r.before.receptions.end(), a) != r.before.receptions.end()) continue;
        f.undelivered.push_back("MU_ID " + std::to_string(a.mu_id) + " instance " + std::to_string(a.instance) + " " +
                                muid_state_name(a.state) + ": received in part");
    }
    return f;
}

int exit_status(int status) {
    // Follows the shell's convention: an exit code is passed on as it is, and an ending by signal
    // 9 becomes 128 + 9 = 137.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return EXIT_FAILED;
}

void print_list(const char* head, const std::vector<std::string>& items) {
    // An empty list prints no heading either, so callers can pass each list without a test.
    if (items.empty()) return;
    std::fprintf(stderr, "  %s:\n", head);
    for (const std::string& s : items) std::fprintf(stderr, "    %s\n", s.c_str());
}

void print_agent_lines(const agent_run& r, const agent_lines& lines) {
    if (lines.shown.empty())
        std::fprintf(stderr, "  its errors and warnings: none in %s/log/node.log (or the log could not take them)\n",
                     r.node.c_str());
    else
        std::fprintf(stderr, "  its errors and warnings, from %s/log/node.log:\n", r.node.c_str());
    for (const std::string& line : lines.shown) std::fprintf(stderr, "    %s\n", line.c_str());
    // NODE is filled in first and SYMDEST second; advice without these words comes out unchanged.
    for (const failure_advice* a : lines.advice)
        std::fprintf(stderr, "  what to do: %s\n",
                     replaced(replaced(a->advice, "NODE", r.node), "SYMDEST", r.symdest).c_str());
}

}  // namespace

// The checks run from the widest cause to the narrowest, and the first that holds decides the
// message and the exit code. A stopped node also leaves distributions undelivered, for example, so
// testing those first would hide the cause. Moving a check changes the code callers see.
int judge_agent_run(const agent_run& r) {
    const int code = exit_status(r.status);
    const bool signalled = WIFSIGNALED(r.status);
    const char* task = r.task.c_str();
    const char* conn = r.conn_name.c_str();
    const agent_lines lines = read_agent_lines(r);
    // One unreadable snapshot is enough to give up, since every finding is a comparison of the
    // two. The error from before the run is preferred when both have one.
    if (!r.after.error.empty() || !r.before.error.empty()) {
        std::fprintf(stderr, "zelnode: start: %s for %s ended (exit code %d), and the node's state cannot be read to "
                             "judge its run: %s\n",
                     task, conn, code, (r.before.error.empty() ? r.after.error : r.before.error).c_str());
        print_agent_lines(r, lines);
        // An agent's 0 must not pass for success when nothing could be compared.
        return code != 0 ? code : EXIT_FAILED;
    }
    const bool send = r.dir == TC_DIRECTION::SEND;
    // Worked out before the checks because nearly every branch prints the findings, whatever cause
    // it names.
    const findings f = send ? judge_send_side(r) : judge_receive_side(r);
    const auto print_findings = [&] {
        print_list(send ? "not delivered" : "not received whole", f.undelivered);
        print_list("terminated, for good", f.terminated);
        print_list("answered by the partner", f.answered);
        print_agent_lines(r, lines);
    };
    // SIGINT and SIGTERM run the agent's exit routine, which stops the node.
    const bool stopping = signalled && (WTERMSIG(r.status) == SIGINT || WTERMSIG(r.status) == SIGTERM);
    const std::string how = signalled ? "ended on signal " + std::to_string(WTERMSIG(r.status)) + " (" +
                                            strsignal(WTERMSIG(r.status)) + ")"
                                      : "(exit code " + std::to_string(code) + ")";

    // The flag's later value selects this branch and its earlier value only the wording: set
    // already, the agent was refused at its start; otherwise it was set during the run. It goes
    // before the shutdown test, so with both set the flag is what gets reported.
    if (r.after.exit_flag != 0) {
        if (r.before.exit_flag != 0)
            std::fprintf(stderr, "zelnode: start: %s did nothing for %s %s: the node's exit flag is %d, which "
                                 "refuses every agent's start\n",
                         task, conn, how.c_str(), int{r.after.exit_flag});
        else
            std::fprintf(stderr, "zelnode: start: %s for %s %s: the node's exit flag was set to %d while it ran\n",
                         task, conn, how.c_str(), int{r.after.exit_flag});
        print_findings();
        std::fprintf(stderr, "  let the agents run again with: zelnode exit-flag 0\n");
        return EXIT_EXIT_FLAG;
    }
    // As with the exit flag, a node stopped before the run means the agent did nothing. Otherwise
    // a signal is named as the cause only if the agent really ended on one.
    if (r.after.shutdown != 0) {
        if (r.before.shutdown != 0)
            std::fprintf(stderr, "zelnode: start: %s did nothing for %s %s: the node is stopped\n", task, conn,
                         how.c_str());
        else if (signalled)
            std::fprintf(stderr, "zelnode: start: %s for %s %s%s\n", task, conn, how.c_str(),
                         stopping ? "; its exit routine stopped the node" : "; the node is stopped");
        else
            std::fprintf(stderr, "zelnode: start: %s for %s %s ended early: the node was stopped while it ran\n",
                         task, conn, how.c_str());
        print_findings();
        show_stop_cause(r.node, stderr);
        return EXIT_NODE_STOPPED;
    }
    // Only a send run is judged by the hold; a receiving agent on a held connection goes on to the
    // checks below.
    if (send && r.after.hold_type != 0) {
        std::fprintf(stderr, "zelnode: start: %s for %s %s: the connection is held: %s\n", task, conn, how.c_str(),
                     hold_reason(r.after.hold_type, r.after.registry_flags).c_str());
        print_findings();
        std::fprintf(stderr, "  once its cause is removed, lift the hold with: zelnode release %s\n", conn);
        return EXIT_HELD;
    }
    // The connection's time of its last failed allocation moved, or (within
    // the same second as an earlier failure) the agent's own line says so.
    if (r.after.failed_alloc != r.before.failed_alloc || lines.alloc_failed) {
        std::fprintf(stderr, "zelnode: start: %s failed for %s %s: no conversation could be opened\n", task, conn,
                     how.c_str());
        print_findings();
        return EXIT_NO_CONVERSATION;
    }
    // A signal that did not stop the node (SIGKILL): the code says the
    // signal, as a shell's does; what was left is named all the same.
    if (signalled) {
        std::fprintf(stderr, "zelnode: start: %s for %s %s%s\n", task, conn, how.c_str(),
                     f.undelivered.empty() ? "" : send ? "; the next start resumes what it left"
                                                      : "; the partner's next conversation resumes what it left");
        print_findings();
        return code;
    }
    // Goes before the test for terminated distributions: when a run leaves both, the code says
    // that there is something to resume, and the printed lists name both.
    if (!f.undelivered.empty()) {
        std::fprintf(stderr, "zelnode: start: %s for %s %s: %zu distribution(s) %s: the conversation ended before "
                             "they were completed (its lines below say why); %s\n",
                     task, conn, how.c_str(), f.undelivered.size(), send ? "not delivered" : "received in part",
                     send ? "the next start resumes it" : "the partner's next conversation resumes it");
        print_findings();
        return EXIT_UNDELIVERED;
    }
    // Tested before the agent's own exit code, so a run that terminated distributions gives
    // EXIT_TERMINATED even when the agent ended with another code than 0.
    if (!f.terminated.empty()) {
        std::fprintf(stderr, "zelnode: start: %s for %s %s: it terminated distributions, which are not sent again\n",
                     task, conn, how.c_str());
        print_findings();
        return EXIT_TERMINATED;
    }
    // The agent failed without leaving a trace in the node's state, so its own code is all there
    // is to pass on.
    if (code != 0) {
        std::fprintf(stderr, "zelnode: start: %s failed for %s %s\n", task, conn, how.c_str());
        print_findings();
        return code;
    }
    // A refusal is a completed exchange: the partner has answered and nothing is left to resume.
    // It is printed for information, and the run still ends with EXIT_DONE.
    if (!f.answered.empty()) {
        std::fprintf(stderr, "zelnode: start: %s for %s: the partner answered distributions with its error report\n",
                     task, conn);
        print_list("answered by the partner", f.answered);
    }
    return EXIT_DONE;
}

}  // namespace zelnode
