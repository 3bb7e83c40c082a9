// A maker of objects that lives on: makes a server object of the given text
// in the node named by OSTMBASE, as zelnode queue makes one, without the
// secure-list entry that would name it, prints "made N" (its number), and
// waits until it is killed. For the tests of what the node makes of objects
// whose maker lives, or has ended.
//
//   object_maker TEXT
//
// Exit code 2 for a bad command line, 3 when the object cannot be made.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelfs.h"
#include "zelfs_admin.h"

int main(int argc, char** argv) {
    const char* node = std::getenv("OSTMBASE");
    if (argc != 2 || !node) {
        std::fprintf(stderr, "usage: object_maker TEXT (with OSTMBASE set)\n");
        return 2;
    }
    const std::string text = argv[1];
    fs_ufid made = fs_ufid_none();
    const int16_t rc = zelfs::admin_create_server_object(
        node, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &made);
    if (rc != 0) {
        std::fprintf(stderr, "object_maker: result %d\n", rc);
        return 3;
    }
    uint32_t number = 0;
    std::memcpy(&number, made.bytes, sizeof number);   // the first word, little-endian
    std::printf("made %u\n", number);
    std::fflush(stdout);
    for (;;) pause();
}
