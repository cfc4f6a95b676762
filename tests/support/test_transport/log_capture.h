// Captures the lines written through liblog while an object lives, by replacing liblog's
// logger; the previous logger (standard error) comes back on destruction. One at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

// liblog's logger hands each line here; it lands in the active capture, if any.
void capture_line(int priority, const char* tag, const char* text);

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();

    std::vector<LogLine> lines() const;
    // Texts of the lines under `tag`, in order.
    std::vector<std::string> texts(const char* tag = "DUVIdovirev") const;
    // True when a line under `tag` has exactly this text (and this priority, when given).
    // The text is given as the code has it: a final line end, which the server's log gate
    // does not write, is not compared.
    bool has(const std::string& text, int priority = -1, const char* tag = "DUVIdovirev") const;
    size_t count(const char* tag = "DUVIdovirev") const;
    void clear();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

  private:
    friend void capture_line(int priority, const char* tag, const char* text);
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace qvtest
