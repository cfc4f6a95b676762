/*
 * Plays the USB host over two FIFOs: outgoing messages get a header and go through the shared
 * framing code into one, and incoming ones are unpacked from the other. Each transfer the framing
 * asks for first polls the descriptor with a time limit.
 */
#include "usb_fifo_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "test_transport.h"
#include "transfer_interface.h"

namespace qv_test {

namespace {

bool ready(int fd, short events, int wait_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        // An interrupted poll starts again with the full wait, so signals can stretch the total
        // beyond wait_ms.
        r = poll(&p, 1, wait_ms);
    } while (r < 0 && errno == EINTR);
    // A hang-up or error without the requested event counts as not ready.
    return r == 1 && (p.revents & events);
}

}  // namespace

int FdCalls::send(const void* data, int len) {
    if (!ready(fd_, POLLOUT, wait_ms_)) return -1;
    return fd_write(fd_, data, static_cast<size_t>(len));
}

int FdCalls::receive(void* data, int len) {
    if (!ready(fd_, POLLIN, wait_ms_)) return -1;
    return fd_read(fd_, data, static_cast<size_t>(len));
}

bool UsbFifoPeer::open(const std::string& function_dir) {
    to_gadget_.reset(fd_open_cloexec((function_dir + "/ep1").c_str(), O_RDWR));
    from_gadget_.reset(fd_open_cloexec((function_dir + "/ep2").c_str(), O_RDWR));
    // If just one open succeeds, that descriptor stays held until close() or the next open().
    return to_gadget_.ok() && from_gadget_.ok();
}

void UsbFifoPeer::close() {
    to_gadget_.reset();
    from_gadget_.reset();
}

int UsbFifoPeer::send(int handle, const std::vector<uint8_t>& payload) {
    // The sequence number advances even when sending fails; sendRaw() leaves it alone.
    return sendRaw(qvtest::make_header(handle, static_cast<uint32_t>(payload.size()), seqnum_++),
                   payload);
}

int UsbFifoPeer::sendRaw(const TransferHeader& header, const std::vector<uint8_t>& payload) {
    QV::TransferBuffer message(USB_HOST, payload.size());
    std::memcpy(message.header(), &header, sizeof(header));
    if (!payload.empty()) {
        if (!message.data()) return -1;
        std::memcpy(message.data(), payload.data(), payload.size());
    }
    FdCalls calls(to_gadget_.get());
    return usb_frame_send(calls, message);
}

int UsbFifoPeer::receive(TransferHeader* header, std::vector<uint8_t>* payload) {
    FdCalls calls(from_gadget_.get());
    std::shared_ptr<QV::TransferBuffer> message;
    int r = usb_frame_receive(calls, USB_HOST, &message);
    // On failure, header and payload keep their previous contents.
    if (r < 0) return r;
    std::memcpy(header, message->header(), sizeof(*header));
    const auto* data = static_cast<const uint8_t*>(message->data());
    payload->assign(data, data + message->size());
    return r;
}

}  // namespace qv_test
