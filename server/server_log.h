// The inference server's log gate: one level for the whole server, read once before main
// from persist.vendor.qvnn.server.log.level (when it holds 0 or more), else from
// QVNN_SERVER_LOGLEVEL, else 0. A line of Android priority P (3 debug ... 6 error) goes to
// the Android log under the tag "QVNN SERVER" when the level is at least P: error lines
// need level 6, and the default 0 writes nothing.
//
// Every source file that includes this header keeps its own copy of the level, set by its
// own static initialiser; all copies are read the same way and hold the same value.
#pragma once

#include <android/log.h>

namespace server_log {

constexpr const char* kTag = "QVNN SERVER";

// Reads the level from the property and the environment as described above. Also lowers
// liblog's own minimum priority once, so that only this gate decides what is written.
int init_log_level();

// Formats one line as __android_log_print does (at most 1023 characters) and writes it
// without the text's own final line end: the log ends every line itself (logcat drops a
// final line end, the host's standard-error writer would write an empty line after it).
void write(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace {
[[maybe_unused]] const int log_level = init_log_level();
}  // namespace

}  // namespace server_log

#define SLOG_PRINT(prio, ...)                       \
    do {                                            \
        if (server_log::log_level >= (prio)) {      \
            server_log::write((prio), __VA_ARGS__); \
        }                                           \
    } while (0)

#define SLOGD(...) SLOG_PRINT(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define SLOGI(...) SLOG_PRINT(ANDROID_LOG_INFO, __VA_ARGS__)
#define SLOGW(...) SLOG_PRINT(ANDROID_LOG_WARN, __VA_ARGS__)
#define SLOGE(...) SLOG_PRINT(ANDROID_LOG_ERROR, __VA_ARGS__)
