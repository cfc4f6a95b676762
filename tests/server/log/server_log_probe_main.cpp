// Prints the level each of its two source files read, then writes one line of every
// priority through the gate (liblog writes them to standard error).
#include <cstdio>

#include "server_log.h"

int other_file_log_level();

int main() {
    printf("level=%d other=%d\n", server_log::log_level, other_file_log_level());
    fflush(stdout);
    SLOGD("probe debug line\n");
    SLOGI("probe info line\n");
    SLOGW("probe warning line\n");
    SLOGE("probe error line %d\n", 6);
    return 0;
}
