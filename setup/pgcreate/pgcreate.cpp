// pgcreate: creates the Program Manager group of FOLDER.INI in ZELCFG and its items; a
// command line beginning with "D" or "d" removes them instead.
#include "setup/pgcommon/pg_common.h"
#include "zel_usage.h"

namespace {

constexpr const char* USAGE =
    "usage: pgcreate [D]\n"
    "Creates the Program Manager group and items that $ZELCFG/FOLDER.INI describes;\n"
    "an argument beginning with D or d removes them instead.\n";

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    return pg_main(pg_tool::pgcreate, pg_command_tail(argc, argv));
}
