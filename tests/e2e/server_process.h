// One run of the real qvnn_server binary, unchanged, as a child of the test: its standard
// output and error are collected line by line, its log lines can be waited for, and its
// exit status read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

constexpr int kWaitMs = 20000;

// The program's environment: only what is set here (plus PATH), so the host's settings
// never leak into a test.
struct ServerEnv {
    std::map<std::string, std::string> vars;
    ServerEnv& set(const std::string& name, const std::string& value) {
        vars[name] = value;
        return *this;
    }
};

class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess();  // kills a server still running
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `program` with `env`; false when it could not be started.
    bool start(const std::string& program, const ServerEnv& env);
    pid_t pid() const { return pid_; }

    // Waits for the end of the process; its exit status, or -1 for a signal death or a
    // timeout (the process is then killed).
    int waitExit(int timeout_ms = kWaitMs);
    // Kills a server still running and waits until all its output has been read.
    void kill();

    // Output lines so far (standard output and error together, in arrival order).
    std::vector<std::string> lines() const;
    // Server log lines ("QVNN SERVER" tag) of priority letter D, I, W or E whose message
    // is exactly `text` (without the trailing newline).
    int countLog(char priority, const std::string& text) const;
    bool hasLog(char priority, const std::string& text) const {
        return countLog(priority, text) > 0;
    }
    bool hasLine(const std::string& line) const;
    // Waits until countLog reaches `count`; false on timeout.
    bool waitLog(char priority, const std::string& text, int count = 1,
                 int timeout_ms = kWaitMs) const;
    // The same for the link layer's log lines ("DUVIdovirev" tag).
    int countTransferLog(char priority, const std::string& text) const;
    bool waitTransferLog(char priority, const std::string& text, int timeout_ms = kWaitMs) const;
    bool waitLine(const std::string& line, int timeout_ms = kWaitMs) const;
    // Waits until the server's main thread sits blocked in system call `nr` (the futex of
    // its idle message loop, the read of a version probe), so that a signal sent then
    // cannot land in the middle of one of its log lines and leave the log locked; false
    // on timeout.
    bool waitMainThreadIn(long nr, int timeout_ms = kWaitMs) const;

  private:
    void readOutput(int fd);
    template <typename Pred>
    bool waitFor(Pred pred, int timeout_ms) const;

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool output_closed_ = false;
};

// The message of a log line of `tag` ("QVNN SERVER", "DUVIdovirev"), or false when `line`
// is none of that tag and priority `priority`.
bool parseLogLine(const std::string& line, const std::string& tag, char priority,
                  std::string* message);
// The message of a server log line, or false when `line` is none of priority `priority`.
bool parseServerLog(const std::string& line, char priority, std::string* message);

}  // namespace e2e
