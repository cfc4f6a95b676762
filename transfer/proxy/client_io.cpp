/*
 * Wraps the socket calls so that an interrupted one is repeated, and so that read_available and
 * write_with_progress tell a socket that is not ready from a broken one. Reads and sends pass
 * MSG_DONTWAIT and return at once; write_with_progress alone waits, in poll, after a send found no
 * room. MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
 * SIGPIPE.
 */
#include "proxy/client_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "socket_utils.h"

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int read_available(int fd, void* buffer, size_t length) {
    length = std::min<size_t>(length, SOCKET_CHUNK_MAX);
    for (;;) {
        const ssize_t n = recv(fd, buffer, length, MSG_DONTWAIT);
        // A length of 0 would give 0 here too and look like a closed peer, so callers must ask for
        // at least one byte.
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kReadNothing : -1;
    }
}

bool send_now(int fd, const void* data, size_t length) {
    for (;;) {
        const ssize_t n = send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(length);
    }
}

long write_with_progress(int fd, const void* data, size_t length, int stall_ms) {
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        const size_t chunk = std::min<size_t>(length - done, SOCKET_CHUNK_MAX);
        const ssize_t n = send(fd, p + done, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // A shut-down connection wakes the wait as well; the next send then fails.
        pollfd pfd{fd, POLLOUT, 0};
        // Each wait gets the full stall_ms again, so a slow reader that frees some room within
        // every wait is never cut off, however long the whole write takes.
        int r;
        do {
            r = poll(&pfd, 1, stall_ms);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return -1;
        if (r == 0) return kWriteStalled;
    }
    return static_cast<long>(length);
}
