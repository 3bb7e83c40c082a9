// CPI-C over the emulated LU 6.2: each conversation is one stream socket
// carrying the frames of lu62_wire.h, and both ends keep the half-duplex
// states of a basic conversation.
//
// States: INITIALIZE (after Initialize_Conversation), SEND (this side holds
// the send right), RECEIVE. The last data of a Send_Data is held back until
// the next verb, so that it travels together with the send right (Receive),
// the normal deallocation (Deallocate) or alone (Send_Data, Flush, and
// before an abnormal deallocation or an error signal). A
// partner's indication that arrives while this side sends (request to send,
// error, abnormal end) is read before each send. A partner that breaks the
// protocol ends the conversation: it gets DEALLOC abend-service, this side
// CM_RESOURCE_FAILURE_NO_RETRY.
//
// The purge mark: every ERROR read is answered at once with PURGED, which
// tells the partner where the frames it wrote before it saw the error end.
// After each ERROR of its own this side drops the partner's DATA and TURN
// until the PURGED that answers it, in whatever state it is by then, so a
// stale frame is never read as a new record. Two ERRORs that cross (each
// side reads the other's before the answer to its own) are settled by the
// roles, which both sides know: the accepting side's error stands; the
// allocating side answers it, gives up its own and takes what follows as
// the partner's.
//
// A request to send comes from the side without the send right. One that
// arrives after the partner has shown that it holds the send right is a
// broken protocol; one it wrote before it saw our turn is answered by that
// turn and dropped.
#include "cpic.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpic/cpic_faults.h"
#include "platform/cpic/lu62_wire.h"
#include "platform/zelco/node_files.h"
#include "zel_cause.h"
#include "zel_cursor.h"
#include "zel_durable.h"
#include "zel_lines.h"

namespace {

using lu62::frame;
using lu62::frame_type;

enum class conv_state { INITIALIZE, SEND, RECEIVE };

// Where a partner's indication after the buffered data leaves this side.
enum class indication { NONE, SEND, DEALLOC };

struct conversation {
    int fd = -1;
    conv_state state = conv_state::INITIALIZE;
    bool allocating = false;          // this side sent the ATTACH
    bool partner_spoke = false;       // a frame has come from the partner
    std::string partner_lu, mode_name, tp_name, address;
    CM_INT32 deallocate_type = CM_DEALLOCATE_SYNC_LEVEL;
    std::vector<uint8_t> out_held;    // the last Send_Data, not yet framed
    std::vector<uint8_t> in;          // received bytes not yet handed out
    size_t in_pos = 0;
    indication in_after = indication::NONE;   // what came with the last DATA
    uint8_t ll_bytes[2] = {0, 0};     // a record length cut between frames
    size_t ll_have = 0;
    uint32_t record_left = 0;         // bytes of the current record not yet handed out
    bool rts = false;                 // a request to send not yet reported
    unsigned purged_owed = 0;         // our ERRORs not yet answered by PURGED
    bool purging = false;             // the partner's DATA and TURN are stale until purged_owed is 0
    bool partner_sends = false;       // the partner has shown that it holds the send right
    bool gds_continues = false;       // the last record's LL said its GDS variable goes on
};

using conv_id = std::array<unsigned char, CM_CONVERSATION_ID_SIZE>;

std::map<conv_id, conversation> conversations;
std::vector<std::string> local_tp_names;
int startups = 0;
uint32_t next_serial = 1;

// An accept held back behind CM_OPERATION_INCOMPLETE.
struct held_accept {
    bool present = false;
    conv_id id{};
    CM_INT32 rc = 0;
} held;

conv_id new_id() {
    conv_id id{};
    zel::byte_writer w(id.data(), id.size());
    w.put_u32(static_cast<uint32_t>(::getpid()));
    w.put_u32(next_serial++);
    return id;
}

conversation* find(const unsigned char* cid) {
    if (!cid) return nullptr;
    conv_id id;
    std::memcpy(id.data(), cid, id.size());
    auto it = conversations.find(id);
    return it == conversations.end() ? nullptr : &it->second;
}

// The conversation of a verb that needs one past Initialize_Conversation:
// none, or bad parameters, is a parameter check; one not yet allocated or
// accepted a state check (return code set, null returned).
conversation* allocated(const unsigned char* cid, bool parameters_ok, CM_INT32* return_code) {
    conversation* c = find(cid);
    if (!c || !parameters_ok) {
        *return_code = CM_PROGRAM_PARAMETER_CHECK;
        return nullptr;
    }
    if (c->state == conv_state::INITIALIZE) {
        *return_code = CM_PROGRAM_STATE_CHECK;
        return nullptr;
    }
    return c;
}

void forget(const unsigned char* cid) {
    conv_id id;
    std::memcpy(id.data(), cid, id.size());
    auto it = conversations.find(id);
    if (it == conversations.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    conversations.erase(it);
}

// Codes after which the conversation no longer exists.
bool conversation_gone(CM_INT32 rc) {
    switch (rc) {
    case CM_ALLOCATE_FAILURE_NO_RETRY:
    case CM_ALLOCATE_FAILURE_RETRY:
    case CM_CONVERSATION_TYPE_MISMATCH:
    case CM_PIP_NOT_SPECIFIED_CORRECTLY:
    case CM_SECURITY_NOT_VALID:
    case CM_SYNC_LVL_NOT_SUPPORTED_LU:
    case CM_SYNC_LVL_NOT_SUPPORTED_PGM:
    case CM_TPN_NOT_RECOGNIZED:
    case CM_TP_NOT_AVAILABLE_NO_RETRY:
    case CM_TP_NOT_AVAILABLE_RETRY:
    case CM_DEALLOCATED_ABEND:
    case CM_DEALLOCATED_NORMAL:
    case CM_RESOURCE_FAILURE_NO_RETRY:
    case CM_RESOURCE_FAILURE_RETRY:
    case CM_DEALLOCATED_ABEND_SVC:
    case CM_DEALLOCATED_ABEND_TIMER: return true;
    default: return false;
    }
}

// A scripted code for this call: true when it replaces the verb's work.
bool forced(const char* verb, const unsigned char* cid, CM_INT32* rc, lu62::forced_rc* outputs = nullptr) {
    lu62::forced_rc f;
    if (!lu62::fault_for(verb, &f)) return false;
    *rc = f.rc;
    if (outputs) *outputs = f;
    if (f.rc == CM_PRODUCT_SPECIFIC_ERROR) errno = EIO;
    if (cid && conversation_gone(f.rc)) forget(cid);
    return true;
}

int send_frame(conversation& c, frame_type type, uint8_t code, std::span<const uint8_t> payload = {}) {
    return zel::send_all(c.fd, lu62::encode_frame(type, code, payload));
}

// The partner broke the protocol: it is told with an abnormal end, and
// this side sees the conversation fail.
CM_INT32 protocol_violation(const unsigned char* cid, conversation& c) {
    send_frame(c, frame_type::DEALLOC, lu62::DEALLOC_ABEND_SERVICE);
    forget(cid);
    return CM_RESOURCE_FAILURE_NO_RETRY;
}

// The socket failed or ended without a DEALLOC.
CM_INT32 resource_failure(const unsigned char* cid, int err) {
    forget(cid);
    if (err == 0 || err == EPIPE || err == ECONNRESET || err == ECONNABORTED || err == ENOTCONN) {
        return CM_RESOURCE_FAILURE_RETRY;
    }
    errno = err;
    return CM_PRODUCT_SPECIFIC_ERROR;
}

CM_INT32 abend_code(uint8_t code) {
    switch (code) {
    case lu62::DEALLOC_ABEND_SERVICE: return CM_DEALLOCATED_ABEND_SVC;
    case lu62::DEALLOC_ABEND_TIMER: return CM_DEALLOCATED_ABEND_TIMER;
    default: return CM_DEALLOCATED_ABEND;
    }
}

bool record_started(const conversation& c) { return c.ll_have > 0 || c.record_left > 0; }

// The SNA server's bound on a partner that sends nothing in the middle of a
// unit (a record or a GDS variable begun, or its turn begun with data and
// not passed on), in milliseconds: the partner's link is taken as lost then,
// as a session outage ends a conversation, and the socket's keepalive alone
// would take far longer. Between turns a partner may wait as it likes.
int stall_bound_ms() {
    static const int bound = [] {
        const char* text = std::getenv(lu62::ENV_STALL_MS);
        long value = lu62::DEFAULT_STALL_MS;
        if (text && *text) {
            char* end = nullptr;
            const long v = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && v >= 1 && v <= lu62::MAX_STALL_MS) value = v;
        }
        return static_cast<int>(value);
    }();
    return bound;
}

bool in_the_middle(const conversation& c) {
    return record_started(c) || c.gds_continues || (c.partner_sends && c.state == conv_state::RECEIVE);
}

// The partner stalled past the bound: the conversation is lost, and the
// partner is told so (abnormal end, timer) in case it still listens.
CM_INT32 stalled(const unsigned char* cid, conversation& c) {
    send_frame(c, frame_type::DEALLOC, lu62::DEALLOC_ABEND_TIMER);
    zelco::note_cause_text("the partner sent nothing for " + std::to_string(stall_bound_ms()) +
                           " ms in the middle of a unit (" + std::string(lu62::ENV_STALL_MS) + ")");
    forget(cid);
    return CM_RESOURCE_FAILURE_RETRY;
}

// Reads the next frame: 1 a frame, else the return code of a conversation
// that has ended (its entry is gone).
CM_INT32 next_frame(const unsigned char* cid, conversation& c, frame* f, bool* got) {
    *got = false;
    errno = 0;
    const int r = lu62::read_frame(c.fd, f, in_the_middle(c) ? stall_bound_ms() : -1);
    if (r == -1 && errno == ETIMEDOUT) return stalled(cid, c);
    if (r == 0) return resource_failure(cid, 0);
    if (r == -1) return resource_failure(cid, errno);
    if (r == -2) return protocol_violation(cid, c);
    // The allocating side's first answer may be a refusal of the attach.
    const bool first = c.allocating && !c.partner_spoke;
    c.partner_spoke = true;
    if (f->type == frame_type::ATTACH_REJECT) {
        if (!first) return protocol_violation(cid, c);
        const CM_INT32 rc = f->code;
        forget(cid);
        return rc;
    }
    if (f->type == frame_type::ATTACH) return protocol_violation(cid, c);
    if (f->type == frame_type::DEALLOC && f->code != lu62::DEALLOC_NORMAL) {
        const CM_INT32 rc = abend_code(f->code);
        forget(cid);
        return rc;
    }
    *got = true;
    return CM_OK;
}

enum class screened { USE, SKIP, ENDED };

// The purge mark and the send right applied to a frame just read: USE it,
// SKIP it (a mark, or stale), or the conversation ENDED (*rc, the entry is
// gone).
screened screen(const unsigned char* cid, conversation& c, const frame& f, CM_INT32* rc) {
    switch (f.type) {
    case frame_type::PURGED:
        if (c.purged_owed == 0) {
            *rc = protocol_violation(cid, c);
            return screened::ENDED;
        }
        if (--c.purged_owed == 0) c.purging = false;
        return screened::SKIP;
    case frame_type::ERROR:
        // A partner that has gone meanwhile does not need the mark; what it
        // sent before it went still counts, and the next read finds the end.
        send_frame(c, frame_type::PURGED, 0);
        if (!c.purging) return screened::USE;
        // The errors crossed: the accepting side's stands.
        if (!c.allocating) return screened::SKIP;
        c.purging = false;
        return screened::USE;
    case frame_type::DATA:
    case frame_type::TURN:
    case frame_type::DEALLOC:
        if (!c.purging) return screened::USE;
        // The partner ended normally before it saw our error.
        if (f.type == frame_type::DEALLOC || (f.code & lu62::DATA_DEALLOC)) {
            forget(cid);
            *rc = CM_DEALLOCATED_NORMAL;
            return screened::ENDED;
        }
        return screened::SKIP;
    case frame_type::RTS:
        if (c.state == conv_state::SEND) return screened::USE;
        if (c.partner_sends && !c.purging) {
            *rc = protocol_violation(cid, c);
            return screened::ENDED;
        }
        return screened::SKIP;
    default: return screened::USE;
    }
}

// The next frame that counts, past marks and stale frames: as next_frame;
// without `wait`, also CM_OK and no frame when none is left waiting.
CM_INT32 next_screened(const unsigned char* cid, conversation& c, frame* f, bool* got, bool wait) {
    for (;;) {
        const CM_INT32 rc = next_frame(cid, c, f, got);
        if (!*got) return rc;
        CM_INT32 ended = CM_OK;
        const screened s = screen(cid, c, *f, &ended);
        if (s == screened::USE) return CM_OK;
        *got = false;
        if (s == screened::ENDED) return ended;
        if (!wait && !lu62::frame_waiting(c.fd)) return CM_OK;
    }
}

// Our own error signal is on its way: what the partner wrote before it
// reads it is stale.
void error_sent(conversation& c) {
    ++c.purged_owed;
    c.purging = true;
}

// The partner's error: it holds the send right now.
void partner_error(conversation& c) {
    c.out_held.clear();
    c.state = conv_state::RECEIVE;
    c.partner_sends = true;
}

// What the partner said while this side holds the send right: only a
// request to send, an error or an end may come; stale frames after our own
// Send_Error are dropped. CM_OK when the conversation goes on in SEND;
// *error_code receives an ERROR's code (the state is then RECEIVE).
CM_INT32 drain_while_sending(const unsigned char* cid, conversation& c, int* error_code) {
    *error_code = -1;
    while (lu62::frame_waiting(c.fd)) {
        frame f;
        bool got = false;
        const CM_INT32 rc = next_screened(cid, c, &f, &got, false);
        if (!got) return rc;
        switch (f.type) {
        case frame_type::RTS: c.rts = true; break;
        case frame_type::ERROR:
            partner_error(c);
            *error_code = f.code;
            return CM_OK;
        default: return protocol_violation(cid, c);
        }
    }
    return CM_OK;
}

// Before this side sends anything: CM_OK, or what the partner's waiting
// frames make of the call (its error signal, its end, a broken protocol).
CM_INT32 before_sending(const unsigned char* cid, conversation& c) {
    int error_code = -1;
    const CM_INT32 rc = drain_while_sending(cid, c, &error_code);
    if (rc != CM_OK || error_code < 0) return rc;
    return error_code == lu62::ERROR_SERVICE ? CM_SVC_ERROR_PURGING : CM_PROGRAM_ERROR_PURGING;
}

// Writes the held data, with the given DATA code.
int flush_held(conversation& c, uint8_t code) {
    if (c.out_held.empty()) return 0;
    const int err = send_frame(c, frame_type::DATA, code, c.out_held);
    c.out_held.clear();
    return err;
}

void clear_input(conversation& c) {
    c.in.clear();
    c.in_pos = 0;
    c.in_after = indication::NONE;
    c.ll_have = 0;
    c.record_left = 0;
    c.gds_continues = false;
}

// Reads the side information of a symbolic destination. A failure notes
// its cause (the file or the line that is missing or wrong), which the
// caller's error message then carries.
bool side_info(const std::string& name, conversation* c) {
    zelco::clear_cause();
    const std::string path = lu62::sideinfo_path();
    if (path.empty()) {
        zelco::note_cause_text("no node folder (OSTMBASE) for the side information");
        return false;
    }
    const std::string wanted = "SYMDEST PARTNER-LU MODE TP-NAME ADDRESS";
    // A refusal (missing, a link, a FIFO) is noted as the cause by the open.
    const int fd = zelco::open_node_file("cpic/sideinfo", zel::node_read());
    if (fd < 0) return false;
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } const close_at_end{fd};
    zel::line_reader in(fd, path, {lu62::TEXT_LINE_MAX, lu62::SIDEINFO_LINES_MAX});
    std::string line;
    while (in.next(line)) {
        std::istringstream fields(line);
        std::string sym, lu, mode, tp, address, extra;
        if (!(fields >> sym) || sym[0] == '#' || sym != name) continue;
        if (!(fields >> lu >> mode >> tp >> address) || (fields >> extra) || lu.size() > lu62::ATTACH_LU_MAX ||
            mode.size() > lu62::ATTACH_MODE_MAX || tp.size() > lu62::ATTACH_TP_MAX || !lu62::address_ok(address)) {
            zelco::note_cause_text("the line of symbolic destination " + name + " in " + path + " is not " + wanted);
            return false;
        }
        c->partner_lu = lu;
        c->mode_name = mode;
        c->tp_name = tp;
        c->address = address;
        return true;
    }
    if (!in.error().empty()) {
        zelco::note_cause_text(in.error());
    } else {
        zelco::note_cause_text("no line for symbolic destination " + name + " in " + path + " (" + wanted + ")");
    }
    return false;
}

std::string local_lu_name() {
    const char* env = std::getenv("ZEL_CPIC_LOCAL_LU");
    std::string name = env && *env ? env : "ZELNET.LOCAL";
    return name.substr(0, lu62::ATTACH_LU_MAX);
}

// Takes the attach handed over by the SNA-server stand-in (once).
CM_INT32 take_attach(conv_id* id) {
    const char* fd_text = std::getenv(lu62::ENV_ATTACH_FD);
    const char* attach_text = std::getenv(lu62::ENV_ATTACH);
    if (!fd_text || !attach_text) return CM_PROGRAM_STATE_CHECK;
    char* end = nullptr;
    const long fd = std::strtol(fd_text, &end, 10);
    std::vector<uint8_t> payload;
    lu62::attach_fields fields;
    const bool decoded = lu62::from_hex(attach_text, &payload) && lu62::parse_attach(payload, &fields);
    ::unsetenv(lu62::ENV_ATTACH_FD);
    ::unsetenv(lu62::ENV_ATTACH);
    struct stat st {};
    if (end == fd_text || *end != '\0' || fd < 0 || fd > 65535 || ::fstat(static_cast<int>(fd), &st) != 0 ||
        !S_ISSOCK(st.st_mode))
        return CM_PROGRAM_STATE_CHECK;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    conversation c;
    c.fd = static_cast<int>(fd);
    bool served = local_tp_names.empty();
    for (const std::string& name : local_tp_names) served = served || name == fields.tp_name;
    if (!decoded || !served) {
        send_frame(c, frame_type::ATTACH_REJECT, CM_TPN_NOT_RECOGNIZED);
        ::close(c.fd);
        return CM_PROGRAM_STATE_CHECK;
    }
    c.state = conv_state::RECEIVE;
    c.partner_sends = true;   // the allocating side sends first
    c.partner_lu = fields.lu_name;
    c.mode_name = fields.mode_name;
    c.tp_name = fields.tp_name;
    *id = new_id();
    conversations.emplace(*id, std::move(c));
    return CM_OK;
}

void put_name(const std::string& name, unsigned char* to, CM_INT32* length) {
    std::memcpy(to, name.data(), name.size());
    *length = static_cast<CM_INT32>(name.size());
}

}  // namespace

int WinCPICStartup(uint16_t version_required, WCPICDATA* data) {
    if (version_required != 1) return WCPICVERNOTSUPPORTED;
    if (data) {
        data->wVersion = 1;
        std::snprintf(data->szDescription, sizeof data->szDescription, "CPI-C over emulated LU 6.2");
    }
    ++startups;
    return 0;
}

bool WinCPICCleanup() {
    if (startups == 0) return false;
    --startups;
    return true;
}

void cmsltp(const unsigned char* tp_name, const CM_INT32* tp_name_length, CM_INT32* return_code) {
    if (forced("cmsltp", nullptr, return_code)) return;
    if (!tp_name || !tp_name_length || *tp_name_length < 1 || *tp_name_length > CM_TP_NAME_MAX) {
        *return_code = CM_PROGRAM_PARAMETER_CHECK;
        return;
    }
    local_tp_names.emplace_back(reinterpret_cast<const char*>(tp_name), static_cast<size_t>(*tp_name_length));
    *return_code = CM_OK;
}

void cmaccp(unsigned char* conversation_ID, CM_INT32* return_code) {
    lu62::forced_rc f;
    const bool scripted = lu62::fault_for("cmaccp", &f);
    conv_id id{};
    const CM_INT32 rc = scripted && f.rc != CM_OPERATION_INCOMPLETE ? f.rc : take_attach(&id);
    if (scripted && f.rc == CM_OPERATION_INCOMPLETE) {
        held = {true, id, rc};
        *return_code = CM_OPERATION_INCOMPLETE;
        return;
    }
    if (rc == CM_OK) std::memcpy(conversation_ID, id.data(), id.size());
    *return_code = rc;
}

void cmwait(unsigned char* conversation_ID, CM_INT32* conversation_return_code, CM_INT32* return_code) {
    if (forced("cmwait", nullptr, return_code)) return;
    if (!held.present) {
        *return_code = CM_PROGRAM_STATE_CHECK;
        return;
    }
    held.present = false;
    if (held.rc == CM_OK) std::memcpy(conversation_ID, held.id.data(), held.id.size());
    *conversation_return_code = held.rc;
    *return_code = CM_OK;
}

namespace {

// The extraction verbs: a name of the conversation, without terminator.
void extract(const char* verb, const unsigned char* cid, std::string conversation::*name, unsigned char* to,
             CM_INT32* length, CM_INT32* return_code) {
    if (forced(verb, cid, return_code)) return;
    conversation* c = find(cid);
    if (!c || !to || !length) {
        *return_code = CM_PROGRAM_PARAMETER_CHECK;
        return;
    }
    put_name(c->*name, to, length);
    *return_code = CM_OK;
}

}  // namespace

void cmepln(const unsigned char* conversation_ID, unsigned char* partner_LU_name, CM_INT32* partner_LU_name_length,
            CM_INT32* return_code) {
    extract("cmepln", conversation_ID, &conversation::partner_lu, partner_LU_name, partner_LU_name_length,
            return_code);
}

void cmemn(const unsigned char* conversation_ID, unsigned char* mode_name, CM_INT32* mode_name_length,
           CM_INT32* return_code) {
    extract("cmemn", conversation_ID, &conversation::mode_name, mode_name, mode_name_length, return_code);
}

void cminit(unsigned char* conversation_ID, const unsigned char* sym_dest_name, CM_INT32* return_code) {
    if (forced("cminit", nullptr, return_code)) return;
    std::string name;
    // The name ends at its first blank or zero (or after 8 characters).
    for (int i = 0; sym_dest_name && i < CM_SYM_DEST_NAME_SIZE; ++i) {
        const unsigned char ch = sym_dest_name[i];
        if (ch <= ' ' || ch >= 0x7F) break;
        name.push_back(static_cast<char>(ch));
    }
    conversation c;
    c.allocating = true;
    if (name.empty()) zelco::note_cause_text("no symbolic destination named");
    if (name.empty() || !side_info(name, &c)) {
        *return_code = CM_PROGRAM_PARAMETER_CHECK;
        return;
    }
    const conv_id id = new_id();
    conversations.emplace(id, std::move(c));
    std::memcpy(conversation_ID, id.data(), id.size());
    *return_code = CM_OK;
}

namespace {

// A characteristic set before Allocate: only the one value this
// emulation offers is taken.
void set_before_allocate(const char* verb, const unsigned char* cid, const CM_INT32* value, CM_INT32 offered,
                         CM_INT32* return_code) {
    if (forced(verb, cid, return_code)) return;
    conversation* c = find(cid);
    if (!c || !value) *return_code = CM_PROGRAM_PARAMETER_CHECK;
    else if (c->state != conv_state::INITIALIZE) *return_code = CM_PROGRAM_STATE_CHECK;
    else *return_code = *value == offered ? CM_OK : CM_PROGRAM_PARAMETER_CHECK;
}

}  // namespace

void cmsct(const unsigned char* conversation_ID, const CM_INT32* conversation_type, CM_INT32* return_code) {
    set_before_allocate("cmsct", conversation_ID, conversation_type, CM_BASIC_CONVERSATION, return_code);
}

void xcscst(const unsigned char* conversation_ID, const CM_INT32* conversation_security_type, CM_INT32* return_code) {
    set_before_allocate("xcscst", conversation_ID, conversation_security_type, XC_SECURITY_NONE, return_code);
}

void cmsdt(const unsigned char* conversation_ID, const CM_INT32* deallocate_type, CM_INT32* return_code) {
    if (forced("cmsdt", conversation_ID, return_code)) return;
    conversation* c = find(conversation_ID);
    // Without a sync level there is nothing to confirm.
    if (!c || !deallocate_type || *deallocate_type < CM_DEALLOCATE_SYNC_LEVEL ||
        *deallocate_type > CM_DEALLOCATE_ABEND || *deallocate_type == CM_DEALLOCATE_CONFIRM) {
        *return_code = CM_PROGRAM_PARAMETER_CHECK;
        return;
    }
    c->deallocate_type = *deallocate_type;
    *return_code = CM_OK;
}

void cmallc(const unsigned char* conversation_ID, CM_INT32* return_code) {
    if (forced("cmallc", conversation_ID, return_code)) return;
    conversation* c = find(conversation_ID);
    if (!c) {
        *return_code = CM_PROGRAM_PARAMETER_CHECK;
        return;
    }
    if (c->state != conv_state::INITIALIZE) {
        *return_code = CM_PROGRAM_STATE_CHECK;
        return;
    }
    c->fd = lu62::connect_to(c->address);
    if (c->fd < 0) {
        const bool unknown = errno == EHOSTUNREACH || errno == EINVAL || errno == ENAMETOOLONG;
        forget(conversation_ID);
        *return_code = unknown ? CM_ALLOCATE_FAILURE_NO_RETRY : CM_ALLOCATE_FAILURE_RETRY;
        return;
    }
    lu62::attach_fields attach{c->tp_name, c->mode_name, local_lu_name(), ""};
    if (send_frame(*c, frame_type::ATTACH, lu62::ATTACH_BASIC, lu62::encode_attach(attach)) != 0) {
        forget(conversation_ID);
        *return_code = CM_ALLOCATE_FAILURE_RETRY;
        return;
    }
    c->state = conv_state::SEND;
    *return_code = CM_OK;
}

void cmflus(const unsigned char* conversation_ID, CM_INT32* return_code) {
    if (forced("cmflus", conversation_ID, return_code)) return;
    conversation* c = allocated(conversation_ID, true, return_code);
    if (!c) return;
    const int err = c->state == conv_state::SEND ? flush_held(*c, 0) : 0;
    *return_code = err ? resource_failure(conversation_ID, err) : CM_OK;
}

void cmdeal(const unsigned char* conversation_ID, CM_INT32* return_code) {
    if (forced("cmdeal", conversation_ID, return_code)) return;
    conversation* c = find(conversation_ID);
    if (!c) {
        *return_code = CM_PROGRAM_PARAMETER_CHECK;
        return;
    }
    if (c->state == conv_state::INITIALIZE) {
        forget(conversation_ID);
        *return_code = CM_OK;
        return;
    }
    if (c->deallocate_type == CM_DEALLOCATE_ABEND) {
        // What Send_Data took is delivered before the end, as a flush would:
        // the caller counts it as sent.
        if (c->state != conv_state::SEND || flush_held(*c, 0) == 0)
            send_frame(*c, frame_type::DEALLOC, lu62::DEALLOC_ABEND_PROGRAM);
        forget(conversation_ID);
        *return_code = CM_OK;
        return;
    }
    // A normal end belongs to the side that holds the send right.
    if (c->state != conv_state::SEND) {
        *return_code = CM_PROGRAM_STATE_CHECK;
        return;
    }
    // Deallocate with flush has no code for what the partner said since this
    // side got the send right: its error is overtaken by the end, and a
    // conversation that the partner ended or broke is over all the same.
    const CM_INT32 said = before_sending(conversation_ID, *c);
    if (said != CM_OK && said != CM_PROGRAM_ERROR_PURGING && said != CM_SVC_ERROR_PURGING) {
        *return_code = said == CM_PRODUCT_SPECIFIC_ERROR ? said : CM_OK;
        return;
    }
    const int err = c->out_held.empty() ? send_frame(*c, frame_type::DEALLOC, lu62::DEALLOC_NORMAL)
                                        : flush_held(*c, lu62::DATA_DEALLOC);
    const CM_INT32 rc = err ? resource_failure(conversation_ID, err) : CM_OK;
    if (!err) forget(conversation_ID);
    *return_code = rc == CM_PRODUCT_SPECIFIC_ERROR ? rc : CM_OK;
}

void cmrcv(const unsigned char* conversation_ID, unsigned char* buffer, const CM_INT32* requested_length,
           CM_INT32* data_received, CM_INT32* received_length, CM_INT32* status_received,
           CM_INT32* request_to_send_received, CM_INT32* return_code) {
    *data_received = CM_NO_DATA_RECEIVED;
    *received_length = 0;
    *status_received = CM_NO_STATUS_RECEIVED;
    *request_to_send_received = CM_REQ_TO_SEND_NOT_RECEIVED;
    lu62::forced_rc f;
    if (forced("cmrcv", conversation_ID, return_code, &f)) {
        *data_received = f.data_received;
        *status_received = f.status_received;
        *request_to_send_received = f.rts;
        return;
    }
    conversation* c = allocated(conversation_ID, buffer && requested_length && *requested_length >= 0, return_code);
    if (!c) return;
    if (c->state == conv_state::SEND) {
        // Receive in SEND passes the send right, with the held data if any.
        if (const CM_INT32 rc = before_sending(conversation_ID, *c); rc != CM_OK) {
            *return_code = rc;
            return;
        }
        {
            const int err = c->out_held.empty() ? send_frame(*c, frame_type::TURN, 0)
                                                : flush_held(*c, lu62::DATA_SEND_RIGHT);
            if (err) {
                *return_code = resource_failure(conversation_ID, err);
                return;
            }
            c->partner_sends = false;
            c->state = conv_state::RECEIVE;
        }
    }
    const size_t want = static_cast<size_t>(*requested_length);
    size_t got = 0;
    auto finish = [&](CM_INT32 rc) {
        *received_length = static_cast<CM_INT32>(got);
        if (c && c->rts) {
            *request_to_send_received = CM_REQ_TO_SEND_RECEIVED;
            c->rts = false;
        }
        *return_code = rc;
    };
    for (;;) {
        // Hand out buffered bytes of the current record.
        while (c->in_pos < c->in.size() && got < want) {
            if (c->record_left == 0) {
                c->ll_bytes[c->ll_have++] = c->in[c->in_pos++];
                buffer[got++] = c->ll_bytes[c->ll_have - 1];
                if (c->ll_have < 2) continue;
                // The LL's low 15 bits are the record's length, LL included
                // (2 to 32767); its top bit marks a GDS variable that goes
                // on in the next record.
                uint16_t ll = 0;
                const bool whole = zel::byte_reader(c->ll_bytes, sizeof c->ll_bytes).get_u16(ll);
                c->gds_continues = (ll & 0x8000) != 0;
                ll &= 0x7FFF;
                c->ll_have = 0;
                if (!whole || ll < 2) {
                    const CM_INT32 rc = protocol_violation(conversation_ID, *c);
                    c = nullptr;
                    got = 0;
                    finish(rc);
                    return;
                }
                c->record_left = ll - 2u;
                if (c->record_left == 0) break;
                continue;
            }
            const size_t n = std::min({static_cast<size_t>(c->record_left), c->in.size() - c->in_pos, want - got});
            std::memcpy(buffer + got, c->in.data() + c->in_pos, n);
            got += n;
            c->in_pos += n;
            c->record_left -= static_cast<uint32_t>(n);
            if (c->record_left == 0) break;
        }
        const bool drained = c->in_pos == c->in.size();
        if (drained) {
            c->in.clear();
            c->in_pos = 0;
        }
        const bool complete = got > 0 && !record_started(*c);
        if (complete || (got == want && got > 0)) {
            *data_received = complete ? CM_COMPLETE_DATA_RECEIVED : CM_INCOMPLETE_DATA_RECEIVED;
            if (drained && c->in_after != indication::NONE) {
                const indication after = c->in_after;
                c->in_after = indication::NONE;
                // An indication ends a record that it cuts short.
                c->ll_have = 0;
                c->record_left = 0;
                c->gds_continues = false;
                if (after == indication::SEND) {
                    *status_received = CM_SEND_RECEIVED;
                    c->state = conv_state::SEND;
                } else {
                    forget(conversation_ID);
                    c = nullptr;
                    finish(CM_DEALLOCATED_NORMAL);
                    return;
                }
            }
            finish(CM_OK);
            return;
        }
        if (c->in_after != indication::NONE) {
            // The indication came in the middle of a record: what there is
            // of it is handed out as incomplete.
            const indication after = c->in_after;
            c->in_after = indication::NONE;
            *data_received = got > 0 ? CM_INCOMPLETE_DATA_RECEIVED : CM_NO_DATA_RECEIVED;
            c->ll_have = 0;
            c->record_left = 0;
            c->gds_continues = false;
            if (after == indication::SEND) {
                *status_received = CM_SEND_RECEIVED;
                c->state = conv_state::SEND;
                finish(CM_OK);
            } else {
                forget(conversation_ID);
                c = nullptr;
                finish(CM_DEALLOCATED_NORMAL);
            }
            return;
        }
        frame fr;
        bool have = false;
        const CM_INT32 rc = next_screened(conversation_ID, *c, &fr, &have, true);
        if (!have) {
            c = nullptr;
            got = 0;
            finish(rc);
            return;
        }
        switch (fr.type) {
        case frame_type::DATA:
            c->partner_sends = true;
            c->in = std::move(fr.payload);
            c->in_pos = 0;
            c->in_after = (fr.code & lu62::DATA_SEND_RIGHT) ? indication::SEND
                          : (fr.code & lu62::DATA_DEALLOC)   ? indication::DEALLOC
                                                             : indication::NONE;
            break;
        case frame_type::TURN: c->in_after = indication::SEND; break;
        case frame_type::DEALLOC: c->in_after = indication::DEALLOC; break;
        case frame_type::ERROR: {
            // The partner's error purges the record it was sending.
            const bool cut = record_started(*c) || got > 0 || fr.code == lu62::ERROR_PROGRAM_TRUNCATING;
            partner_error(*c);
            clear_input(*c);
            got = 0;
            finish(fr.code == lu62::ERROR_SERVICE ? (cut ? CM_SVC_ERROR_TRUNC : CM_SVC_ERROR_NO_TRUNC)
                                                  : (cut ? CM_PROGRAM_ERROR_TRUNC : CM_PROGRAM_ERROR_NO_TRUNC));
            return;
        }
        default: {
            const CM_INT32 violation = protocol_violation(conversation_ID, *c);
            c = nullptr;
            got = 0;
            finish(violation);
            return;
        }
        }
    }
}

void cmsend(const unsigned char* conversation_ID, const unsigned char* buffer, const CM_INT32* send_length,
            CM_INT32* request_to_send_received, CM_INT32* return_code) {
    *request_to_send_received = CM_REQ_TO_SEND_NOT_RECEIVED;
    lu62::forced_rc f;
    if (forced("cmsend", conversation_ID, return_code, &f)) {
        *request_to_send_received = f.rts;
        return;
    }
    conversation* c = find(conversation_ID);
    if (!c || !send_length || *send_length < 0 || *send_length > CM_MAX_RECEIVE_LENGTH || (*send_length && !buffer)) {
        *return_code = CM_PROGRAM_PARAMETER_CHECK;
        return;
    }
    if (c->state != conv_state::SEND) {
        *return_code = CM_PROGRAM_STATE_CHECK;
        return;
    }
    if (const CM_INT32 rc = before_sending(conversation_ID, *c); rc != CM_OK) {
        // Send_Data has no code for the partner's normal end that overtook
        // our error signal: for it the conversation is lost.
        *return_code = rc == CM_DEALLOCATED_NORMAL ? CM_RESOURCE_FAILURE_NO_RETRY : rc;
        return;
    }
    if (const int err = flush_held(*c, 0)) {
        *return_code = resource_failure(conversation_ID, err);
        return;
    }
    c->out_held.assign(buffer, buffer + *send_length);
    if (c->rts) {
        *request_to_send_received = CM_REQ_TO_SEND_RECEIVED;
        c->rts = false;
    }
    *return_code = CM_OK;
}

void cmserr(const unsigned char* conversation_ID, CM_INT32* request_to_send_received, CM_INT32* return_code) {
    *request_to_send_received = CM_REQ_TO_SEND_NOT_RECEIVED;
    lu62::forced_rc f;
    if (forced("cmserr", conversation_ID, return_code, &f)) {
        *request_to_send_received = f.rts;
        return;
    }
    conversation* c = allocated(conversation_ID, true, return_code);
    if (!c) return;
    if (c->state == conv_state::SEND) {
        if (const CM_INT32 rc = before_sending(conversation_ID, *c); rc != CM_OK) {
            *return_code = rc;
            return;
        }
        int err = flush_held(*c, 0);
        if (!err) err = send_frame(*c, frame_type::ERROR, lu62::ERROR_PROGRAM_PURGING);
        if (!err) error_sent(*c);
        *return_code = err ? resource_failure(conversation_ID, err) : CM_OK;
        return;
    }
    // In RECEIVE: what the partner has already sent decides first.
    while (lu62::frame_waiting(c->fd)) {
        frame fr;
        bool have = false;
        const CM_INT32 rc = next_screened(conversation_ID, *c, &fr, &have, false);
        if (!have && rc == CM_OK) break;
        if (!have) {
            *return_code = rc;
            return;
        }
        if (fr.type == frame_type::ERROR) {
            partner_error(*c);
            clear_input(*c);
            *return_code = fr.code == lu62::ERROR_SERVICE ? CM_SVC_ERROR_PURGING : CM_PROGRAM_ERROR_PURGING;
            return;
        }
        if (fr.type == frame_type::DEALLOC) {
            forget(conversation_ID);
            *return_code = CM_DEALLOCATED_NORMAL;
            return;
        }
        if (fr.type == frame_type::DATA && (fr.code & lu62::DATA_DEALLOC)) {
            forget(conversation_ID);
            *return_code = CM_DEALLOCATED_NORMAL;
            return;
        }
        // Data and a turn-around are overtaken by the error.
    }
    clear_input(*c);
    if (const int err = send_frame(*c, frame_type::ERROR, lu62::ERROR_PROGRAM_PURGING)) {
        *return_code = resource_failure(conversation_ID, err);
        return;
    }
    c->state = conv_state::SEND;
    error_sent(*c);
    if (c->rts) {
        *request_to_send_received = CM_REQ_TO_SEND_RECEIVED;
        c->rts = false;
    }
    *return_code = CM_OK;
}
