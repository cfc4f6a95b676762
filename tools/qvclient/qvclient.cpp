/*
 * Talks to the proxy over a blocking socket. Connecting and listing devices both begin in
 * connect_with_request, which sends one fixed-size request, and differ in what they read next: a
 * 4-byte reply, or a count followed by that many records. Once connect has succeeded, each message
 * is a 4-byte length in the machine's own byte order and then its bytes. Everything goes through
 * write_exact and read_exact, which hide partial transfers and interrupted calls.
 */
#include "qvclient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "socket_spec.h"

namespace qvclient {

namespace {

// On success the caller owns the returned descriptor and must close it; on failure nothing stays
// open.
int connect_with_request(const std::string& spec, int type, const std::string& request_text,
                         std::string* error) {
    std::string failure;
    int fd = connect_socket_spec(spec, &failure);
    if (fd < 0) {
        if (error) *error = "cannot connect to " + spec + ": " + failure;
        return -1;
    }
    ClientRequest request{};
    request.type = type;
    // The request starts out zeroed and at most size - 1 bytes are copied, so the text keeps its
    // terminating zero; a longer text is cut.
    memcpy(request.spec, request_text.data(),
           std::min(request_text.size(), sizeof(request.spec) - 1));
    if (!write_exact(fd, &request, sizeof(request))) {
        if (error) *error = std::string("cannot send the request: ") + strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool write_exact(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL makes a closed peer a plain error; otherwise SIGPIPE could end the process.
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool read_exact(int fd, void* data, size_t length) {
    auto* p = static_cast<uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the peer closed the stream, which is a failure here because bytes are still
        // owed.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

ProxyConnection::~ProxyConnection() {
    close();
}

void ProxyConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int ProxyConnection::connect(const std::string& spec, std::string* error, int type,
                             const std::string& request_text) {
    close();
    int fd = connect_with_request(spec, type, request_text, error);
    if (fd < 0) return -1;
    int32_t reply = -1;
    if (!read_exact(fd, &reply, sizeof(reply))) {
        if (error) *error = "the proxy closed the connection before its reply";
        ::close(fd);
        return -1;
    }
    // Only -1 counts as a refusal; any other reply is returned as it is, with the connection open.
    if (reply == -1) {
        if (error) *error = "the proxy refused the client";
        ::close(fd);
        return -1;
    }
    fd_ = fd;
    return reply;
}

int ProxyConnection::sendMessage(const void* data, size_t length) {
    // The prefix is a signed 32-bit value, which sets the upper limit.
    if (fd_ < 0 || length == 0 || length > INT32_MAX) return -1;
    int32_t prefix = static_cast<int32_t>(length);
    return write_exact(fd_, &prefix, sizeof(prefix)) && write_exact(fd_, data, length) ? 0 : -1;
}

int ProxyConnection::recvMessage(std::vector<uint8_t>* out) {
    if (fd_ < 0) return -1;
    int32_t length = 0;
    if (!read_exact(fd_, &length, sizeof(length)) || length < 0) return -1;
    out->resize(static_cast<size_t>(length));
    if (length > 0 && !read_exact(fd_, out->data(), out->size())) return -1;
    return length;
}

// The bound applies to each read call, not to a whole message, so one that trickles in may take
// longer. 1500 ms becomes 1 s and 500000 us.
int ProxyConnection::setReceiveTimeout(int ms) {
    if (fd_ < 0) return -1;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

// More records than any board has devices: a count above this is a broken reply.
constexpr int32_t kMaxDeviceRecords = 4096;

int list_devices(const std::string& spec, std::vector<DeviceRecord>* out, std::string* error) {
    int fd = connect_with_request(spec, 0, PROXY_CMD_FINDDEVS, error);
    if (fd < 0) return -1;
    int32_t count = -1;
    // The count is checked before it sizes the vector, so a broken reply cannot ask for a huge
    // allocation.
    bool ok = read_exact(fd, &count, sizeof(count)) && count >= 0 && count <= kMaxDeviceRecords;
    if (ok) {
        out->resize(static_cast<size_t>(count));
        ok = count == 0 || read_exact(fd, out->data(), out->size() * sizeof(DeviceRecord));
    }
    ::close(fd);
    if (!ok) {
        if (error) *error = "the device list was cut short";
        out->clear();
        return -1;
    }
    return count;
}

}  // namespace qvclient
