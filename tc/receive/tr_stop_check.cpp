/*
 * Runs the shutdown check first, then turns either of two stop requests into one TC_STOP answer.
 */
#include "tc/receive/tr_stop_check.h"

#include "tc/common/moxtucm2_services.h"

TC_EVENT tr_stop_check(tr_tws* ws) {
    tws* t = tr_common(ws);
    tu_chk_shutdown(t);
    const bool stop_now = tc_get_exit_flag(t->ctl) == static_cast<int16_t>(TC_EXIT_FLAG::STOP_NOW);
    return stop_now || co_header(ws)->stop_request != 0 ? TC_STOP : TC_GO_ON;
}
