// zelrb: the RB API as the STS sender calls it.
//
// rb_api takes one request block by address; its first two u16 fields
// (little-endian) are the request code and the block's length. A start
// request opens a link to the partner named in the block and returns the
// link's 8-byte handle in the block; send requests carry that handle and
// one request record; a stop request closes the link.
//
// Back ends: by default each accepted send block is written, as it came, to
// a spool folder per RB name, <node>/rb/<RB name>/, where a person can look
// at it. With ZEL_RB_SCRIPT=FILE the results come from a script instead and
// every call is recorded (see platform/zelrb/rb_script.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Request codes (RB_REQ).
constexpr uint16_t RB_REQ_START = 0x4F4E;
constexpr uint16_t RB_REQ_STOP = 0x4F46;
constexpr uint16_t RB_REQ_SEND = 0x5352;

// Layout of the blocks: offsets from the block's start.
constexpr size_t RB_OFF_CODE = 0;
constexpr size_t RB_OFF_LENGTH = 2;
constexpr size_t RB_OFF_HANDLE = 8;
constexpr size_t RB_HANDLE_SIZE = 8;
constexpr size_t RB_OFF_FLAG = 27;
constexpr size_t RB_START_SIZE = 564;
constexpr size_t RB_START_OFF_NAME = 92;
constexpr size_t RB_NAME_SIZE = 64;            // NUL-terminated: at most 63 characters
constexpr size_t RB_START_OFF_USER = 156;
constexpr size_t RB_USER_SIZE = 16;
constexpr size_t RB_START_OFF_224 = 224;
constexpr size_t RB_STOP_SIZE = 28;
constexpr size_t RB_SEND_HEADER_SIZE = 32;
constexpr size_t RB_SEND_OFF_28 = 28;

// Results.
constexpr uint16_t RB_OK = 0;
constexpr uint16_t RB_SENT_QUEUED = 0x4500;    // accepted, to be delivered later: counts as sent
constexpr uint16_t RB_BAD_REQUEST = 0x4501;    // unknown code or wrong length
constexpr uint16_t RB_BAD_HANDLE = 0x4502;     // no open link has this handle
constexpr uint16_t RB_BAD_NAME = 0x4503;       // the RB name is empty or cannot name a partner
constexpr uint16_t RB_IO_ERROR = 0x4504;       // the block could not be kept

[[nodiscard]] uint16_t rb_api(void* ws, void* block);
