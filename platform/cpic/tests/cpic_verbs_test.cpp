// The CPI-C verbs on a conversation whose partner end the test holds:
// records handed out in pieces smaller than themselves, the send right
// arriving where a piece ends, the purge mark after error signals, and the
// request to send.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cpic.h"
#include "platform/cpic/lu62_wire.h"
#include "zel_cursor.h"
#include "zel_durable.h"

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

TEST(cpic_verbs, pieces_of_a_record_and_the_send_right_after_them) {
    unsigned char cid[CM_CONVERSATION_ID_SIZE];
    const int partner = accept_pair(cid);
    ASSERT_GE(partner, 0);
    CM_INT32 rc = 0;

    // A 250-byte record with the send right, read 100 bytes at a time: the
    // send right comes with the last piece.
    EXPECT_EQ(zel::send_all(partner, lu62::encode_frame(lu62::frame_type::DATA, lu62::DATA_SEND_RIGHT, record(250))), 0);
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
        EXPECT_EQ(zel::send_all(partner, lu62::encode_frame(lu62::frame_type::DATA, lu62::DATA_SEND_RIGHT, cut)), 0);
        EXPECT_EQ(lu62::read_frame(partner, &f), 1);
        EXPECT_EQ(zel::send_all(partner, lu62::encode_frame(lu62::frame_type::DATA, lu62::DATA_DEALLOC, record(6))), 0);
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
TEST(cpic_verbs, the_partners_normal_end_after_our_error_signal) {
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
        EXPECT_EQ(zel::send_all(partner, lu62::encode_frame(lu62::frame_type::DATA, 0, record(4))), 0);
        EXPECT_EQ(receive(cid, 100).rc, CM_OK);
        CM_INT32 rts = 0, rc = -1;
        cmserr(cid, &rts, &rc);
        ASSERT_EQ(rc, CM_OK);
        EXPECT_EQ(zel::send_all(partner, lu62::encode_frame(lu62::frame_type::DEALLOC, lu62::DEALLOC_NORMAL)), 0);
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

using lu62::frame_type;
using bytes = std::vector<uint8_t>;

bytes frame_of(frame_type type, uint8_t code = 0, const bytes& payload = {}) {
    return lu62::encode_frame(type, code, payload);
}
void put(int fd, const bytes& frame) { ASSERT_EQ(zel::send_all(fd, frame), 0); }

// The types of the frames the partner received, until nothing more comes
// for a moment.
std::vector<frame_type> received(int fd) {
    std::vector<frame_type> types;
    lu62::frame f;
    while (lu62::read_frame(fd, &f, 100) == 1) types.push_back(f.type);
    return types;
}

// The partner once this side passes the send right: as soon as the turn
// has arrived, still unread, it writes `crossing` (what it wrote before it
// saw the turn); then it reads up to the turn (the types into *seen) and
// writes `after`.
std::thread partner_at_turn(int fd, std::vector<bytes> crossing, std::vector<bytes> after,
                            std::vector<frame_type>* seen) {
    return std::thread([=] {
        std::vector<uint8_t> peek(1 << 16);
        for (bool turn = false; !turn;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK);
            zel::byte_reader r(peek.data(), n > 0 ? static_cast<size_t>(n) : 0);
            uint8_t type = 0, code = 0;
            uint32_t length = 0;
            std::span<const uint8_t> payload;
            while (!turn && r.get_u8(type) && r.get_u8(code) && r.skip(2) && r.get_u32(length) &&
                   r.get_bytes(length, payload))
                turn = type == static_cast<uint8_t>(frame_type::TURN) ||
                       (type == static_cast<uint8_t>(frame_type::DATA) && (code & lu62::DATA_SEND_RIGHT));
            if (!turn) ::usleep(1000);
        }
        for (const bytes& f : crossing) (void)zel::send_all(fd, f);   // what the layer read decides
        lu62::frame f;
        while (lu62::read_frame(fd, &f, 2000) == 1) {
            seen->push_back(f.type);
            if (f.type == frame_type::TURN || (f.type == frame_type::DATA && (f.code & lu62::DATA_SEND_RIGHT))) break;
        }
        for (const bytes& a : after) (void)zel::send_all(fd, a);
    });
}

const unsigned char kFour[4] = {0, 4, 9, 9};
const CM_INT32 kFourLength = 4;

CM_INT32 send_four(const unsigned char* cid) {
    CM_INT32 rts = 0, rc = -1;
    cmsend(cid, kFour, &kFourLength, &rts, &rc);
    return rc;
}
CM_INT32 send_error(const unsigned char* cid) {
    CM_INT32 rts = 0, rc = -1;
    cmserr(cid, &rts, &rc);
    return rc;
}
void end_abnormally(const unsigned char* cid) {
    CM_INT32 rc = 0;
    const CM_INT32 abend = CM_DEALLOCATE_ABEND;
    cmsdt(cid, &abend, &rc);
    cmdeal(cid, &rc);
}

struct temp_dir {
    std::string path;
    temp_dir() {
        char name[] = "/tmp/cpic_verbs.XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

// This side allocates, through side information naming a socket the test
// listens at: the partner's end (the ATTACH read), or -1.
int allocate_pair(const std::string& dir, unsigned char* cid) {
    ::mkdir((dir + "/cpic").c_str(), 0700);
    const std::string address = dir + "/partner.sock";
    std::ofstream(dir + "/cpic/sideinfo") << "SYM1 NETC.LU1 MODE1 SNAD007 " << address << "\n";
    const int listener = lu62::listen_at(address);
    if (listener < 0) return -1;
    ::setenv("OSTMBASE", dir.c_str(), 1);
    CM_INT32 rc = -1;
    cminit(cid, reinterpret_cast<const unsigned char*>("SYM1    "), &rc);
    if (rc == CM_OK) cmallc(cid, &rc);
    int partner = rc == CM_OK ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    lu62::frame attach;
    if (partner >= 0 && (lu62::read_frame(partner, &attach, 1000) != 1 || attach.type != frame_type::ATTACH)) {
        ::close(partner);
        partner = -1;
    }
    return partner;
}

// After each error signal of this side the partner's DATA and TURN are
// stale until the purge mark that answers it, whether they are met while
// this side sends or after it passed the send right: only what the partner
// wrote after the mark is received.
TEST(cpic_verbs, our_error_signal_drops_the_partners_frames_until_its_purge_mark) {
    const struct {
        const char* name;
        bool signalled_while_sending;
        int signals;
        bool stale_met_while_sending;
    } cases[] = {
        {"signalled while receiving, stale frames met while sending", false, 1, true},
        {"signalled while receiving, stale frames met after the turn passed", false, 1, false},
        {"signalled while sending, stale frames met after the turn passed", true, 1, false},
        {"signalled twice, answered twice", false, 2, false},
    };
    const std::vector<bytes> stale = {frame_of(frame_type::DATA, 0, record(6)),
                                      frame_of(frame_type::DATA, lu62::DATA_SEND_RIGHT, record(7)),
                                      frame_of(frame_type::TURN)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char cid[CM_CONVERSATION_ID_SIZE];
        const int partner = accept_pair(cid);
        ASSERT_GE(partner, 0);
        put(partner, frame_of(frame_type::DATA, c.signalled_while_sending ? lu62::DATA_SEND_RIGHT : 0, record(4)));
        receive_result got = receive(cid, 100);
        ASSERT_EQ(got.rc, CM_OK);
        ASSERT_EQ(got.status, c.signalled_while_sending ? CM_SEND_RECEIVED : CM_NO_STATUS_RECEIVED);
        for (int i = 0; i < c.signals; ++i) ASSERT_EQ(send_error(cid), CM_OK);
        std::vector<frame_type> seen = received(partner);
        EXPECT_EQ(seen, std::vector<frame_type>(static_cast<size_t>(c.signals), frame_type::ERROR));
        // What the partner wrote before it saw the signals, and its marks.
        std::vector<bytes> crossing = stale;
        if (c.stale_met_while_sending) {
            for (const bytes& f : stale) put(partner, f);
            EXPECT_EQ(send_four(cid), CM_OK);
            crossing.clear();
        }
        for (int i = 0; i < c.signals; ++i) crossing.push_back(frame_of(frame_type::PURGED));
        seen.clear();
        std::thread answer =
            partner_at_turn(partner, crossing, {frame_of(frame_type::DATA, lu62::DATA_DEALLOC, record(8))}, &seen);
        got = receive(cid, 100);   // passes the send right, then receives
        answer.join();
        EXPECT_EQ(got.rc, CM_DEALLOCATED_NORMAL);
        EXPECT_EQ(got.data, CM_COMPLETE_DATA_RECEIVED);
        EXPECT_EQ(got.length, 8);
        EXPECT_EQ(seen, std::vector<frame_type>{c.stale_met_while_sending ? frame_type::DATA : frame_type::TURN});
        ::close(partner);
    }
}

// Every error signal of the partner is answered at once with the purge
// mark, before anything else of this side (held data is purged). Of two
// that cross, the accepting side's stands: the allocating side answers it,
// gives up its own and takes what follows as the partner's. A mark that
// answers nothing breaks the protocol.
TEST(cpic_verbs, the_partners_error_signal_is_answered_with_the_purge_mark) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    enum class run { WHILE_RECEIVING, WHILE_SENDING, CROSSED_ACCEPTING, CROSSED_ALLOCATING, UNASKED_MARK };
    const struct {
        const char* name;
        run how;
        CM_INT32 want;   // of the verb that meets the partner's frames
        std::vector<frame_type> partner_gets;
    } cases[] = {
        {"while receiving", run::WHILE_RECEIVING, CM_PROGRAM_ERROR_NO_TRUNC, {frame_type::PURGED}},
        {"while sending", run::WHILE_SENDING, CM_PROGRAM_ERROR_PURGING, {frame_type::PURGED}},
        {"crossed, this side accepting", run::CROSSED_ACCEPTING, CM_OK, {frame_type::ERROR, frame_type::PURGED}},
        {"crossed, this side allocating", run::CROSSED_ALLOCATING, CM_PROGRAM_ERROR_PURGING,
         {frame_type::ERROR, frame_type::PURGED}},
        {"a mark that answers nothing", run::UNASKED_MARK, CM_RESOURCE_FAILURE_NO_RETRY, {frame_type::DEALLOC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool crossed = c.how == run::CROSSED_ACCEPTING || c.how == run::CROSSED_ALLOCATING;
        unsigned char cid[CM_CONVERSATION_ID_SIZE];
        const int partner = c.how == run::CROSSED_ALLOCATING ? allocate_pair(dir.path, cid) : accept_pair(cid);
        ASSERT_GE(partner, 0);
        CM_INT32 rc = -1;
        if (c.how == run::WHILE_SENDING) {
            put(partner, frame_of(frame_type::DATA, lu62::DATA_SEND_RIGHT, record(4)));
            ASSERT_EQ(receive(cid, 100).status, CM_SEND_RECEIVED);
            ASSERT_EQ(send_four(cid), CM_OK);   // held
        }
        if (c.how == run::CROSSED_ALLOCATING) {
            std::vector<frame_type> seen;
            std::thread answer = partner_at_turn(partner, {}, {frame_of(frame_type::DATA, 0, record(4))}, &seen);
            const CM_INT32 first = receive(cid, 100).rc;   // passes the send right, then receives
            answer.join();
            ASSERT_EQ(first, CM_OK);
        }
        if (crossed) {
            ASSERT_EQ(send_error(cid), CM_OK);
        }
        if (c.how == run::UNASKED_MARK) {
            put(partner, frame_of(frame_type::PURGED));
        } else {
            // The partner's own signal (written before it saw ours, when
            // crossed) and a record it wrote after it.
            put(partner, frame_of(frame_type::ERROR));
            if (crossed) put(partner, frame_of(frame_type::DATA, 0, record(6)));
        }
        rc = c.how == run::WHILE_SENDING || crossed ? send_four(cid) : receive(cid, 100).rc;
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(received(partner), c.partner_gets);
        if (crossed) {
            // The partner's mark for this side's signal comes when it reads
            // it, then its last record after this side's turn, if any.
            // Accepting, this side's signal stood and the record before the
            // mark was stale; allocating, that record is the partner's.
            std::vector<frame_type> seen;
            std::thread answer;
            if (c.how == run::CROSSED_ACCEPTING) {
                answer = partner_at_turn(partner, {frame_of(frame_type::PURGED)},
                                         {frame_of(frame_type::DATA, lu62::DATA_DEALLOC, record(8))}, &seen);
            } else {
                put(partner, frame_of(frame_type::PURGED));
                put(partner, frame_of(frame_type::DATA, lu62::DATA_DEALLOC, record(8)));
            }
            receive_result after = receive(cid, 100);
            if (c.how == run::CROSSED_ALLOCATING) {
                EXPECT_EQ(after.rc, CM_OK);
                EXPECT_EQ(after.length, 6);
                after = receive(cid, 100);
            } else {
                answer.join();
                EXPECT_EQ(seen, std::vector<frame_type>{frame_type::DATA});
            }
            EXPECT_EQ(after.rc, CM_DEALLOCATED_NORMAL);
            EXPECT_EQ(after.length, 8);
        }
        ::close(partner);
        end_abnormally(cid);
    }
}

// A request to send comes from the side without the send right: once the
// partner has shown that it holds the send right (its attach, its data) one
// breaks the protocol; one written before it saw this side's turn is
// answered by that turn and dropped.
TEST(cpic_verbs, a_request_to_send_counts_only_from_the_side_without_the_send_right) {
    const bytes rts = frame_of(frame_type::RTS);
    const bytes last = frame_of(frame_type::DATA, lu62::DATA_DEALLOC, record(6));
    const struct {
        const char* name;
        std::vector<bytes> crossing, after;   // after this side's turn (none when empty)
        std::vector<bytes> at_once;           // before this side's first receive
        CM_INT32 want;
    } cases[] = {
        {"from the attach on", {}, {}, {rts, last}, CM_RESOURCE_FAILURE_NO_RETRY},
        {"after the partner's data", {}, {frame_of(frame_type::DATA, 0, record(4)), rts, last}, {},
         CM_RESOURCE_FAILURE_NO_RETRY},
        {"crossing this side's turn", {rts}, {last}, {}, CM_DEALLOCATED_NORMAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char cid[CM_CONVERSATION_ID_SIZE];
        const int partner = accept_pair(cid);
        ASSERT_GE(partner, 0);
        std::vector<frame_type> seen;
        std::thread answer;
        if (c.at_once.empty()) {
            put(partner, frame_of(frame_type::TURN));
            ASSERT_EQ(receive(cid, 100).status, CM_SEND_RECEIVED);
            answer = partner_at_turn(partner, c.crossing, c.after, &seen);
        }
        for (const bytes& f : c.at_once) put(partner, f);
        receive_result got = receive(cid, 100);   // after a turn, passes it back first
        if (got.length == 4) got = receive(cid, 100);
        EXPECT_EQ(got.rc, c.want);
        if (answer.joinable()) answer.join();
        ::close(partner);
        end_abnormally(cid);
    }
}

// A record length (its low 15 bits) below 2 cannot be a record: the
// conversation ends with a service abend, whether the length came whole or
// cut between frames, with or without the continuation bit.
TEST(cpic_verbs, a_record_length_below_two_ends_the_conversation) {
    const struct {
        const char* name;
        std::vector<bytes> data;
    } cases[] = {
        {"zero", {{0x00, 0x00, 0x09}}},
        {"one", {{0x00, 0x01, 0x09}}},
        {"one with the continuation bit", {{0x80, 0x01, 0x09}}},
        {"zero with the continuation bit, cut between frames", {{0x80}, {0x00, 0x09}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char cid[CM_CONVERSATION_ID_SIZE];
        const int partner = accept_pair(cid);
        ASSERT_GE(partner, 0);
        for (const bytes& d : c.data) put(partner, lu62::encode_frame(lu62::frame_type::DATA, 0, d));
        ::shutdown(partner, SHUT_WR);   // a length taken as valid waits for nothing more
        const receive_result got = receive(cid, 100);
        EXPECT_EQ(got.rc, CM_RESOURCE_FAILURE_NO_RETRY);
        EXPECT_EQ(got.length, 0);
        lu62::frame f;
        ASSERT_EQ(lu62::read_frame(partner, &f, 5000), 1);
        EXPECT_EQ(f.type, lu62::frame_type::DEALLOC);
        EXPECT_EQ(f.code, lu62::DEALLOC_ABEND_SERVICE);
        ::close(partner);
    }
}

// Side information whose numeric port does not fit in 16 bits names no
// destination, rather than one modulo 65536.
TEST(cpic_verbs, side_information_with_a_port_above_65535_is_refused) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    ::mkdir((dir.path + "/cpic").c_str(), 0700);
    std::ofstream(dir.path + "/cpic/sideinfo") << "SYM1 NETC.LU1 MODE1 SNAD007 127.0.0.1:999999\n"
                                               << "SYM2 NETC.LU1 MODE1 SNAD007 127.0.0.1:65535\n";
    ::setenv("OSTMBASE", dir.path.c_str(), 1);
    unsigned char cid[CM_CONVERSATION_ID_SIZE];
    CM_INT32 rc = -1;
    cminit(cid, reinterpret_cast<const unsigned char*>("SYM1    "), &rc);
    EXPECT_EQ(rc, CM_PROGRAM_PARAMETER_CHECK);
    cminit(cid, reinterpret_cast<const unsigned char*>("SYM2    "), &rc);
    EXPECT_EQ(rc, CM_OK);
    cmdeal(cid, &rc);
}

}  // namespace
