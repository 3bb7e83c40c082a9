// pgcreate315: creates the group of FOLDER315.INI in ZELCFG, its item paths built from
// WINDIR and ZELCFG; a command line beginning with "D" or "d" removes them instead.
#include "setup/pgcommon/pg_common.h"

int main(int argc, char** argv) { return pg_main(pg_tool::pgcreate315, pg_command_tail(argc, argv)); }
