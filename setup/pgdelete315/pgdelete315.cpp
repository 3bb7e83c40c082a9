// pgdelete315: removes the group of FOLDER315.INI in ZELCFG; a command line beginning
// with "D" or "d" runs the short removal of the last item and the group.
#include "setup/pgcommon/pg_common.h"

int main(int argc, char** argv) { return pg_main(pg_tool::pgdelete315, pg_command_tail(argc, argv)); }
