#include "usb_device/usb_framing.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "transfer_header.h"
#include "transfer_interface.h"

namespace {

// One loop for both directions: `call` moves at most one chunk at `offset`.
template <typename Call>
int move_all(size_t len, Call call) {
    size_t done = 0;
    while (done < len) {
        int chunk = static_cast<int>(std::min<size_t>(len - done, USB_CALL_MAX));
        int n = call(done, chunk);
        if (n < 0) return n;
        if (n > chunk) return TRANSFER_FAILED;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int usb_send_all(UsbEndpointCalls& calls, const void* data, size_t len) {
    const char* bytes = static_cast<const char*>(data);
    return move_all(len, [&](size_t at, int n) { return calls.send(bytes + at, n); });
}

int usb_receive_all(UsbEndpointCalls& calls, void* data, size_t len) {
    char* bytes = static_cast<char*>(data);
    return move_all(len, [&](size_t at, int n) { return calls.receive(bytes + at, n); });
}

size_t usb_blocks_size(size_t len) {
    return (len + USB_BLOCK_SIZE - 1) / USB_BLOCK_SIZE * USB_BLOCK_SIZE;
}

int usb_frame_send(UsbEndpointCalls& calls, QV::TransferBuffer& message) {
    const size_t size = message.size();
    if (size > INT_MAX || !message.header()) return TRANSFER_FAILED;
    int r = usb_send_all(calls, message.header(), QV::TransferBuffer::headerSize());
    if (r < 0) return r;
    if (size == 0) return 0;

    const char* data = static_cast<const char*>(message.data());
    const size_t wire = usb_blocks_size(size);
    if (message.isAligned() && message.capacity() >= wire) {
        // The fill is whatever the storage holds beyond the size.
        r = usb_send_all(calls, data, wire);
        return r < 0 ? r : static_cast<int>(size);
    }
    // Adopted memory ends at its size: only the tail is copied, into a zeroed block.
    const size_t tail = size % USB_BLOCK_SIZE;
    const size_t body = size - tail;
    if (body > 0) {
        r = usb_send_all(calls, data, body);
        if (r < 0) return r;
    }
    if (tail > 0) {
        char block[USB_BLOCK_SIZE] = {};
        std::memcpy(block, data + body, tail);
        r = usb_send_all(calls, block, sizeof(block));
        if (r < 0) return r;
    }
    return static_cast<int>(size);
}

int usb_frame_receive(UsbEndpointCalls& calls, int type, std::shared_ptr<QV::TransferBuffer>* out) {
    *out = QV::TransferBuffer::create(type, 0);
    QV::TransferBuffer& message = **out;
    int r = usb_receive_all(calls, message.header(), QV::TransferBuffer::headerSize());
    if (r < 0) return r;

    const uint32_t length = static_cast<const TransferHeader*>(message.header())->data_length;
    if (length == 0) return 0;
    // A result is a signed 32-bit length: a larger payload is refused like one that cannot
    // be allocated. Either ends the link: TRANSFER_NO_MEMORY would tell the caller that the
    // payload was read past, and here it stays on the wire.
    if (length > INT_MAX || message.alloc(length) != 0) return TRANSFER_FAILED;
    r = usb_receive_all(calls, message.data(), usb_blocks_size(length));
    if (r < 0) return r;
    return static_cast<int>(length);
}
