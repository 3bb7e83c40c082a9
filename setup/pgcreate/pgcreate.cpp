// pgcreate: creates the Program Manager group of FOLDER.INI in ZELCFG and its items; a
// command line beginning with "D" or "d" removes them instead.
#include "setup/pgcommon/pg_common.h"

int main(int argc, char** argv) { return pg_main(pg_tool::pgcreate, pg_command_tail(argc, argv)); }
