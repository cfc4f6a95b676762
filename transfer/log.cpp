#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int read_level() {
    // liblog has a minimum priority of its own (info on a host build); open it fully so
    // that this layer's gate alone decides what is written.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    const char* value = std::getenv("TRANSFER_LOG_LEVEL");
    return value ? std::atoi(value) : 0;
}

int level() {
    // Function-local so that a static initialiser elsewhere that logs still sees the
    // level; the namespace-scope copy below reads it before main in any case.
    static const int value = read_level();
    return value;
}

const int level_at_start = level();

// Some texts end in a line end of their own; the log adds one too, so it is dropped to
// write each line once.
void write_line(int prio, const char* fmt, va_list args) {
    char line[1024];  // the size __android_log_print formats into
    vsnprintf(line, sizeof(line), fmt, args);
    const size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    __android_log_write(prio, TRANSFER_LOG_TAG, line);
}

}  // namespace

int get_transfer_log_level() {
    (void)level_at_start;
    return level();
}

bool transfer_log_enabled(int prio) {
    return level() >= 6 - prio;
}

void transfer_log(int prio, const char* fmt, ...) {
    if (!transfer_log_enabled(prio)) return;
    va_list args;
    va_start(args, fmt);
    write_line(prio, fmt, args);
    va_end(args);
}

void transfer_log_always(int prio, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    write_line(prio, fmt, args);
    va_end(args);
}
