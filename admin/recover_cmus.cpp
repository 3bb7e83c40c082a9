// The recovery's part for control MUs: those that ended tasks had taken
// (marked read) and never sent are queued again.
#include <string>
#include <vector>

#include "admin/recover_parts.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_cmuq.h"

namespace zelnode::recovery {

// A task reads a queued control MU (marked read, under the table semaphore)
// and removes it once sent, or marks it unread again when the send failed.
// One killed in between leaves it read: never sent and never freed, so that
// enough such kills fill the queue for good. Once no live task of the
// connection is left (judged under the same semaphore, so that no task can
// read meanwhile), every read entry is such an orphan and is queued again.
void requeue_read_cmus(const std::string& node, tws* ws, co_sema_handle table, uint16_t conn, uint16_t dir,
                       std::vector<std::string>& done) {
    static const char fn[] = "requeue_read_cmus";
    tc_sema_take(ws, table, fn, kModule);
    tc_cmuq_head& head = ws->cmuq_seg->head[conn][dir];
    unsigned requeued = 0;
    if (head.unread < head.count && !live_token_for(node, ws, conn)) {
        uint32_t steps_left = ws->cmuq_seg->pool.pool_max;
        for (int32_t index = head.first; index >= 0 && steps_left-- > 0 && head.unread < head.count;) {
            tc_cmuq_entry* e = tc_cmuq_at(ws, index, fn, kModule);
            if (e->read != 0) {
                e->read = 0;
                ++head.unread;
                ++requeued;
            }
            index = e->next;
        }
    }
    tc_sema_give(ws, table, fn, kModule);
    if (requeued)
        done.push_back(text("connection %u direction %u: %u control MUs that ended tasks had taken queued again",
                            unsigned{conn}, unsigned{dir}, requeued));
}

}  // namespace zelnode::recovery
