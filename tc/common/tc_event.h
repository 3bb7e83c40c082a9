// TC_EVENT: the one numbering of state-machine inputs and routine results of
// the transmission agents. A routine's result is its caller's next input;
// 0 is never an event and means "no further input".
//
// The send agent and the common services use the codes below; the receive
// agent adds its own (44-47, 51, 52, 55, 58-65, 112, 140-149, 1001-1081)
// beside its engine, never giving one of these another meaning; tr_event.h
// checks at compile time that no number has two names.
#pragma once

#include <cstdint>

using TC_EVENT = uint16_t;

constexpr TC_EVENT TC_NO_INPUT = 0;
constexpr TC_EVENT TC_START = 1;                    // first input of a machine
constexpr TC_EVENT TC_STEP_DONE = 2;                // a step succeeded: control MU queued or found, queue purged, released or removed, transmission entry released or removed, hold raised
constexpr TC_EVENT TC_STEP_FAILED = 3;              // a step failed: the control-MU queue is full
constexpr TC_EVENT TC_NOTHING = 4;                  // nothing found: no work, no queued control MU, no transmission entry for the MU_ID
constexpr TC_EVENT TC_CONV_OK = 5;                  // a conversation step succeeded
constexpr TC_EVENT TC_CONV_FAILED = 6;              // transport failure; the conversation is given up without deallocation
constexpr TC_EVENT TC_PARTNER_ERROR = 7;            // the partner signalled an error
constexpr TC_EVENT TC_PROTOCOL_ERROR = 8;           // protocol or program error on the conversation
constexpr TC_EVENT TC_OBJECT_OK = 9;                // an agent-object or server-object step succeeded
constexpr TC_EVENT TC_OBJECT_FAILED = 10;           // an agent-object or server-object step failed
constexpr TC_EVENT TC_DISCARDED = 11;               // the distribution was discarded
constexpr TC_EVENT TC_DISCARD_READ_FAILED = 12;     // discarded, but ending the server-object read failed
constexpr TC_EVENT TC_RETAINED = 13;                // the distribution was retained for a later attempt
constexpr TC_EVENT TC_RETAIN_READ_FAILED = 14;      // retained, but ending the server-object read failed
constexpr TC_EVENT TC_REGISTRY_DONE = 17;           // a registry request was carried out
constexpr TC_EVENT TC_SUB_FAILED = 20;              // a sub-machine failed (mostly: the control-MU queue was full)
constexpr TC_EVENT TC_SUB_DONE = 21;                // a sub-machine finished its work
constexpr TC_EVENT TC_DMU_ENDED = 22;               // handling of a distribution message unit ended after an exception
constexpr TC_EVENT TC_DMU_SENT = 23;                // the distribution message unit was sent completely
constexpr TC_EVENT TC_EXCEPT_DONE = 25;             // exception clean-up finished with the error MU queued
constexpr TC_EVENT TC_SEND_ERROR_FAILED = 26;       // signalling an error to the partner failed on the transport
constexpr TC_EVENT TC_SVC_ERROR = 27;               // the partner answered the error signal with a service error (CPI-C only)
constexpr TC_EVENT TC_ALLOC_FAILED = 28;            // allocating the conversation failed
constexpr TC_EVENT TC_END_ABEND = 29;               // end the conversation with an abnormal deallocation
constexpr TC_EVENT TC_END_FAILED = 30;              // end the task's conversation without deallocation
constexpr TC_EVENT TC_END_NORMAL = 31;              // end the conversation normally (deallocate)
constexpr TC_EVENT TC_PARTNER_DEALLOC = 32;         // the partner deallocated the conversation
constexpr TC_EVENT TC_RETRY_SUSPENDED = 33;         // a completion report says the MU_ID is suspended
constexpr TC_EVENT TC_RETRY_TERMINATED = 34;        // a completion report says the MU_ID is terminated
constexpr TC_EVENT TC_NOT_RETRIABLE = 35;           // error action: not retriable
constexpr TC_EVENT TC_RETRY_NO_RESTART = 36;        // error action: retriable, send again from the start
constexpr TC_EVENT TC_RETRY_RESTART = 37;           // error action: retriable, restart in the middle of the MU
constexpr TC_EVENT TC_RETRY_EXHAUSTED = 38;         // error action: retries exhausted
constexpr TC_EVENT TC_NO_MU_ID = 39;                // a completion report without MU_ID
constexpr TC_EVENT TC_CONV_FAIL_KNOWN = 40;         // an error report only repeats a conversation failure already handled
constexpr TC_EVENT TC_CONV_FAIL_NEW = 41;           // an error report is not such a repeat
constexpr TC_EVENT TC_GO_ON = 42;                   // the stop check passed
constexpr TC_EVENT TC_STOP = 43;                    // stop now (`TC_EXIT_FLAG` 2 or a stop request of the common-services library)
constexpr TC_EVENT TC_START_ROUTER = 48;            // manager input of a task started by the router: allocate
constexpr TC_EVENT TC_START_PARTNER = 49;           // manager input of a task started for a partner's conversation: accept
constexpr TC_EVENT TC_PARTNER_ENDS = 53;            // the partner asked to end: send the control MUs, then deallocate
constexpr TC_EVENT TC_SEND_CMUS = 54;               // send the queued control MUs
constexpr TC_EVENT TC_PARSE_ERROR = 56;             // a received MU failed to parse
constexpr TC_EVENT TC_PROGRAM_ERROR_RECEIVED = 57;  // the partner's error arrived while a distribution MU was sent
constexpr TC_EVENT TC_RECEIVE = 66;                 // receive the next unit
constexpr TC_EVENT TC_ACCEPT_FAILED = 67;           // accepting the partner's conversation failed
constexpr TC_EVENT TC_SENT = 101;                   // traffic is about to be sent
constexpr TC_EVENT TC_RECEIVED = 102;               // traffic was received
constexpr TC_EVENT TC_SEND = 111;                   // send the data buffer
constexpr TC_EVENT TC_SEND_MORE = 113;              // the same, more of the unit follows at once: it may go with them (a number of this system's own, beside 111)
constexpr TC_EVENT TC_RETAIN_HOLD = 121;            // retain the distribution and put the connection on hold 2
constexpr TC_EVENT TC_RETAIN = 122;                 // retain the distribution
constexpr TC_EVENT TC_TERMINATE = 131;              // terminate the distribution
constexpr TC_EVENT TC_TERM_REPORT = 132;            // terminate with a distribution report
constexpr TC_EVENT TC_TERM_DISCARD = 133;           // terminate by discarding the distribution
constexpr TC_EVENT TC_BUILD_MORE = 151;             // a piece of the distribution MU is built and more pieces follow
constexpr TC_EVENT TC_BUILD_SERVER_NEXT = 152;      // a piece is built and server data must be read next
constexpr TC_EVENT TC_BUILD_COMPLETE = 153;         // the distribution MU is complete
constexpr TC_EVENT TC_BUILD_ERROR = 154;            // building failed; the sense code is set
constexpr TC_EVENT TC_SERVER_DATA_END = 157;        // the last server data was read
constexpr TC_EVENT TC_DMU_PROTOCOL_ERROR = 161;     // protocol error while a distribution MU was sent
constexpr TC_EVENT TC_CRMU_NOT_RECEIVED = 171;      // the completion report gives the MU_ID as not received
constexpr TC_EVENT TC_CRMU_IN_TRANSIT = 172;        // as in transit
constexpr TC_EVENT TC_CRMU_SUSPENDED = 173;         // as suspended
constexpr TC_EVENT TC_CRMU_TERMINATED = 174;        // as terminated
constexpr TC_EVENT TC_CRMU_COMPLETED = 175;         // as completed
constexpr TC_EVENT TC_CRMU_PURGED = 176;            // as purged
constexpr TC_EVENT TC_PURGE = 181;                  // purge the MU_ID and queue a purge MU
constexpr TC_EVENT TC_PURGE_COMPLETED = 182;        // discard the completed distribution, purge the MU_ID and queue a purge MU
constexpr TC_EVENT TC_SEND_ALL = 191;               // send the control MUs, then a distribution
constexpr TC_EVENT TC_SEND_CMUS_ONLY = 192;         // send the control MUs only
constexpr TC_EVENT TC_CMU_SENT = 193;               // a control MU was sent
constexpr TC_EVENT TC_CMU_QUEUE_EMPTY = 194;        // no control MU is queued
constexpr TC_EVENT TC_NO_WORK = 195;                // no distribution to send
constexpr TC_EVENT TC_GOT_CRMU = 201;               // a completion report was parsed
constexpr TC_EVENT TC_GOT_REMU = 202;               // an error report was parsed
constexpr TC_EVENT TC_GOT_RAMU = 203;               // a reset acknowledgement was parsed
constexpr TC_EVENT TC_CRMU_DONE = 204;              // the completion report was handled or ignored
constexpr TC_EVENT TC_REMU_DONE = 205;              // the error report was handled or ignored
constexpr TC_EVENT TC_SNACR_PARSED = 206;           // the condition report following an error report was parsed
constexpr TC_EVENT TC_SNACR_PENDING = 207;          // the unit held no condition report yet; receive on
constexpr TC_EVENT TC_CC_SEND = 211;                // conversation control: about to send
constexpr TC_EVENT TC_CC_RECEIVE = 212;             // conversation control: about to receive
constexpr TC_EVENT TC_CC_CRMU = 214;                // conversation control: a completion report without terminate flag arrived
constexpr TC_EVENT TC_CC_DMU_DONE = 215;            // conversation control: a distribution was completed
constexpr TC_EVENT TC_RELEASE = 221;                // release the MU after a completion report
constexpr TC_EVENT TC_RELEASE_QUERY = 222;          // release and queue a completion query
constexpr TC_EVENT TC_REGISTRY_FREE = 223;          // the connection's registry is usable
constexpr TC_EVENT TC_REGISTRY_BUSY = 224;          // the registry is flagged for a reset; the control MU is ignored
constexpr TC_EVENT TC_TURN_AROUND = 225;            // change the direction of the conversation
constexpr TC_EVENT TC_WORK_NEW = 231;               // work found: a new distribution
constexpr TC_EVENT TC_WORK_RESTART = 232;           // work found: restart of a suspended MU_ID
constexpr TC_EVENT TC_WORK_RESEND = 233;            // work found: resend of a MU_ID in transfer pending
constexpr TC_EVENT TC_RESYNCH_NEEDED = 241;         // the MU_ID registry must be reset with the partner
constexpr TC_EVENT TC_RESYNCH_DONE = 242;           // the MU_ID registry was reset
constexpr TC_EVENT TC_BUILD_FIRST = 301;            // build the first piece of a distribution MU
constexpr TC_EVENT TC_BUILD_NEXT = 302;             // build the next piece (server data follows)
constexpr TC_EVENT TC_BUILD_LAST = 303;             // build the last piece
constexpr TC_EVENT TC_REG_INSPECT = 401;            // registry request: report the MU_ID's state as a code 403-416
constexpr TC_EVENT TC_REG_ASSIGN = 402;             // registry request: assign the next MU_ID (send side)
constexpr TC_EVENT TC_REG_IN_TRANSIT = 403;         // request: MU_ID in transit (send side: restart with the next instance; receive side: register as received); as a result: the MU_ID is IN TRANSIT
constexpr TC_EVENT TC_REG_INSTANCE = 404;           // request: compare the MU instance
constexpr TC_EVENT TC_REG_INSTANCE_CURRENT = 405;   // the instance is the stored one or newer
constexpr TC_EVENT TC_REG_INSTANCE_OLD = 406;       // the instance is older than the stored one
constexpr TC_EVENT TC_REG_NOT_RECEIVED = 407;       // the MU_ID is NOT ASSIGNED/RECEIVED, receive side
constexpr TC_EVENT TC_REG_NOT_ASSIGNED = 408;       // the MU_ID is NOT ASSIGNED/RECEIVED, send side
constexpr TC_EVENT TC_REG_TRANSFER_PENDING = 409;   // state TRANSFER PENDING (as request: set it)
constexpr TC_EVENT TC_REG_CQMU_PENDING = 410;       // state CQMU PENDING (as request: set it)
constexpr TC_EVENT TC_REG_TERMINATION_PENDING = 411;// state TERMINATION PENDING (as request: set it)
constexpr TC_EVENT TC_REG_RETRY_PENDING = 412;      // state RETRY PENDING (as request: set it)
constexpr TC_EVENT TC_REG_SUSPENDED = 413;          // state SUSPENDED (as request: set it)
constexpr TC_EVENT TC_REG_PURGED = 414;             // state PURGED (as request: purge the MU_ID)
constexpr TC_EVENT TC_REG_COMPLETED = 415;          // state COMPLETED
constexpr TC_EVENT TC_REG_TERMINATED = 416;         // state TERMINATED (as request on the receive side: set it)
constexpr TC_EVENT TC_REG_INSTANCE_NEWER = 417;     // receive side: the received instance is newer than the stored one (now stored)
constexpr TC_EVENT TC_REG_INSTANCE_SAME = 418;      // receive side: the instance equals the stored one
constexpr TC_EVENT TC_REG_INSTANCE_OLDER = 419;     // receive side: the instance is older
