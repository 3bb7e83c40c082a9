// The program entry of every agent program.
#include "frame/task_table.h"
#include "zel_usage.h"

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, frame_usage)) return 0;
    frame_main(argc, argv);
}
