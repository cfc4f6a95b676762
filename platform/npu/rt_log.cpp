/*
 * Writes tagged lines to standard error when the cached level admits them. rtLog consults only the
 * atomic cache, so a changed environment variable has no effect until refreshLogLevel runs.
 */
#include "rt_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qvnn {

namespace {

std::atomic<int> g_level{0};

}  // namespace

void refreshLogLevel() {
    const char* v = std::getenv("QVNN_LOG_LEVEL");
    g_level.store(v ? std::atoi(v) : 0, std::memory_order_relaxed);
}

int logLevel() {
    return g_level.load(std::memory_order_relaxed);
}

void rtLog(int level, const char* fmt, ...) {
    if (logLevel() < level) return;
    static const char kTags[] = "?EWID";
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    // The index is clamped to the table: level 7 prints D, level 0 a question mark.
    std::fprintf(stderr, "qvnn %c: %s\n", kTags[level < 1 ? 0 : level > 4 ? 4 : level], line);
}

}  // namespace qvnn
