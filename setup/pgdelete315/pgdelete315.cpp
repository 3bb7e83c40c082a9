// pgdelete315: removes the group of FOLDER315.INI in ZELCFG; a command line beginning
// with "D" or "d" runs the short removal of the last item and the group.
#include "setup/pgcommon/pg_common.h"
#include "zel_usage.h"

namespace {

constexpr const char* USAGE =
    "usage: pgdelete315 [D]\n"
    "Removes the Program Manager group that $ZELCFG/FOLDER315.INI describes; with an argument\n"
    "beginning with D or d, its last item and then, unless NewGroup=0, the group.\n";

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    return pg_main(pg_tool::pgdelete315, pg_command_tail(argc, argv));
}
