// pgcreate315: creates the group of FOLDER315.INI in ZELCFG, its item paths built from
// WINDIR and ZELCFG; a command line beginning with "D" or "d" removes them instead.
#include "setup/pgcommon/pg_common.h"
#include "zel_usage.h"

namespace {

constexpr const char* USAGE =
    "usage: pgcreate315 [D]\n"
    "Creates the Program Manager group and items that $ZELCFG/FOLDER315.INI describes, the\n"
    "paths built from WINDIR and ZELCFG; an argument beginning with D or d removes them instead.\n";

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    return pg_main(pg_tool::pgcreate315, pg_command_tail(argc, argv));
}
