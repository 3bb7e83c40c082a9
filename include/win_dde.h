// DDE client calls (DDEML), as the program-group tools call them.
//
// Linux has no DDE: the one server offered is the Program Manager stand-in
// (service and topic "PROGMAN"), whose groups and items live in the folder
// named by ZEL_PROGMAN_DIR (see platform/win32/progman.h). Without that
// variable no server answers and DdeConnect fails. Every execute text the
// server receives is logged there before it is carried out.
//
// Failures are injected for tests through ZEL_DDE_FAIL, a comma-separated
// list of: "initialize", "string-handle", "connect", "uninitialize", and
// "execute:N" (the N-th execute transaction of the DDE instance, counted from 1,
// is not processed; it is not logged either, as it never reached the server).
#pragma once

#include <cstdint>

#include "win_types.h"

struct dde_string;
struct dde_conversation;
struct dde_data;
using HSZ = dde_string*;
using HCONV = dde_conversation*;
using HDDEDATA = dde_data*;
using PFNCALLBACK = HDDEDATA (*)(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                                 uintptr_t data1, uintptr_t data2);

struct SECURITY_QUALITY_OF_SERVICE {
    DWORD Length;
    int ImpersonationLevel;
    unsigned char ContextTrackingMode;
    unsigned char EffectiveOnly;
};

struct CONVCONTEXT {
    UINT cb;   // size of the structure
    UINT wFlags;
    int wCountryID;
    int iCodePage;
    DWORD dwLangID;
    DWORD dwSecurity;
    SECURITY_QUALITY_OF_SERVICE qos;
};

constexpr DWORD APPCMD_CLIENTONLY = 0x00000010;
constexpr int CP_WINANSI = 1004;
constexpr UINT CF_TEXT = 1;
constexpr UINT XTYP_EXECUTE = 0x4050;
constexpr UINT HDATA_APPOWNED = 0x0001;

constexpr UINT DMLERR_NO_ERROR = 0;
constexpr UINT DMLERR_DLL_NOT_INITIALIZED = 0x4003;
constexpr UINT DMLERR_INVALIDPARAMETER = 0x4006;
constexpr UINT DMLERR_NOTPROCESSED = 0x4009;
constexpr UINT DMLERR_NO_CONV_ESTABLISHED = 0x400A;
constexpr UINT DMLERR_SYS_ERROR = 0x400F;

[[nodiscard]] UINT DdeInitializeA(DWORD* instance, PFNCALLBACK callback, DWORD commands, DWORD reserved);
[[nodiscard]] HSZ DdeCreateStringHandleA(DWORD instance, const char* text, int code_page);
[[nodiscard]] HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, CONVCONTEXT* context);
// A handle that is not HDATA_APPOWNED belongs to the transaction it is given to.
[[nodiscard]] HDDEDATA DdeCreateDataHandle(DWORD instance, const unsigned char* source, DWORD length, DWORD offset, HSZ item,
                             UINT format, UINT commands);
// data_length (DWORD)-1 says that data is a handle from DdeCreateDataHandle.
// For XTYP_EXECUTE the result is non-null when the server carried the text out.
[[nodiscard]] HDDEDATA DdeClientTransaction(const unsigned char* data, DWORD data_length, HCONV conversation, HSZ item,
                              UINT format, UINT type, DWORD timeout_ms, DWORD* result);
// The instance's last error, which the call then clears.
[[nodiscard]] UINT DdeGetLastError(DWORD instance);
[[nodiscard]] BOOL DdeDisconnect(HCONV conversation);
[[nodiscard]] BOOL DdeFreeStringHandle(DWORD instance, HSZ text);
[[nodiscard]] BOOL DdeUninitialize(DWORD instance);
