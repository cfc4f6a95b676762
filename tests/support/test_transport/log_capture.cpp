/*
 * Routes liblog's output into one capture object through a process-wide atomic pointer. The
 * constructor claims the pointer before it installs the logger, each logged line is appended under
 * the capture's mutex, and the destructor undoes the two steps in reverse order.
 */
#include "log_capture.h"

#include <android/log.h>

#include <atomic>
#include <cassert>

namespace qvtest {

namespace {

std::atomic<LogCapture*> active{nullptr};

void logger(const __android_logger_data* data, const char* message) {
    capture_line(data->priority, data->tag ? data->tag : "", message ? message : "");
}

}  // namespace

void capture_line(int priority, const char* tag, const char* text) {
    LogCapture* capture = active.load();
    if (!capture) return;
    std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->lines_.push_back(LogLine{priority, tag, text});
}

LogCapture::LogCapture() {
    LogCapture* expected = nullptr;
    // The exchange succeeds only while the pointer is null, so a second live capture trips the
    // assert instead of replacing the first.
    bool installed = active.compare_exchange_strong(expected, this);
    assert(installed && "one LogCapture at a time");
    (void)installed;
    __android_log_set_logger(logger);
}

LogCapture::~LogCapture() {
    __android_log_set_logger(__android_log_stderr_logger);
    active.store(nullptr);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::texts(const char* tag) const {
    std::vector<std::string> out;
    // lines() returns a copy, so the mutex is already free while the loop runs.
    for (const LogLine& line : lines()) {
        if (line.tag == tag) out.push_back(line.text);
    }
    return out;
}

bool LogCapture::has(const std::string& text, int priority, const char* tag) const {
    // One trailing newline is left out of the comparison: "ab\n" gives length 2, which matches a
    // line "ab" but not "abc".
    const size_t length = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    for (const LogLine& line : lines()) {
        if (line.tag == tag && line.text.compare(0, std::string::npos, text, 0, length) == 0 &&
            (priority < 0 || line.priority == priority)) {
            return true;
        }
    }
    return false;
}

size_t LogCapture::count(const char* tag) const {
    return texts(tag).size();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace qvtest
