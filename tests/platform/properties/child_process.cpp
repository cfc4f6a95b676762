/*
 * Runs a program in a child process and collects what it writes, with small helpers to create
 * files and pass on settings. run_program opens two pipes and forks; the child puts its output on
 * them and execs, while the parent closes its own write ends, lets drain read to the end, and only
 * then reaps the child. A pipe reports its end only once no write end is open, and waiting before
 * draining could leave a child stuck on a full pipe.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace qv_test {

void write_file(const std::string& path, const std::string& content) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot create " + path);
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

std::vector<std::string> sanitizer_env() {
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

namespace {

// The pointers borrow from `texts`, which must outlive the result and stay unchanged. The closing
// null is how execve finds the end of each array.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads both pipes until each reaches its end, so a child that fills one cannot block.
// The child is killed when its pipes are still open at `deadline` (when it has one).
void drain(pid_t pid, int out_fd, int err_fd, std::string* out, std::string* err,
           std::optional<std::chrono::steady_clock::time_point> deadline, bool* killed) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open_count = 2;
    while (open_count > 0) {
        int wait_ms = -1;
        if (deadline && !*killed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            // A deadline already past gives 0, not a negative number, which poll would take as
            // "wait forever".
            wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        const int ready = poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) {
            // With *killed set, later rounds poll without a limit, to collect what is left in the
            // pipes until they end.
            kill(pid, SIGKILL);
            *killed = true;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll ignores entries with a negative descriptor. The descriptor itself stays
                // open here; run_program closes it.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            sinks[i]->append(buffer, static_cast<size_t>(n));
        }
    }
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::function<int()>& in_child, int limit_ms) {
    ProgramResult result;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit_ms >= 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    }
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so they survive the exec while the
        // pipe's own descriptors do not.
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise run twice.
        if (in_child && in_child() != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid > 0) {
        drain(pid, out_pipe[0], err_pipe[0], &result.out, &result.err, deadline, &result.killed);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (pid < 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, SIGKILL from drain included, keeps the default -1.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

}  // namespace qv_test
