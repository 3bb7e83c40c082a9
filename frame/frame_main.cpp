// The program entry of every agent program.
#include "frame/task_table.h"

int main(int argc, char** argv) { frame_main(argc, argv); }
