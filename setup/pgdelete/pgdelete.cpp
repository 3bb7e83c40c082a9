// pgdelete: removes the items and the group of the FOLDER.INI in the folder named on
// the command line.
#include "setup/pgcommon/pg_common.h"
#include "zel_usage.h"

namespace {

constexpr const char* USAGE =
    "usage: pgdelete FOLDER\n"
    "Removes the Program Manager items and group that FOLDER/FOLDER.INI describes.\n";

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    return pg_main(pg_tool::pgdelete, pg_command_tail(argc, argv));
}
