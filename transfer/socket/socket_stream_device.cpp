/*
 * Carries messages over a stream socket as a fixed-size header followed by as many payload bytes
 * as the header announces. The descriptor is kept twice: fd is what read and write load and what
 * close sets to -1, while held_fd_ keeps the number open until the next adopt or the destructor. A
 * thread still inside a read or write when close runs therefore cannot find its number reused for
 * another file.
 */
#include "socket/socket_stream_device.h"

#include <climits>

#include "socket_utils.h"
#include "transfer_header.h"

SocketStreamDevice::SocketStreamDevice(int type, int peer_closed_result)
    : TransferInterface(type), peer_closed_result_(peer_closed_result) {}

SocketStreamDevice::~SocketStreamDevice() {
    close();
    if (held_fd_ >= 0) fd_close(held_fd_);
}

int SocketStreamDevice::adopt(int descriptor) {
    if (held_fd_ >= 0) fd_close(held_fd_);
    held_fd_ = descriptor;
    fd.store(descriptor, std::memory_order_release);
    opened_ = true;
    return descriptor;
}

int SocketStreamDevice::close() {
    // The exchange gives the descriptor to one caller, so a repeated or concurrent close does
    // nothing more.
    int descriptor = fd.exchange(-1, std::memory_order_acq_rel);
    if (descriptor >= 0) {
        fd_shutdown(descriptor, -1);
        opened_ = false;
    }
    return 0;
}

int SocketStreamDevice::write(std::shared_ptr<QV::TransferBuffer>* buffer) {
    int descriptor = fd.load(std::memory_order_acquire);
    if (descriptor < 0 || !buffer || !*buffer) return TRANSFER_FAILED;
    QV::TransferBuffer& message = **buffer;
    if (message.size() > INT_MAX) return TRANSFER_FAILED;
    // Header bytes are not counted in the result: a 100-byte payload sent whole gives 100, an
    // empty one 0.
    int r = send_all(descriptor, message.header(), QV::TransferBuffer::headerSizeInt());
    if (r == 0) return peer_closed_result_;
    if (r < 0) return TRANSFER_FAILED;
    if (message.size() == 0) return 0;
    return send_all(descriptor, message.data(), static_cast<int>(message.size()));
}

int SocketStreamDevice::read(std::shared_ptr<QV::TransferBuffer>* out) {
    int descriptor = fd.load(std::memory_order_acquire);
    if (descriptor < 0 || !out) return TRANSFER_FAILED;
    *out = QV::TransferBuffer::create(type_, 0);
    QV::TransferBuffer& message = **out;
    int received = 0;
    int r = recv_all(descriptor, message.header(), QV::TransferBuffer::headerSizeInt(), &received);
    // The byte count tells a close between messages (0 received) from one inside a header, such as
    // after 3 bytes.
    if (r == 0) return received == 0 ? peer_closed_result_ : cutShortResult();
    if (r < 0) return TRANSFER_FAILED;
    uint32_t length = static_cast<const TransferHeader*>(message.header())->data_length;
    if (length == 0) return 0;
    // A result is a signed 32-bit length; a larger payload is refused like one that
    // cannot be allocated.
    if (length > INT_MAX || message.alloc(length) < 0) return TRANSFER_NO_MEMORY;
    r = recv_all(descriptor, message.data(), static_cast<int>(message.size()));
    if (r == 0) return cutShortResult();
    if (r < 0) return TRANSFER_FAILED;
    return r;
}

int SocketStreamDevice::cutShortResult() const {
    // The client's peer-closed 0 would read as an empty message, which closes a handle;
    // a message that ends early is a failed read instead.
    return peer_closed_result_ < 0 ? peer_closed_result_ : TRANSFER_FAILED;
}
