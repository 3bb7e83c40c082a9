// The receive agent's own TC_EVENT values, beside the shared ones of
// tc/common/tc_event.h (which never give these numbers another meaning).
#pragma once

#include "tc/common/tc_event.h"

constexpr TC_EVENT TC_RCV_SVC_ERROR = TC_SVC_ERROR;     // the partner reported a conversation-service error
constexpr TC_EVENT TC_RCV_MU_DONE = 44;                 // the received MU has been dealt with
constexpr TC_EVENT TC_RCV_CMU_FAILED = 45;              // a control-MU handler failed to deal with the MU
constexpr TC_EVENT TC_RCV_DISCARD_CLOSE_FAILED = 46;    // discarded, but closing its agent file failed
constexpr TC_EVENT TC_RCV_REGISTRY_UNSET = 47;          // the receive registry was never reset (flag X'1')
constexpr TC_EVENT TC_RCV_REPORT_QUEUED = 51;           // the DMU ended with an error report queued
constexpr TC_EVENT TC_RCV_ABEND = 52;                   // give up the conversation with an abnormal deallocation
constexpr TC_EVENT TC_RCV_MU_ID_STATE_ERROR = 55;       // the MU_ID's registry state does not allow this MU
constexpr TC_EVENT TC_RCV_MU_ID_ZERO = 58;              // a DTMU or DRMU carries MU_ID 0
constexpr TC_EVENT TC_RCV_SUSP_TERM_DONE = 59;          // suspended or discarded, MU_ID registered, REMU queued
constexpr TC_EVENT TC_RCV_MU_ID_FINISHED = 60;          // the MU_ID is already COMPLETED or PURGED
constexpr TC_EVENT TC_RCV_SUSPENDED = 61;               // open objects ended, distribution kept for a restart
constexpr TC_EVENT TC_RCV_SUSPEND_FAILED = 62;          // closing the agent file failed while suspending
constexpr TC_EVENT TC_RCV_ERR_NO_MU_ID = 63;            // an MU without MU_ID is answered with a REMU
constexpr TC_EVENT TC_RCV_MU_ID_TERMINATED = 64;        // the MU_ID is registered TERMINATED
constexpr TC_EVENT TC_RCV_MU_ID_OUT_OF_WINDOW = 65;     // the MU_ID lies outside the receive window
constexpr TC_EVENT TC_RTS_RECEIVED = 112;               // the partner asked for the send right

// The outcome classes of one CPI-C Receive (internal to the receive manager).
constexpr TC_EVENT TC_RCV_RECORD_COMPLETE = 140;
constexpr TC_EVENT TC_RCV_RECORD_PART = 142;
constexpr TC_EVENT TC_RCV_SEND_ONLY = 143;
constexpr TC_EVENT TC_RCV_CONFIRM_SEND = 144;
constexpr TC_EVENT TC_RCV_CONFIRM = 145;
constexpr TC_EVENT TC_RCV_CONFIRM_DEALLOC = 146;
constexpr TC_EVENT TC_RCV_REQUEST_TO_SEND = 147;
constexpr TC_EVENT TC_RCV_RECORD_AND_SEND = 148;
constexpr TC_EVENT TC_RCV_RECORD_AND_DEALLOC = 149;

constexpr TC_EVENT TC_RCV_END_AFTER_SEND = 1001;        // receiving is over: one more send turn, then deallocate
constexpr TC_EVENT TC_RCV_GOT_DMU = 1011;               // classes of the received unit
constexpr TC_EVENT TC_RCV_GOT_CQMU = 1012;
constexpr TC_EVENT TC_RCV_GOT_PRMU = 1013;
constexpr TC_EVENT TC_RCV_GOT_SEMU = 1014;
constexpr TC_EVENT TC_RCV_GOT_RRMU = 1015;
constexpr TC_EVENT TC_RCV_GOT_UNKNOWN = 1016;
constexpr TC_EVENT TC_RCV_PREPARSE_FAILED = 1017;       // the unit is too short or its preparse failed
constexpr TC_EVENT TC_RCV_DMU_START = 1021;             // entry input of the distribution reception machine
constexpr TC_EVENT TC_RCV_MU_ID_ACCEPTED = 1022;        // the MU_ID is registered IN TRANSIT for this MU
constexpr TC_EVENT TC_RCV_INSTANCE_NOT_NEWER = 1023;    // a DCMU whose instance is not newer than the registered one
constexpr TC_EVENT TC_RCV_MORE_DATA = 1024;             // the MU continues in further records
constexpr TC_EVENT TC_RCV_HEADER_PARSED = 1025;         // the MU header is parsed
constexpr TC_EVENT TC_RCV_AGENT_FIRST = 1026;           // pieces of the agent object
constexpr TC_EVENT TC_RCV_AGENT_MIDDLE = 1027;
constexpr TC_EVENT TC_RCV_AGENT_LAST = 1028;
constexpr TC_EVENT TC_RCV_AGENT_WHOLE = 1029;
constexpr TC_EVENT TC_RCV_SERVER_FIRST = 1030;          // pieces of the server object
constexpr TC_EVENT TC_RCV_SERVER_MIDDLE = 1031;
constexpr TC_EVENT TC_RCV_SERVER_LAST = 1032;
constexpr TC_EVENT TC_RCV_SERVER_WHOLE = 1033;
constexpr TC_EVENT TC_RCV_SUFFIX = 1034;                // the DS suffix (X'157F') arrived
constexpr TC_EVENT TC_RCV_OBJECT_REFUSED = 1035;        // the file server refused the server object's data
constexpr TC_EVENT TC_RCV_CRMU_QUEUED = 1036;           // handed over, CRMU queued
constexpr TC_EVENT TC_RCV_CRMU_QUEUE_FULL = 1037;       // handed over, control-MU queue full
constexpr TC_EVENT TC_RCV_REMU_QUEUED = 1038;           // error sent, distribution suspended or discarded, REMU queued
constexpr TC_EVENT TC_RCV_TERMINATED = 1039;            // distribution discarded and MU_ID registered TERMINATED
constexpr TC_EVENT TC_RCV_ERROR_SENT = 1040;            // the error was signalled to the partner
constexpr TC_EVENT TC_RCV_SEND_REMU = 1041;             // send an error report for the current MU
constexpr TC_EVENT TC_RCV_SERVER_ACCEPTED = 1042;       // the header names no server or the accepted one
constexpr TC_EVENT TC_RCV_SERVER_REFUSED = 1043;        // the header names another server
constexpr TC_EVENT TC_RCV_CHECK_DTMU = 1051;            // entry inputs of the MU_ID handler
constexpr TC_EVENT TC_RCV_CHECK_DRMU = 1052;
constexpr TC_EVENT TC_RCV_CHECK_DCMU = 1053;
constexpr TC_EVENT TC_RCV_IN_WINDOW = 1054;             // the MU_ID against the receive window
constexpr TC_EVENT TC_RCV_BELOW_WINDOW = 1055;
constexpr TC_EVENT TC_RCV_ABOVE_WINDOW = 1056;
constexpr TC_EVENT TC_RCV_HAND_OVER = 1061;             // entry input of the hand-over machine
constexpr TC_EVENT TC_RCV_HANDED_OVER = 1062;           // released, MU_ID completed, routing notice written
constexpr TC_EVENT TC_RCV_TERMINATE = 1071;             // discard and terminate without asking for the error action
constexpr TC_EVENT TC_RCV_SEMU_NO_MU_ID = 1081;         // the received SEMU carries no MU_ID

// Every event of the one numbering, each once (an alias such as
// TC_RCV_SVC_ERROR, one event under two names, is not listed): no two may
// share a number, or a machine's table would take one input for the other.
// The tree's tests check that every event declared here or in
// tc/common/tc_event.h is in the list.
inline constexpr TC_EVENT TC_ALL_EVENTS[] = {
    TC_START, TC_STEP_DONE, TC_STEP_FAILED,
    TC_NOTHING, TC_CONV_OK, TC_CONV_FAILED, TC_PARTNER_ERROR,
    TC_PROTOCOL_ERROR, TC_OBJECT_OK, TC_OBJECT_FAILED, TC_DISCARDED,
    TC_DISCARD_READ_FAILED, TC_RETAINED, TC_RETAIN_READ_FAILED, TC_REGISTRY_DONE,
    TC_SUB_FAILED, TC_SUB_DONE, TC_DMU_ENDED, TC_DMU_SENT,
    TC_EXCEPT_DONE, TC_SEND_ERROR_FAILED, TC_SVC_ERROR, TC_ALLOC_FAILED,
    TC_END_ABEND, TC_END_FAILED, TC_END_NORMAL, TC_PARTNER_DEALLOC,
    TC_RETRY_SUSPENDED, TC_RETRY_TERMINATED, TC_NOT_RETRIABLE, TC_RETRY_NO_RESTART,
    TC_RETRY_RESTART, TC_RETRY_EXHAUSTED, TC_NO_MU_ID, TC_CONV_FAIL_KNOWN,
    TC_CONV_FAIL_NEW, TC_GO_ON, TC_STOP, TC_START_ROUTER,
    TC_START_PARTNER, TC_PARTNER_ENDS, TC_SEND_CMUS, TC_PARSE_ERROR,
    TC_PROGRAM_ERROR_RECEIVED, TC_RECEIVE, TC_ACCEPT_FAILED, TC_SENT,
    TC_RECEIVED, TC_SEND, TC_SEND_MORE, TC_RETAIN_HOLD,
    TC_RETAIN, TC_TERMINATE, TC_TERM_REPORT, TC_TERM_DISCARD,
    TC_BUILD_MORE, TC_BUILD_SERVER_NEXT, TC_BUILD_COMPLETE, TC_BUILD_ERROR,
    TC_SERVER_DATA_END, TC_DMU_PROTOCOL_ERROR, TC_CRMU_NOT_RECEIVED, TC_CRMU_IN_TRANSIT,
    TC_CRMU_SUSPENDED, TC_CRMU_TERMINATED, TC_CRMU_COMPLETED, TC_CRMU_PURGED,
    TC_PURGE, TC_PURGE_COMPLETED, TC_SEND_ALL, TC_SEND_CMUS_ONLY,
    TC_CMU_SENT, TC_CMU_QUEUE_EMPTY, TC_NO_WORK, TC_GOT_CRMU,
    TC_GOT_REMU, TC_GOT_RAMU, TC_CRMU_DONE, TC_REMU_DONE,
    TC_SNACR_PARSED, TC_SNACR_PENDING, TC_CC_SEND, TC_CC_RECEIVE,
    TC_CC_CRMU, TC_CC_DMU_DONE, TC_RELEASE, TC_RELEASE_QUERY,
    TC_REGISTRY_FREE, TC_REGISTRY_BUSY, TC_TURN_AROUND, TC_WORK_NEW,
    TC_WORK_RESTART, TC_WORK_RESEND, TC_RESYNCH_NEEDED, TC_RESYNCH_DONE,
    TC_BUILD_FIRST, TC_BUILD_NEXT, TC_BUILD_LAST, TC_REG_INSPECT,
    TC_REG_ASSIGN, TC_REG_IN_TRANSIT, TC_REG_INSTANCE, TC_REG_INSTANCE_CURRENT,
    TC_REG_INSTANCE_OLD, TC_REG_NOT_RECEIVED, TC_REG_NOT_ASSIGNED, TC_REG_TRANSFER_PENDING,
    TC_REG_CQMU_PENDING, TC_REG_TERMINATION_PENDING, TC_REG_RETRY_PENDING, TC_REG_SUSPENDED,
    TC_REG_PURGED, TC_REG_COMPLETED, TC_REG_TERMINATED, TC_REG_INSTANCE_NEWER,
    TC_REG_INSTANCE_SAME, TC_REG_INSTANCE_OLDER, TC_RCV_MU_DONE, TC_RCV_CMU_FAILED,
    TC_RCV_DISCARD_CLOSE_FAILED, TC_RCV_REGISTRY_UNSET, TC_RCV_REPORT_QUEUED, TC_RCV_ABEND,
    TC_RCV_MU_ID_STATE_ERROR, TC_RCV_MU_ID_ZERO, TC_RCV_SUSP_TERM_DONE, TC_RCV_MU_ID_FINISHED,
    TC_RCV_SUSPENDED, TC_RCV_SUSPEND_FAILED, TC_RCV_ERR_NO_MU_ID, TC_RCV_MU_ID_TERMINATED,
    TC_RCV_MU_ID_OUT_OF_WINDOW, TC_RTS_RECEIVED, TC_RCV_RECORD_COMPLETE, TC_RCV_RECORD_PART,
    TC_RCV_SEND_ONLY, TC_RCV_CONFIRM_SEND, TC_RCV_CONFIRM, TC_RCV_CONFIRM_DEALLOC,
    TC_RCV_REQUEST_TO_SEND, TC_RCV_RECORD_AND_SEND, TC_RCV_RECORD_AND_DEALLOC, TC_RCV_END_AFTER_SEND,
    TC_RCV_GOT_DMU, TC_RCV_GOT_CQMU, TC_RCV_GOT_PRMU, TC_RCV_GOT_SEMU,
    TC_RCV_GOT_RRMU, TC_RCV_GOT_UNKNOWN, TC_RCV_PREPARSE_FAILED, TC_RCV_DMU_START,
    TC_RCV_MU_ID_ACCEPTED, TC_RCV_INSTANCE_NOT_NEWER, TC_RCV_MORE_DATA, TC_RCV_HEADER_PARSED,
    TC_RCV_AGENT_FIRST, TC_RCV_AGENT_MIDDLE, TC_RCV_AGENT_LAST, TC_RCV_AGENT_WHOLE,
    TC_RCV_SERVER_FIRST, TC_RCV_SERVER_MIDDLE, TC_RCV_SERVER_LAST, TC_RCV_SERVER_WHOLE,
    TC_RCV_SUFFIX, TC_RCV_OBJECT_REFUSED, TC_RCV_CRMU_QUEUED, TC_RCV_CRMU_QUEUE_FULL,
    TC_RCV_REMU_QUEUED, TC_RCV_TERMINATED, TC_RCV_ERROR_SENT, TC_RCV_SEND_REMU,
    TC_RCV_SERVER_ACCEPTED, TC_RCV_SERVER_REFUSED, TC_RCV_CHECK_DTMU, TC_RCV_CHECK_DRMU,
    TC_RCV_CHECK_DCMU, TC_RCV_IN_WINDOW, TC_RCV_BELOW_WINDOW, TC_RCV_ABOVE_WINDOW,
    TC_RCV_HAND_OVER, TC_RCV_HANDED_OVER, TC_RCV_TERMINATE, TC_RCV_SEMU_NO_MU_ID,
};

constexpr bool tc_events_distinct() {
    for (const TC_EVENT a : TC_ALL_EVENTS) {
        int same = 0;
        for (const TC_EVENT b : TC_ALL_EVENTS) same += a == b;
        if (a == TC_NO_INPUT || same != 1) return false;
    }
    return true;
}
static_assert(tc_events_distinct(), "two events of the one numbering share a number (or one is 0)");
