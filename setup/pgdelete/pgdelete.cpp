// pgdelete: removes the items and the group of the FOLDER.INI in the folder named on
// the command line.
#include "setup/pgcommon/pg_common.h"

int main(int argc, char** argv) { return pg_main(pg_tool::pgdelete, pg_command_tail(argc, argv)); }
