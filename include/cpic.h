// CPI-C for LU 6.2, as the receive agent calls it: the verbs it uses, their
// return codes, characteristics and constants, and the library's start-up
// and clean-up.
//
// Every verb takes its parameters by address and reports through the
// return-code word; a conversation is named by an opaque 8-byte identifier.
// Our realisation (platform/cpic) carries each conversation over one stream
// socket of the node's emulated LU 6.2.
#pragma once

#include <cstdint>

using CM_INT32 = int32_t;

constexpr int CM_CONVERSATION_ID_SIZE = 8;
constexpr int CM_TP_NAME_MAX = 64;
constexpr int CM_SYM_DEST_NAME_SIZE = 8;     // blank- or zero-padded
constexpr int CM_PARTNER_LU_NAME_MAX = 17;   // NETID.LU
constexpr int CM_MODE_NAME_MAX = 8;
constexpr CM_INT32 CM_MAX_RECEIVE_LENGTH = 0x7FFF;

// ---------------------------------------------------------------- return codes

constexpr CM_INT32 CM_OK = 0;
constexpr CM_INT32 CM_ALLOCATE_FAILURE_NO_RETRY = 1;
constexpr CM_INT32 CM_ALLOCATE_FAILURE_RETRY = 2;
constexpr CM_INT32 CM_CONVERSATION_TYPE_MISMATCH = 3;
constexpr CM_INT32 CM_PIP_NOT_SPECIFIED_CORRECTLY = 5;
constexpr CM_INT32 CM_SECURITY_NOT_VALID = 6;
constexpr CM_INT32 CM_SYNC_LVL_NOT_SUPPORTED_LU = 7;
constexpr CM_INT32 CM_SYNC_LVL_NOT_SUPPORTED_PGM = 8;
constexpr CM_INT32 CM_TPN_NOT_RECOGNIZED = 9;
constexpr CM_INT32 CM_TP_NOT_AVAILABLE_NO_RETRY = 10;
constexpr CM_INT32 CM_TP_NOT_AVAILABLE_RETRY = 11;
constexpr CM_INT32 CM_DEALLOCATED_ABEND = 17;
constexpr CM_INT32 CM_DEALLOCATED_NORMAL = 18;
constexpr CM_INT32 CM_PARAMETER_ERROR = 19;
constexpr CM_INT32 CM_PRODUCT_SPECIFIC_ERROR = 20;   // errno tells more
constexpr CM_INT32 CM_PROGRAM_ERROR_NO_TRUNC = 21;
constexpr CM_INT32 CM_PROGRAM_ERROR_PURGING = 22;
constexpr CM_INT32 CM_PROGRAM_ERROR_TRUNC = 23;
constexpr CM_INT32 CM_PROGRAM_PARAMETER_CHECK = 24;
constexpr CM_INT32 CM_PROGRAM_STATE_CHECK = 25;
constexpr CM_INT32 CM_RESOURCE_FAILURE_NO_RETRY = 26;
constexpr CM_INT32 CM_RESOURCE_FAILURE_RETRY = 27;
constexpr CM_INT32 CM_UNSUCCESSFUL = 28;
constexpr CM_INT32 CM_DEALLOCATED_ABEND_SVC = 30;
constexpr CM_INT32 CM_DEALLOCATED_ABEND_TIMER = 31;
constexpr CM_INT32 CM_SVC_ERROR_NO_TRUNC = 32;
constexpr CM_INT32 CM_SVC_ERROR_PURGING = 33;
constexpr CM_INT32 CM_SVC_ERROR_TRUNC = 34;
constexpr CM_INT32 CM_OPERATION_INCOMPLETE = 35;
constexpr CM_INT32 CM_TAKE_BACKOUT = 100;
constexpr CM_INT32 CM_DEALLOCATED_ABEND_BO = 130;
constexpr CM_INT32 CM_DEALLOCATED_ABEND_SVC_BO = 131;
constexpr CM_INT32 CM_DEALLOCATED_ABEND_TIMER_BO = 132;
constexpr CM_INT32 CM_RESOURCE_FAIL_NO_RETRY_BO = 133;
constexpr CM_INT32 CM_RESOURCE_FAILURE_RETRY_BO = 134;

// Codes of the library's start-up.
constexpr CM_INT32 WCPICALREADY = 0xF000;
constexpr CM_INT32 WCPICINVALID = 0xF001;
constexpr CM_INT32 WCPICCANCEL = 0xF002;
constexpr CM_INT32 WCPICSYSNOTREADY = 0xF003;
constexpr CM_INT32 WCPICVERNOTSUPPORTED = 0xF004;

// ---------------------------------------------------------------- outputs of Receive

constexpr CM_INT32 CM_NO_DATA_RECEIVED = 0;
constexpr CM_INT32 CM_DATA_RECEIVED = 1;
constexpr CM_INT32 CM_COMPLETE_DATA_RECEIVED = 2;
constexpr CM_INT32 CM_INCOMPLETE_DATA_RECEIVED = 3;

constexpr CM_INT32 CM_NO_STATUS_RECEIVED = 0;
constexpr CM_INT32 CM_SEND_RECEIVED = 1;
constexpr CM_INT32 CM_CONFIRM_RECEIVED = 2;
constexpr CM_INT32 CM_CONFIRM_SEND_RECEIVED = 3;
constexpr CM_INT32 CM_CONFIRM_DEALLOC_RECEIVED = 4;

constexpr CM_INT32 CM_REQ_TO_SEND_NOT_RECEIVED = 0;
constexpr CM_INT32 CM_REQ_TO_SEND_RECEIVED = 1;

// ---------------------------------------------------------------- characteristics

constexpr CM_INT32 CM_BASIC_CONVERSATION = 0;
constexpr CM_INT32 CM_MAPPED_CONVERSATION = 1;

constexpr CM_INT32 XC_SECURITY_NONE = 0;

constexpr CM_INT32 CM_DEALLOCATE_SYNC_LEVEL = 0;
constexpr CM_INT32 CM_DEALLOCATE_FLUSH = 1;
constexpr CM_INT32 CM_DEALLOCATE_CONFIRM = 2;
constexpr CM_INT32 CM_DEALLOCATE_ABEND = 3;

// ---------------------------------------------------------------- start-up and clean-up

struct WCPICDATA {
    uint16_t wVersion;
    char szDescription[128];
};

// Starts the library's use by this process: 0, or one of the WCPIC codes.
[[nodiscard]] int WinCPICStartup(uint16_t version_required, WCPICDATA* data);
// Ends it; false when it was not started.
[[nodiscard]] bool WinCPICCleanup();

// ---------------------------------------------------------------- the verbs

// Specify_Local_TP_Name: a TP name this program accepts attaches for.
void cmsltp(const unsigned char* tp_name, const CM_INT32* tp_name_length, CM_INT32* return_code);
// Accept_Conversation: takes the conversation whose attach started the program.
void cmaccp(unsigned char* conversation_ID, CM_INT32* return_code);
// Wait_For_Conversation: waits for an operation that gave
// CM_OPERATION_INCOMPLETE; its outcome arrives in conversation_return_code.
void cmwait(unsigned char* conversation_ID, CM_INT32* conversation_return_code, CM_INT32* return_code);
// Extract_Partner_LU_Name, Extract_Mode_Name: the name without terminator,
// and its length.
void cmepln(const unsigned char* conversation_ID, unsigned char* partner_LU_name, CM_INT32* partner_LU_name_length,
            CM_INT32* return_code);
void cmemn(const unsigned char* conversation_ID, unsigned char* mode_name, CM_INT32* mode_name_length,
           CM_INT32* return_code);
// Initialize_Conversation: a new conversation with the side information of
// a symbolic destination.
void cminit(unsigned char* conversation_ID, const unsigned char* sym_dest_name, CM_INT32* return_code);
// Set_Conversation_Type, Set_Conversation_Security_Type, Set_Deallocate_Type.
void cmsct(const unsigned char* conversation_ID, const CM_INT32* conversation_type, CM_INT32* return_code);
void xcscst(const unsigned char* conversation_ID, const CM_INT32* conversation_security_type, CM_INT32* return_code);
void cmsdt(const unsigned char* conversation_ID, const CM_INT32* deallocate_type, CM_INT32* return_code);
// Allocate, Flush, Deallocate.
void cmallc(const unsigned char* conversation_ID, CM_INT32* return_code);
void cmflus(const unsigned char* conversation_ID, CM_INT32* return_code);
void cmdeal(const unsigned char* conversation_ID, CM_INT32* return_code);
// Receive: at most requested_length bytes of one logical record (LL
// included), with what was received beside it.
void cmrcv(const unsigned char* conversation_ID, unsigned char* buffer, const CM_INT32* requested_length,
           CM_INT32* data_received, CM_INT32* received_length, CM_INT32* status_received,
           CM_INT32* request_to_send_received, CM_INT32* return_code);
// Send_Data: whole or partial logical records.
void cmsend(const unsigned char* conversation_ID, const unsigned char* buffer, const CM_INT32* send_length,
            CM_INT32* request_to_send_received, CM_INT32* return_code);
// Send_Error.
void cmserr(const unsigned char* conversation_ID, CM_INT32* request_to_send_received, CM_INT32* return_code);
