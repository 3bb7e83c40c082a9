// libFuzzer target: what the emulated LU 6.2 reads from outside besides the
// frames, chosen by the first byte of the input:
//   0  an ATTACH payload, as the SNA-server stand-in reads it from a peer;
//   1  cpic/sideinfo, as Initialize_Conversation looks a destination up;
//   2  cpic/server.addr, as the stand-in reads its address.
// Nothing may read past the bytes; an accepted ATTACH keeps its bounds; a
// destination found in the side information keeps its names' bounds.
//
//   cpic_node_files_fuzz -max_total_time=60 NEW-DIR platform/cpic/fuzz/corpus/cpic_node_files_fuzz
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>

#include "cpic.h"
#include "platform/cpic/lu62_wire.h"

namespace {

// A node folder of its own, made once, with just the cpic folder.
const std::string& node() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zelfuzz.XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        const std::string d = tmpl;
        if (mkdir((d + "/cpic").c_str(), 0700) != 0) std::abort();
        setenv("OSTMBASE", d.c_str(), 1);
        std::atexit([] {
            unlink(lu62::sideinfo_path().c_str());
            unlink(lu62::server_addr_path().c_str());
            rmdir((std::string(getenv("OSTMBASE")) + "/cpic").c_str());
            rmdir(getenv("OSTMBASE"));
        });
        return d;
    }();
    return dir;
}

void put(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    (void)node();
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0]) {
    case 0: {
        lu62::attach_fields f;
        if (lu62::parse_attach(rest, &f) &&
            (f.tp_name.size() > lu62::ATTACH_TP_MAX || f.mode_name.size() > lu62::ATTACH_MODE_MAX ||
             f.lu_name.size() > lu62::ATTACH_LU_MAX))
            std::abort();
        break;
    }
    case 1: {
        put(lu62::sideinfo_path(), rest);
        unsigned char cid[CM_CONVERSATION_ID_SIZE];
        CM_INT32 rc = 0;
        cminit(cid, reinterpret_cast<const unsigned char*>("SYMDEST1"), &rc);
        if (rc == CM_OK) cmdeal(cid, &rc);
        break;
    }
    case 2: {
        put(lu62::server_addr_path(), rest);
        const std::string line = lu62::first_line(lu62::server_addr_path());
        if (line.size() > rest.size()) std::abort();
        break;
    }
    default: break;
    }
    return 0;
}
