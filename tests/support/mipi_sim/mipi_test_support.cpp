/*
 * Captures output through in-memory files and reads or resets process state for tests. A capture
 * saves the real descriptors, points standard output and error at memfds, and reads those back
 * once the originals are restored. The child runner lets a forked process write into memfds that
 * the parent reads after waiting. Both flush stdio before switching, so buffered text lands on the
 * side it was written for.
 */
#include "mipi_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mipi/mipi_settings.h"

namespace mipisim {

namespace {

// Uses pread with its own offset because the file offset, shared with the writer, stands at the
// end of what was written. A read error ends the loop just as end of file does.
std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof(chunk), at);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

int memory_file(const char* name) {
    return memfd_create(name, MFD_CLOEXEC);
}

}  // namespace

void restore_mipi_settings() {
    mipi_tx_mode = 1;
    mipi_capture_disabled = 0;
    mipi_csi_tx_path = 0;
    mipi_pixel_format = V4L2_PIX_FMT_SRGGB8;
    mipi_buf_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    mipi_frame_width = 0;
    mipi_frame_height = 0;
    for (auto& value : mipi_crop) value = 0;
}

size_t open_fd_count() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

OutputCapture::OutputCapture()
    : out_file_(memory_file("qv-stdout")),
      err_file_(memory_file("qv-stderr")),
      saved_out_(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)),
      saved_err_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    std::fflush(nullptr);
    dup2(out_file_.get(), STDOUT_FILENO);
    dup2(err_file_.get(), STDERR_FILENO);
    on_ = true;
}

OutputCapture::~OutputCapture() {
    stop();
}

// Later calls return at once, so out(), err() and the destructor can follow each other in any
// order and the files are read once.
void OutputCapture::stop() {
    if (!on_) return;
    std::fflush(nullptr);
    dup2(saved_out_.get(), STDOUT_FILENO);
    dup2(saved_err_.get(), STDERR_FILENO);
    on_ = false;
    out_ = read_all(out_file_.get());
    err_ = read_all(err_file_.get());
    // Nothing of the capture stays open once it has ended.
    for (UniqueFd* fd : {&out_file_, &err_file_, &saved_out_, &saved_err_}) fd->reset();
}

std::string OutputCapture::out() {
    stop();
    return out_;
}

std::string OutputCapture::err() {
    stop();
    return err_;
}

ChildResult run_in_child(const std::function<void()>& body) {
    ChildResult result;
    UniqueFd out(memory_file("qv-child-stdout"));
    UniqueFd err(memory_file("qv-child-stderr"));
    // Without this the child would inherit unflushed text and write it into its own captured
    // output.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        dup2(out.get(), STDOUT_FILENO);
        dup2(err.get(), STDERR_FILENO);
        body();
        std::fflush(nullptr);
        // _exit skips the atexit handlers and static destructors that the child inherited from the
        // parent.
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    result.out = read_all(out.get());
    result.err = read_all(err.get());
    return result;
}

// A final newline adds no empty line, but empty lines inside the text count: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace mipisim
