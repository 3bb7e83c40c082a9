// libFuzzer target: whatever a partner could send on an attached
// conversation, read by the CPI-C verbs. Receive must end every time (the
// partner's end of the socket is closed after the bytes), never hand out
// more than asked for, and report data only with a return code that carries
// data; Send_Data and Send_Error on what is left must end as well.
//
// New inputs go to the first folder; the committed seeds are only read:
//   cpic_partner_frames_fuzz -max_total_time=60 -max_len=8192 NEW-DIR platform/cpic/fuzz/corpus/cpic_partner_frames_fuzz
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cpic.h"
#include "platform/cpic/lu62_wire.h"
#include "zel_durable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4 * lu62::FRAME_PAYLOAD_MAX) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The bytes go in from a writer thread of this process, so that a large
    // input never fills the socket while nobody reads; the partner's end is
    // closed as soon as they are written, so no read waits for a time-out.
    std::thread writer([fd = fds[0], data, size] {
        // The reader may stop early; what it read is what counts.
        (void)zel::send_all(fd, {data, size});
        ::shutdown(fd, SHUT_WR);
    });
    const std::vector<uint8_t> attach = lu62::encode_attach({"SNAD007", "MODE1", "NETC.LU1", ""});
    ::setenv(lu62::ENV_ATTACH_FD, std::to_string(fds[1]).c_str(), 1);
    ::setenv(lu62::ENV_ATTACH, lu62::to_hex(attach).c_str(), 1);
    unsigned char cid[CM_CONVERSATION_ID_SIZE];
    CM_INT32 rc = 0;
    cmaccp(cid, &rc);
    if (rc != CM_OK) std::abort();
    static unsigned char buffer[CM_MAX_RECEIVE_LENGTH];
    const CM_INT32 requested = 100;   // records longer than this come in pieces
    for (int calls = 0;; ++calls) {
        CM_INT32 got = 0, length = 0, status = 0, rts = 0;
        cmrcv(cid, buffer, &requested, &got, &length, &status, &rts, &rc);
        if (length < 0 || length > requested) std::abort();
        if (length > 0 && rc != CM_OK && rc != CM_DEALLOCATED_NORMAL) std::abort();
        if (rc == CM_OK && status == CM_SEND_RECEIVED) {
            const CM_INT32 one = 4;
            const unsigned char record[4] = {0, 4, 1, 2};
            cmsend(cid, record, &one, &rts, &rc);
            if (rc == CM_OK) cmserr(cid, &rts, &rc);
        }
        if (rc != CM_OK && rc != CM_PROGRAM_ERROR_NO_TRUNC && rc != CM_PROGRAM_ERROR_TRUNC &&
            rc != CM_PROGRAM_ERROR_PURGING && rc != CM_SVC_ERROR_NO_TRUNC && rc != CM_SVC_ERROR_TRUNC &&
            rc != CM_SVC_ERROR_PURGING)
            break;
        if (calls > static_cast<int>(4 * lu62::FRAME_PAYLOAD_MAX)) std::abort();   // the end of the socket was never seen
    }
    // Whatever is left of the conversation is ended; that closes its socket.
    const CM_INT32 abend = CM_DEALLOCATE_ABEND;
    cmsdt(cid, &abend, &rc);
    cmdeal(cid, &rc);
    writer.join();
    ::close(fds[0]);
    return 0;
}
