/*
 * Opens TCP sockets as clients or servers on loopback, on a named host or on every address. Each
 * attempt keeps its descriptor in a UniqueFd and releases it only after the last step, so an early
 * return closes the socket yet leaves errno for the error text. Loopback calls try IPv4 before
 * IPv6; a named host goes through the resolver's list, with a non-blocking connect that
 * finish_connect waits for.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <climits>

#include <memory>

#include "socket_utils.h"
#include "socket_utils_net.h"

void set_error_from_errno(std::string* error) {
    *error = strerror(errno);
}

void loopback_address_v4(sockaddr_storage* address, socklen_t* length, int port) {
    memset(address, 0, sizeof(*address));
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(address);
    in->sin_family = AF_INET;
    // Only the low 16 bits survive the cast, so callers must keep the port within 0 to 65535.
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *length = sizeof(sockaddr_in);
}

void loopback_address_v6(sockaddr_storage* address, socklen_t* length, int port) {
    memset(address, 0, sizeof(*address));
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_flowinfo = 0;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_scope_id = 0;
    *length = sizeof(sockaddr_in6);
}

namespace {

void loopback_address(bool ipv6, sockaddr_storage* address, socklen_t* length, int port) {
    if (ipv6) {
        loopback_address_v6(address, length, port);
    } else {
        loopback_address_v4(address, length, port);
    }
}

// Must run before bind. It lets a restarted server take its port again while old connections on it
// are still in TIME_WAIT.
void set_reuse_address(int fd) {
    int one = 1;
    fd_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
}

bool set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits for a connect in progress. poll rather than select so that a descriptor number
// above FD_SETSIZE is fine; as with select, an error or hang-up counts as ready and the
// outcome is read from SO_ERROR. Returns the socket, or -1 with errno set and the socket
// closed; sets *next when the next address should be tried.
int finish_connect(UniqueFd socket_fd, int timeout_seconds, bool* next) {
    // The socket arrives by value, so each early return below closes it.
    pollfd p{socket_fd.get(), POLLIN | POLLOUT, 0};
    // A limit too large for poll's milliseconds is as good as none.
    int timeout_ms = -1;
    // The largest limit that fits is 2147483 seconds; anything above, and 0 or less, keeps -1,
    // which makes poll wait forever.
    if (timeout_seconds > 0 && timeout_seconds <= INT_MAX / 1000)
        timeout_ms = timeout_seconds * 1000;
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) {
        // poll sets no errno when time runs out. *next stays false, so a timeout ends the whole
        // connect and later addresses are not tried.
        errno = ETIMEDOUT;
        return -1;
    }
    if ((p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) {
        errno = EBADF;
        return -1;
    }
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) return -1;
    if (so_error != 0) {
        // Moving the socket's own error into errno lets the caller report why the last address
        // failed.
        errno = so_error;
        *next = true;
        return -1;
    }
    // The socket was made non-blocking only for the timed connect; callers get it back in blocking
    // mode.
    if (!set_nonblocking(socket_fd.get(), false)) return -1;
    return socket_fd.release();
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

int try_loopback_client(bool ipv6, int port, int type, std::string* error) {
    sockaddr_storage address;
    socklen_t length;
    UniqueFd fd(socket(ipv6 ? AF_INET6 : AF_INET, type, 0));
    if (fd.ok()) {
        loopback_address(ipv6, &address, &length, 0);
        // Binding to port 0 fixes the source address to loopback and lets the system choose the
        // source port. The same buffer is then refilled with the target port.
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
            loopback_address(ipv6, &address, &length, port);
            if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
                return fd.release();
            }
        }
    }
    set_error_from_errno(error);
    return -1;
}

int connect_loopback(int port, int type, std::string* error) {
    int fd = try_loopback_client(false, port, type, error);
    if (fd >= 0) return fd;
    // When both attempts fail, the text of the IPv6 one replaces that of the IPv4 one.
    return try_loopback_client(true, port, type, error);
}

int try_loopback_server(bool ipv6, int port, int type, std::string* error) {
    sockaddr_storage address;
    socklen_t length;
    UniqueFd fd(socket(ipv6 ? AF_INET6 : AF_INET, type, 0));
    if (fd.ok()) {
        set_reuse_address(fd.get());
        loopback_address(ipv6, &address, &length, port);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(fd.get(), 128) == 0) {
            return fd.release();
        }
    }
    set_error_from_errno(error);
    return -1;
}

int listen_loopback(int port, int type, std::string* error) {
    int fd = try_loopback_server(false, port, type, error);
    if (fd >= 0) return fd;
    // Only a machine without IPv4 loopback gets the IPv6 attempt; a busy port stays busy.
    if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) return -1;
    return try_loopback_server(true, port, type, error);
}

int tcp_any_server_socket(int port, int type) {
    sockaddr_in6 address;
    memset(&address, 0, sizeof(address));
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_flowinfo = 0;
    address.sin6_addr = in6addr_any;
    address.sin6_scope_id = 0;
    // IPV6_V6ONLY keeps the system's setting; where that is off, the usual Linux default, IPv4
    // clients reach this socket too. There is no IPv4 fallback for a machine without IPv6.
    UniqueFd fd(socket(AF_INET6, type, 0));
    if (!fd.ok()) return -1;
    set_reuse_address(fd.get());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
    if (listen(fd.get(), 4) != 0) return -1;
    return fd.release();
}

int listen_any_address(int port, int type, std::string* error) {
    int fd = tcp_any_server_socket(port, type);
    if (fd < 0) set_error_from_errno(error);
    return fd;
}

int tcp_client_socket(const char* host, int port, int type, int timeout_seconds,
                      int* lookup_result) {
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%d", port);
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    // Resolver failures have their own codes, not errno values, hence the separate result that
    // connect_tcp_host checks first.
    int rc = getaddrinfo(host, port_text, &hints, &found);
    *lookup_result = rc;
    if (rc != 0) return -1;
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

    // Only a failed connect moves on to the next address. A failure to create or configure a
    // socket, or a timeout, ends the loop at once.
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(socket(ai->ai_family, type, ai->ai_protocol));
        if (!fd.ok()) return -1;
        if (!set_nonblocking(fd.get(), true)) return -1;
        if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            if (!set_nonblocking(fd.get(), false)) return -1;
            return fd.release();
        }
        // Leaving the iteration closes this socket but keeps errno, so after the last address the
        // caller still sees its cause.
        if (errno != EINPROGRESS) continue;
        bool next = false;
        // Ownership moves to finish_connect, which closes the socket on failure. Each address
        // waited for gets the full time limit.
        int connected = finish_connect(std::move(fd), timeout_seconds, &next);
        if (connected >= 0 || !next) return connected;
    }
    return -1;
}

int connect_tcp_host(const std::string& host, int port, int type, int timeout_seconds,
                     std::string* error) {
    int lookup = 0;
    int fd = tcp_client_socket(host.c_str(), port, type, timeout_seconds, &lookup);
    if (fd >= 0) return fd;
    if (lookup != 0) {
        *error = gai_strerror(lookup);
    } else {
        set_error_from_errno(error);
    }
    return -1;
}

int bound_port(int fd) {
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    // sin_port and sin6_port both sit at byte offset 2.
    uint16_t port;
    // One copy serves both families without looking at the family field. The bytes 0x15 0xB3 in
    // network order come back as 5555.
    memcpy(&port, reinterpret_cast<const char*>(&address) + 2, sizeof(port));
    return ntohs(port);
}
