#include "server_log.h"

// A second source file with its own copy of the level.
int other_file_log_level() {
    return server_log::log_level;
}
