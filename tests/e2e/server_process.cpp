/*
 * Forks and runs a program with its standard output and error joined on one pipe, then answers
 * questions about what it printed. start() launches the child and a reader thread, which cuts the
 * stream into lines_, sets output_closed_ at its end and signals changed_; mutex_ guards both
 * fields. Queries work on a copy of the lines, and the log waits repeat such a query through
 * waitFor() as lines arrive. waitExit() and kill() collect the child's status once, recorded by
 * reaped_, so start() comes first and a later waitExit() reuses the stored status.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace e2e {

namespace {

constexpr const char* kServerTag = "QVNN SERVER";
constexpr const char* kTransferTag = "DUVIdovirev";

int countTagged(const std::vector<std::string>& lines, const char* tag, char priority,
                const std::string& text) {
    int n = 0;
    std::string message;
    for (const std::string& line : lines) {
        if (parseLogLine(line, tag, priority, &message) && message == text) ++n;
    }
    return n;
}

}  // namespace

// "<tag> <P> <date> <time> <pid> <tid> <message>": liblog's standard-error format.
bool parseLogLine(const std::string& line, const std::string& tag, char priority,
                  std::string* message) {
    // Counts the space after the tag. For "QVNN SERVER" (11 characters) tag_len is 12, so the
    // priority letter stands at index 12, its space at 13, and the date is searched from 14.
    const size_t tag_len = tag.size() + 1;
    if (line.compare(0, tag.size(), tag) != 0 || line.size() < tag_len + 2 ||
        line[tag.size()] != ' ') {
        return false;
    }
    if (line[tag_len] != priority || line[tag_len + 1] != ' ') return false;
    // date, time, pid, tid: the numbers are padded to a width, so fields may be preceded
    // by several spaces; exactly one space separates the last one from the message.
    size_t pos = tag_len + 2;
    for (int field = 0; field < 4; ++field) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) return false;
        // A field must be followed by a space, so a line cut off inside these four is rejected,
        // while an empty message after the last space is accepted.
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return false;
    }
    ++pos;
    *message = line.substr(pos);
    return true;
}

bool parseServerLog(const std::string& line, char priority, std::string* message) {
    return parseLogLine(line, kServerTag, priority, message);
}

ServerProcess::~ServerProcess() {
    // Killing first makes the pipe close, which lets the reader leave its loop. It must be joined
    // before the members go, since it uses them through this.
    kill();
    if (reader_.joinable()) reader_.join();
}

bool ServerProcess::start(const std::string& program, const ServerEnv& env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;

    std::vector<std::string> strings;
    strings.push_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    for (const auto& kv : env.vars) strings.push_back(kv.first + "=" + kv.second);
    // Sanitizer settings of the test run reach the server too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* v = getenv(name);
        if (v != nullptr && env.vars.count(name) == 0)
            strings.push_back(std::string(name) + "=" + v);
    }
    // Pointers are taken only after the last push_back, because a growing vector moves its strings
    // and would leave them dangling. All of this happens before fork(), so the child need not
    // allocate memory.
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<char> path(program.begin(), program.end());
    path.push_back('\0');
    char* argv[] = {path.data(), nullptr};

    pid_ = fork();
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    if (pid_ == 0) {
        // A group of its own, so that kill() also ends whatever the server started.
        setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // Fresh signal dispositions, as a service manager would start it.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        // execve returns only on failure. start() still returns true in the parent then, and the
        // failure shows as exit status 127 from waitExit().
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    setpgid(pid_, pid_);  // also here: whichever of the two runs first
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
    return true;
}

void ServerProcess::readOutput(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read can end anywhere in a line, so the tail waits in partial: "ab\ncd" yields "ab"
        // now and keeps "cd" for the next read.
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        std::vector<std::string> complete;
        while ((nl = partial.find('\n')) != std::string::npos) {
            complete.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        if (!complete.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& l : complete) lines_.push_back(std::move(l));
            changed_.notify_all();
        }
    }
    ::close(fd);
    // A last line without a newline is added under the same lock as the flag, so whoever sees
    // output_closed_ also sees every line.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty()) lines_.push_back(partial);
    output_closed_ = true;
    changed_.notify_all();
}

int ServerProcess::waitExit(int timeout_ms) {
    if (pid_ < 0) return -1;
    if (!reaped_) {
        // The output closes when the server (and every child holding the pipe) has ended.
        std::unique_lock<std::mutex> lock(mutex_);
        const bool closed = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                              [this] { return output_closed_; });
        // kill() takes mutex_ itself, so holding it here would deadlock.
        lock.unlock();
        if (!closed) {
            kill();
            return -1;
        }
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ServerProcess::kill() {
    if (pid_ < 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // Everything it wrote is read once the output closes.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return output_closed_; });
}

std::vector<std::string> ServerProcess::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int ServerProcess::countLog(char priority, const std::string& text) const {
    return countTagged(lines(), kServerTag, priority, text);
}

int ServerProcess::countTransferLog(char priority, const std::string& text) const {
    return countTagged(lines(), kTransferTag, priority, text);
}

bool ServerProcess::hasLine(const std::string& line) const {
    for (const std::string& l : lines()) {
        if (l == line) return true;
    }
    return false;
}

template <typename Pred>
bool ServerProcess::waitFor(Pred pred, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Taken under the lock before judging: a line that arrives while pred() runs makes the
        // size differ from seen, so the wait below returns at once and no wakeup is lost. The lock
        // is dropped because pred() calls lines(), which takes it.
        const size_t seen = lines_.size();
        const bool closed = output_closed_;
        lock.unlock();
        if (pred()) return true;
        // closed was read before pred() ran, so the predicate has seen the final output and
        // waiting longer could not help.
        if (closed) return false;
        lock.lock();
        // Woken by any new line; the predicate is judged again outside the lock.
        if (!changed_.wait_until(lock, deadline,
                                 [&] { return lines_.size() != seen || output_closed_; })) {
            lock.unlock();
            return pred();
        }
    }
}

bool ServerProcess::waitLog(char priority, const std::string& text, int count,
                            int timeout_ms) const {
    return waitFor([&] { return countLog(priority, text) >= count; }, timeout_ms);
}

bool ServerProcess::waitTransferLog(char priority, const std::string& text, int timeout_ms) const {
    return waitFor([&] { return countTransferLog(priority, text) > 0; }, timeout_ms);
}

bool ServerProcess::waitLine(const std::string& line, int timeout_ms) const {
    return waitFor([&] { return hasLine(line); }, timeout_ms);
}

bool ServerProcess::waitMainThreadIn(long nr, int timeout_ms) const {
    const std::string path =
        "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // The first field is the number of the call the thread is blocked in, or "running".
        std::ifstream in(path);
        std::string first;
        // An unreadable file or the word "running" just counts as not yet, and the next poll opens
        // the file afresh.
        if (in >> first && first == std::to_string(nr)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace e2e
