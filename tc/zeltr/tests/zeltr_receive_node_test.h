// A test node whose receive registry was reset once, with readers for what
// received distributions leave behind: secure-queue elements, the objects a
// stored control block names, MU_ID states, and the units the partner double
// received. Expected units are written from the units' byte tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tc/common/moxtucmn_muid.h"
#include "tc/zeltr/tests/zeltr_node_test.h"
#include "tests/support/raw_bytes.h"
#include "zelco.h"
#include "zelfs.h"

namespace {

using zeltest::raw;

// Offsets of the stored control block.
constexpr size_t kHold = 0x002, kAttached = 0x008, kOriginatedHere = 0x038, kRelatedId = 0x03A, kArrival = 0x04C,
                 kMuId = 0x05C, kMuidRecord = 0x060, kRestartStruct = 0x062, kRestartBytes = 0x064, kAgentUfid = 0x068,
                 kServerUfid = 0x074, kEntryType = 0x08C, kPresence = 0x08E, kHop = 0x090, kPriority = 0x094,
                 kOrigin = 0x098, kOriginAgent = 0x0B8, kSequence = 0x0C4, kOriginTime = 0x0C8, kDestAgent = 0x160,
                 kReportTo = 0x16C, kReportSvc = 0x313, kServer = 0x318, kDestCount = 0x374, kReporting = 0x378,
                 kReportTime = 0x388, kReceiver = 0x39C, kReportLength = 0x3AC, kVariable = 0x3B0;

std::string hex_of(const std::vector<uint8_t>& b) {
    std::string s;
    char two[3];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", unsigned{c});
        s += two;
    }
    return s;
}
std::vector<uint8_t> be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// The CRMU about MU_ID `mu_id`, from its byte table: LL 17, X'157A',
// Indicator_Flags (the MU_ID's state), MU_ID, instance.
std::string crmu(int32_t mu_id, int16_t instance, uint8_t flags) {
    std::vector<uint8_t> b{0x00, 0x11, 0x15, 0x7A, 0x03, 0x01, flags, 0x06, 0x03};
    for (uint8_t c : be32(uint32_t(mu_id))) b.push_back(c);
    for (uint8_t c : std::vector<uint8_t>{0x04, 0x06, uint8_t(uint16_t(instance) >> 8), uint8_t(instance)})
        b.push_back(c);
    return hex_of(b);
}
// The one that reports it COMPLETED: X'03' (X'13' once this side asked to
// end).
std::string completed_crmu(int32_t mu_id, int16_t instance, bool terminate = false) {
    return crmu(mu_id, instance, terminate ? 0x13 : 0x03);
}

// The file of `size` bytes, byte i = (i * 7 + seed) mod 256.
std::string object_file(const zeltest::temp_node& node, const std::string& name, size_t size, uint8_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char(uint8_t(i * 7 + seed));
    std::ofstream(node.path(name), std::ios::binary) << bytes;
    return node.path(name);
}

struct zeltr_receive_test : zeltr_node_test {
    void SetUp() override {
        zeltr_node_test::SetUp();
        // The partner's resynchronisation has reset this side's registry once:
        // MU_IDs from 1 are in the window.
        ASSERT_EQ(tu_muid_reset(ws, kConn, kRcv, ws->table_sema, 1, nullptr), 0);
    }

    // Every element of a secure queue, in id order, with its key.
    struct element {
        uint16_t id;
        raw bytes;
        std::string key;
    };
    std::vector<element> elements(co_secq_handle q) {
        std::vector<uint16_t> ids(CO_SECQ_ID_COUNT);
        uint32_t count = 0;
        EXPECT_EQ(co_list_secq(ws, q, ids.data(), uint32_t(ids.size()), &count), 0);
        std::vector<element> out;
        for (uint32_t i = 0; i < count; ++i) {
            std::string buf(CO_SECQ_MAX_ELEMENT, '\0');
            uint32_t length = uint32_t(buf.size());
            uint8_t key[8];
            EXPECT_EQ(co_getelt_secq(ws, q, buf.data(), &length, ids[i], key), 0);
            buf.resize(length);
            out.push_back({ids[i], raw{buf}, std::string(reinterpret_cast<char*>(key), 8)});
        }
        return out;
    }

    // The content of the object the UFID at `at` names; "<none>" when unset.
    std::string object(const raw& cb, size_t at) {
        if (cb.u32(at) == 0xFFFFFFFF) return "<none>";
        fs_ufid u{};
        std::memcpy(u.bytes, cb.text(at, 12).data(), 12);
        char path[FS_NAME_SIZE];
        if (db_ufid_getname(ws, &u, 0, 0, path) != FS_UFID_OK) return "<missing>";
        return zeltest::read_file(path);
    }

    // The one entry on the secure list is a distribution handed over whole:
    // free for routing, complete, the object at `ufid_at` holding `content`,
    // and one routing notice naming it.
    void expect_one_handed_over(size_t ufid_at, const std::string& content) {
        const auto sl = elements(ws->seq_queue);
        ASSERT_EQ(sl.size(), 1u);
        EXPECT_EQ(sl[0].bytes.u16(kHold), 0);
        EXPECT_EQ(sl[0].bytes.u16(kRestartStruct), 0x157F);
        EXPECT_EQ(object(sl[0].bytes, ufid_at), content);
        const auto notices = elements(ws->rtq_queue);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].bytes.u16(0), sl[0].id);
        EXPECT_EQ(notices[0].bytes.text(4, 8), sl[0].key);
    }

    std::vector<std::string> units() {
        std::vector<std::string> lines;
        std::istringstream in(zeltest::read_file(node.path("partner.units")));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::vector<std::string> units_option() { return {"--units", node.path("partner.units")}; }
};

}  // namespace
