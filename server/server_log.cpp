#include "server_log.h"

#include <sys/system_properties.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace server_log {

int init_log_level() {
    // liblog on a host filters by its own minimum priority first; open it fully once so
    // that the level below is the only gate.
    static const bool liblog_opened = [] {
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        return true;
    }();
    (void)liblog_opened;

    const char* env = getenv("QVNN_SERVER_LOGLEVEL");
    if (env == nullptr) env = "0";

    const prop_info* pi = __system_property_find("persist.vendor.qvnn.server.log.level");
    if (pi != nullptr) {
        char value[PROP_VALUE_MAX] = {};
        __system_property_read(pi, nullptr, value);
        int level = atoi(value);
        if (level >= 0) return level;
    }
    return atoi(env);
}

void write(int priority, const char* format, ...) {
    char line[1024];  // the size __android_log_print formats into
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    const size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    __android_log_write(priority, kTag, line);
}

}  // namespace server_log
