// The CPI-C verbs on an attached conversation whose partner end the test
// holds: records handed out in pieces smaller than themselves, and the
// send right arriving where a piece ends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cpic.h"
#include "platform/cpic/lu62_wire.h"

namespace {

std::vector<uint8_t> record(unsigned total) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total & 0xFF)};
    for (unsigned i = 0; i + 2 < total; ++i) r.push_back(static_cast<uint8_t>(i % 251));
    return r;
}

struct receive_result {
    CM_INT32 rc, data, length, status;
};

receive_result receive(const unsigned char* cid, CM_INT32 requested) {
    static unsigned char buffer[CM_MAX_RECEIVE_LENGTH];
    receive_result r{};
    CM_INT32 rts = 0;
    cmrcv(cid, buffer, &requested, &r.data, &r.length, &r.status, &rts, &r.rc);
    return r;
}

// Accepts a conversation attached over a socket pair: the partner's end,
// or -1.
int accept_pair(unsigned char* cid) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    ::setenv(lu62::ENV_ATTACH_FD, std::to_string(fds[1]).c_str(), 1);
    ::setenv(lu62::ENV_ATTACH, lu62::to_hex(lu62::encode_attach({"SNAD007", "MODE1", "NETC.LU1", ""})).c_str(), 1);
    CM_INT32 rc = 0;
    cmaccp(cid, &rc);
    return rc == CM_OK ? fds[0] : -1;
}

TEST(cpic_verbs, PiecesOfARecordAndTheSendRightAfterThem) {
    unsigned char cid[CM_CONVERSATION_ID_SIZE];
    const int partner = accept_pair(cid);
    ASSERT_GE(partner, 0);
    CM_INT32 rc = 0;

    // A 250-byte record with the send right, read 100 bytes at a time: the
    // send right comes with the last piece.
    EXPECT_EQ(lu62::write_all(partner, lu62::encode_frame(lu62::frame_type::DATA, lu62::DATA_SEND_RIGHT, record(250))), 0);
    const receive_result pieces[] = {
        {CM_OK, CM_INCOMPLETE_DATA_RECEIVED, 100, CM_NO_STATUS_RECEIVED},
        {CM_OK, CM_INCOMPLETE_DATA_RECEIVED, 100, CM_NO_STATUS_RECEIVED},
        {CM_OK, CM_COMPLETE_DATA_RECEIVED, 50, CM_SEND_RECEIVED},
    };
    for (const receive_result& want : pieces) {
        const receive_result got = receive(cid, 100);
        EXPECT_EQ(got.rc, want.rc);
        EXPECT_EQ(got.data, want.data);
        EXPECT_EQ(got.length, want.length);
        EXPECT_EQ(got.status, want.status);
    }

    // The send right arriving exactly where a piece ends cuts the record:
    // the next record after the turn-around starts afresh.
    const unsigned char four[4] = {0, 4, 9, 9};
    const CM_INT32 four_length = 4;
    std::vector<uint8_t> cut = record(300);
    cut.resize(100);
    // The partner answers each time it has the send right back.
    std::thread answers([&] {
        lu62::frame f;
        EXPECT_EQ(lu62::read_frame(partner, &f), 1);
        EXPECT_EQ(lu62::write_all(partner, lu62::encode_frame(lu62::frame_type::DATA, lu62::DATA_SEND_RIGHT, cut)), 0);
        EXPECT_EQ(lu62::read_frame(partner, &f), 1);
        EXPECT_EQ(lu62::write_all(partner, lu62::encode_frame(lu62::frame_type::DATA, lu62::DATA_DEALLOC, record(6))), 0);
    });
    CM_INT32 rts = 0;
    cmsend(cid, four, &four_length, &rts, &rc);
    EXPECT_EQ(rc, CM_OK);
    receive_result got = receive(cid, 100);
    EXPECT_EQ(got.rc, CM_OK);
    EXPECT_EQ(got.data, CM_INCOMPLETE_DATA_RECEIVED);
    EXPECT_EQ(got.length, 100);
    EXPECT_EQ(got.status, CM_SEND_RECEIVED);
    cmsend(cid, four, &four_length, &rts, &rc);
    EXPECT_EQ(rc, CM_OK);
    got = receive(cid, 100);
    EXPECT_EQ(got.rc, CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(got.data, CM_COMPLETE_DATA_RECEIVED);
    EXPECT_EQ(got.length, 6);
    answers.join();
    ::close(partner);
}

// After this side's error signal the partner may still end normally before
// it reads the signal: Send_Data, which has no code for a normal end, finds
// the conversation lost; Receive and Send_Error report the end itself.
TEST(cpic_verbs, ThePartnersNormalEndAfterOurErrorSignal) {
    const unsigned char four[4] = {0, 4, 9, 9};
    const CM_INT32 four_length = 4;
    struct verb_case {
        const char* verb;
        CM_INT32 want;
    };
    const verb_case cases[] = {
        {"cmsend", CM_RESOURCE_FAILURE_NO_RETRY},
        {"cmrcv", CM_DEALLOCATED_NORMAL},
        {"cmserr", CM_DEALLOCATED_NORMAL},
    };
    for (const verb_case& c : cases) {
        SCOPED_TRACE(c.verb);
        unsigned char cid[CM_CONVERSATION_ID_SIZE];
        const int partner = accept_pair(cid);
        ASSERT_GE(partner, 0);
        EXPECT_EQ(lu62::write_all(partner, lu62::encode_frame(lu62::frame_type::DATA, 0, record(4))), 0);
        EXPECT_EQ(receive(cid, 100).rc, CM_OK);
        CM_INT32 rts = 0, rc = -1;
        cmserr(cid, &rts, &rc);
        ASSERT_EQ(rc, CM_OK);
        EXPECT_EQ(lu62::write_all(partner, lu62::encode_frame(lu62::frame_type::DEALLOC, lu62::DEALLOC_NORMAL)), 0);
        if (std::string(c.verb) == "cmsend") {
            cmsend(cid, four, &four_length, &rts, &rc);
        } else if (std::string(c.verb) == "cmrcv") {
            rc = receive(cid, 100).rc;
        } else {
            cmserr(cid, &rts, &rc);
        }
        EXPECT_EQ(rc, c.want);
        // The conversation is gone on this side.
        cmserr(cid, &rts, &rc);
        EXPECT_EQ(rc, CM_PROGRAM_PARAMETER_CHECK);
        ::close(partner);
    }
}

}  // namespace
