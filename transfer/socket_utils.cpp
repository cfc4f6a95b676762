#include "socket_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "log.h"

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

// Close-on-exec is requested atomically at creation so that a child started by another
// thread between creation and an fcntl can never inherit the descriptor.
int fd_open_cloexec(const char* path, int flags, mode_t mode) {
    return TEMP_FAILURE_RETRY(::open(path, flags | O_CLOEXEC, mode));
}

int fd_close(int fd) {
    return ::close(fd);
}

int fd_read(int fd, void* buffer, size_t count) {
    return static_cast<int>(TEMP_FAILURE_RETRY(::read(fd, buffer, count)));
}

int fd_write(int fd, const void* data, size_t count) {
    return static_cast<int>(TEMP_FAILURE_RETRY(::write(fd, data, count)));
}

int fd_shutdown(int fd, int direction) {
    return ::shutdown(fd, direction < 0 ? SHUT_RDWR : direction);
}

int fd_accept_cloexec(int fd, struct sockaddr* address, socklen_t* address_length) {
    return TEMP_FAILURE_RETRY(::accept4(fd, address, address_length, SOCK_CLOEXEC));
}

int fd_setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    return ::setsockopt(fd, level, option, value, length);
}

int fd_socketpair(int fds[2]) {
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 ? 0 : -1;
}

namespace {

// One loop for both directions: `step` moves at most one chunk at `offset` and returns the
// system call's result. `*moved`, when given, is the count of bytes moved when it ends.
template <typename Step>
int transfer_all(int fd, int length, bool sending, Step step, int* moved = nullptr) {
    if (moved) *moved = 0;
    if (length <= 0) return length;
    int done = 0;
    while (done < length) {
        int n = step(done, std::min(length - done, SOCKET_CHUNK_MAX));
        if (n == 0) {
            if (sending) {
                TLOGD("The connection has been closed, socket send fd = %d", fd);
            } else {
                TLOGD("The connection has been closed, socket read fd = %d", fd);
            }
            return 0;
        }
        if (n < 0) {
            if (sending) {
                TLOGD("ERROR: socket write fd = %d, n = %d: %s", fd, n, strerror(errno));
            } else {
                TLOGD("ERROR: socket read fd = %d, n = %d: %s", fd, n, strerror(errno));
            }
            return -1;
        }
        done += n;
        if (moved) *moved = done;
    }
    return length;
}

}  // namespace

int send_all(int fd, const void* data, int length) {
    const char* bytes = static_cast<const char*>(data);
    return transfer_all(fd, length, true,
                        [&](int offset, int chunk) { return fd_write(fd, bytes + offset, chunk); });
}

int recv_all(int fd, void* buffer, int length, int* received) {
    char* bytes = static_cast<char*>(buffer);
    return transfer_all(
        fd, length, false,
        [&](int offset, int chunk) { return fd_read(fd, bytes + offset, chunk); }, received);
}
