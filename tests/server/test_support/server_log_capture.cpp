/*
 * Collects the server's log lines for tests by installing a process-wide Android logger callback
 * while a ServerLogCapture lives. The callback and every capture object share one mutex-guarded
 * record, so captures must not overlap: a second one empties the first's lines, and its destructor
 * stops the recording.
 */
#include "server_log_capture.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "server_log.h"

namespace qv_test {
namespace {

struct Captured {
    std::mutex lock;
    std::vector<LogLine> lines;
    bool active = false;
};

Captured& captured() {
    // Allocated once and never freed, so a thread that logs during process exit still finds a live
    // mutex.
    static Captured* instance = new Captured;
    return *instance;
}

void capture_logger(const struct __android_logger_data* data, const char* message) {
    Captured& c = captured();
    std::lock_guard<std::mutex> guard(c.lock);
    // The null check must come before strcmp; lines under other tags are dropped.
    if (!c.active || data->tag == nullptr || strcmp(data->tag, "QVNN SERVER") != 0) return;
    c.lines.push_back({data->priority, message ? message : ""});
}

}  // namespace

ServerLogCapture::ServerLogCapture() {
    // The level is read once at start-up; the test's CMake entry sets it.
    if (server_log::log_level < ANDROID_LOG_ERROR) {
        // A non-fatal failure: the test is marked failed, but the capture is still set up.
        ADD_FAILURE() << "server log level " << server_log::log_level
                      << ": run under ctest, or with QVNN_SERVER_LOGLEVEL=6 and QV_PROPERTY_DIR "
                         "naming an empty folder";
    }
    __android_log_set_logger(capture_logger);
    Captured& c = captured();
    std::lock_guard<std::mutex> guard(c.lock);
    c.lines.clear();
    c.active = true;
}

ServerLogCapture::~ServerLogCapture() {
    {
        // Recording ends under the lock before the logger is swapped, so a callback still under
        // way drops its line. The block releases the lock before that swap.
        Captured& c = captured();
        std::lock_guard<std::mutex> guard(c.lock);
        c.active = false;
        c.lines.clear();
    }
    __android_log_set_logger(__android_log_stderr_logger);
}

std::vector<LogLine> ServerLogCapture::lines() const {
    Captured& c = captured();
    std::lock_guard<std::mutex> guard(c.lock);
    // Returns a copy made under the lock, so callers can walk it while other threads keep logging.
    return c.lines;
}

namespace {
bool isLine(const LogLine& line, const std::string& text) {
    // One trailing newline in the expected text is ignored, so "done\n" matches a captured "done";
    // the rest must match the whole line, not just a part.
    const size_t length = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    return line.text.compare(0, std::string::npos, text, 0, length) == 0;
}
}  // namespace

bool ServerLogCapture::has(const std::string& text) const {
    for (const LogLine& line : lines()) {
        if (isLine(line, text)) return true;
    }
    return false;
}

bool ServerLogCapture::has(int priority, const std::string& text) const {
    for (const LogLine& line : lines()) {
        if (line.priority == priority && isLine(line, text)) return true;
    }
    return false;
}

size_t ServerLogCapture::countPrefix(const std::string& prefix) const {
    size_t n = 0;
    for (const LogLine& line : lines()) {
        if (line.text.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

void ServerLogCapture::clear() {
    Captured& c = captured();
    std::lock_guard<std::mutex> guard(c.lock);
    // Recording stays on, so a test can drop the lines of its set-up and check only later ones.
    c.lines.clear();
}

}  // namespace qv_test
