// Captures the server's log lines in tests: every line written under the tag
// "QVNN SERVER" while a capture object lives, with its priority. Tests that check error
// lines run with QVNN_SERVER_LOGLEVEL=6 (see qv_server_test below in CMake).
#pragma once

#include <string>
#include <vector>

namespace qv_test {

struct LogLine {
    int priority;
    std::string text;
};

class ServerLogCapture {
  public:
    ServerLogCapture();
    ~ServerLogCapture();
    ServerLogCapture(const ServerLogCapture&) = delete;
    ServerLogCapture& operator=(const ServerLogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // True when a line of exactly `text` was written. `text` is given as the server's code
    // has it: its final line end, which the log gate does not write, is not compared.
    bool has(const std::string& text) const;
    bool has(int priority, const std::string& text) const;
    // Number of lines that start with `prefix`.
    size_t countPrefix(const std::string& prefix) const;
    // True when some line starts with `prefix`.
    bool hasPrefix(const std::string& prefix) const { return countPrefix(prefix) > 0; }
    void clear();
};

}  // namespace qv_test
