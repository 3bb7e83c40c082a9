// A receive-side task of a test node that drives the CPI-C conversation
// layer through a script, one operation per step, with one line per step:
//
//   cpic_conv_task [CONN] STEP...
//
// Started by the SNA-server stand-in for an attach it has no arguments; it
// then takes "CONN STEP..." from CPIC_TASK_STEPS (blank-separated). CONN is
// the connection index or "-" (unbound, as for an attach). Its lines go to
// the file CPIC_TASK_OUT when set, else to standard output; the last line
// is "end". Steps:
//   accept | alloc | reject | reject-early      set up or refuse
//   recv1 | recv                                one receive, or receive until
//                                               a result other than TC_CONV_OK
//   send:LEN[,LEN...] | sendraw:HEX             one send of whole records
//   error                                       tu_send_error
//   dealloc:29 | dealloc:31 | exit              end the conversation
//   info                                        tu_get_cpic_info on CONN's block
//   rc:N                                        tu_cpic_rc's name of N
//   sleep:MS
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tc/common/tests/support/tc_task.h"
#include "tc/cpic/moxtufsm.h"
#include "zel_cursor.h"

namespace {

FILE* out = stdout;

[[gnu::format(printf, 1, 2)]] void say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vfprintf(out, fmt, args);
    va_end(args);
    std::fflush(out);
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void say_recv(tr_tws* ws, TC_EVENT rc) {
    uint16_t ll = 0;
    // Shorter than an LL: reported as 0.
    (void)zel::byte_reader(ws->tc.data_buffer, ws->tc.data_length).peek_u16(0, ll);
    const uint32_t sum = ws->tc.data_length >= 2 ? fnv1a(ws->tc.data_buffer + 2, ws->tc.data_length - 2u) : 0;
    say("recv %u len=%u ll=%04x sum=%08x pending=%u allocated=%u sense=%08x\n", rc, ws->tc.data_length, ll, sum,
        ws->tr.pending_rcv_event, ws->tc.conv_allocated, ws->tc.sense_code);
}

// Whole records of the given total lengths (LL included), payload byte i
// being i mod 251, one after another in the data buffer.
bool fill_records(tr_tws* ws, const std::string& lengths) {
    zel::byte_writer w(ws->tc.data_buffer, TC_DATA_BUFFER_SIZE);
    std::stringstream list(lengths);
    std::string item;
    while (std::getline(list, item, ',')) {
        const unsigned long total = std::strtoul(item.c_str(), nullptr, 0);
        if (total < 2) return false;
        w.put_u16(static_cast<uint16_t>(total));
        for (unsigned long i = 0; i < total - 2; ++i) w.put_u8(static_cast<uint8_t>(i % 251));
    }
    if (!w.ok()) return false;
    ws->tc.data_length = static_cast<uint16_t>(w.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        const char* env = std::getenv("CPIC_TASK_STEPS");
        std::istringstream in(env ? env : "");
        for (std::string s; in >> s;) args.push_back(s);
    }
    if (const char* path = std::getenv("CPIC_TASK_OUT")) out = std::fopen(path, "a");
    if (!out || args.empty()) return 2;
    const uint16_t conn = args[0] == "-" ? TC_NO_CONN : static_cast<uint16_t>(std::atoi(args[0].c_str()));
    // A refusal before the workspace exists needs none.
    if (args.size() > 1 && args[1] == "reject-early") {
        tu_reject_conv_early();
        say("reject-early\nend\n");
        return 0;
    }
    WCPICDATA data{};
    if (WinCPICStartup(1, &data) != 0) return 3;
    auto* ws = reinterpret_cast<tr_tws*>(zeltest::attach_task(1, conn, sizeof(tr_tws)));
    if (!ws) {
        say("attach failed\nend\n");
        return 3;
    }
    ws->tr.pending_rcv_event = TC_CONV_OK;

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& step = args[i];
        const size_t colon = step.find(':');
        const std::string op = step.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (op == "accept") {
            const TC_EVENT rc = tu_accept_conv(ws);
            say("accept %u conn=%u allocated=%u\n", rc, ws->tc.conn, ws->tc.conv_allocated);
        } else if (op == "alloc") {
            const TC_EVENT rc = tu_allocate_conv(ws);
            say("alloc %u allocated=%u sense=%08x\n", rc, ws->tc.conv_allocated, ws->tc.sense_code);
        } else if (op == "reject") {
            tu_reject_conv(ws, 1);
            say("reject conn=%u allocated=%u\n", ws->tc.conn, ws->tc.conv_allocated);
        } else if (op == "recv1") {
            say_recv(ws, tu_rcv_buf_mgr(ws, TC_RECEIVE));
        } else if (op == "recv") {
            TC_EVENT rc;
            do {
                rc = tu_rcv_buf_mgr(ws, TC_RECEIVE);
                say_recv(ws, rc);
            } while (rc == TC_CONV_OK);
        } else if (op == "send" || op == "sendraw") {
            bool ok = true;
            if (op == "send") {
                ok = fill_records(ws, arg);
            } else {
                zel::byte_writer w(ws->tc.data_buffer, TC_DATA_BUFFER_SIZE);
                for (size_t k = 0; k + 1 < arg.size(); k += 2)
                    w.put_u8(static_cast<uint8_t>(std::strtoul(arg.substr(k, 2).c_str(), nullptr, 16)));
                ws->tc.data_length = static_cast<uint16_t>(w.size());
            }
            if (!ok) return 4;
            const TC_EVENT rc = tu_send_conv_mgr(ws, TC_SEND);
            say("send %u len=%u allocated=%u sense=%08x\n", rc, ws->tc.data_length, ws->tc.conv_allocated,
                ws->tc.sense_code);
        } else if (op == "error") {
            const TC_EVENT rc = tu_send_error(ws);
            say("error %u pending=%u allocated=%u sense=%08x\n", rc, ws->tr.pending_rcv_event, ws->tc.conv_allocated,
                ws->tc.sense_code);
        } else if (op == "dealloc") {
            const TC_EVENT rc = tu_dealloc_conv(ws, static_cast<TC_EVENT>(std::atoi(arg.c_str())));
            say("dealloc %u pending=%u allocated=%u\n", rc, ws->tr.pending_rcv_event, ws->tc.conv_allocated);
        } else if (op == "exit") {
            tu_dealloc_exit(ws);
            say("exit allocated=%u\n", ws->tc.conv_allocated);
        } else if (op == "info") {
            tc_lu62_block block = ws->tc.ctl->conn[conn].transport.lu62[1];
            std::memset(block.partner_lu, 0, sizeof block.partner_lu);
            std::memset(block.mode_name, 0, sizeof block.mode_name);
            const uint16_t rc = tu_get_cpic_info(ws, &block, "CONN");
            say("info %u lu=%.20s mode=%.8s\n", rc, block.partner_lu, block.mode_name);
        } else if (op == "rc") {
            say("rc %s\n", tu_cpic_rc(ws, static_cast<CM_INT32>(std::strtol(arg.c_str(), nullptr, 0))));
        } else if (op == "sleep") {
            ::usleep(static_cast<useconds_t>(std::atoi(arg.c_str()) * 1000));
        } else {
            say("unknown %s\n", step.c_str());
            return 2;
        }
    }
    say("end\n");
    return 0;
}
