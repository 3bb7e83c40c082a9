// Socket error texts: a Windows Sockets error number becomes the text of a
// catalogue message, for use as an insert of the layer's own messages.
#include <cstring>

#include "tc/tcpip/moxtutcp_wire.h"

namespace {

constexpr uint32_t kMsgOtherError = 40682;   // "%d": the code itself
// The formatted text begins with a time stamp that an insert does not want.
constexpr size_t kStampLength = 19;

struct error_text {
    int code;
    uint32_t msg;
};
constexpr error_text kTexts[] = {
    {WSAEMFILE, 40680},          {WSAENOBUFS, 40680},      {WSAESOCKTNOSUPPORT, 40668},
    {WSAEAFNOSUPPORT, 40668},    {WSAEADDRINUSE, 40669},   {WSAEADDRNOTAVAIL, 40670},
    {WSAENETDOWN, 40671},        {WSAENETUNREACH, 40672},  {WSAENETRESET, 40673},
    {WSAECONNABORTED, 40674},    {WSAECONNRESET, 40675},   {WSAETIMEDOUT, 40676},
    {WSAECONNREFUSED, 40677},    {WSAEHOSTDOWN, 40678},    {WSAEHOSTUNREACH, 40679},
};

// Shared by every call, as the text stays valid until the next one.
char g_text[2048];

}  // namespace

const char* tcpip_error(tcp_tws* ws, int code) {
    tc_scope fn(ws, "tcpip_error");
    uint32_t msg = kMsgOtherError;
    for (const error_text& t : kTexts)
        if (t.code == code) msg = t.msg;
    g_text[0] = '\0';
    if (msg == kMsgOtherError)
        // Fails only for an empty buffer.
        (void)co_log2_notest(ws, msg, std::span<char>(g_text), 0, 0, "%d", code);
    else
        (void)co_log2_notest(ws, msg, std::span<char>(g_text), 0, 0, "");
    const char* text = std::strlen(g_text) > kStampLength ? g_text + kStampLength : g_text + std::strlen(g_text);
    return fn.ret(text, "return data = %s");
}
