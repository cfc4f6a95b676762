// The gadget's receive path on arbitrary endpoint bytes: usb_frame_receive through the
// FunctionFS handle's calls (UsbFfsCalls), as USBGadgetDevice::read runs it, over a read
// operation that serves the fuzz input. Each message is checked against the bytes it came
// from and, on request, sent back through usb_frame_send and checked on the wire. One
// thread, no files, no waiting: thousands of inputs a second.
//
// Input: an option byte, a byte that shapes the read calls, then the endpoint's bytes.
#include <android/log.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "buffer_pool.h"
#include "transfer_header.h"
#include "transfer_interface.h"
#include "usb_device/usb_ffs_calls.h"
#include "usb_device/usb_ffs_handle.h"
#include "usb_device/usb_framing.h"

namespace {

// Option bits.
constexpr uint8_t kShortReads = 1;   // reads move fewer bytes than asked for
constexpr uint8_t kEmptyReads = 2;   // reads that move nothing come in between
constexpr uint8_t kFailingRead = 4;  // one read fails, chosen by the shape byte
constexpr uint8_t kEcho = 8;         // every message goes back through the framing
constexpr uint8_t kAdopted = 16;     // ... from memory it adopts rather than copies

constexpr int kMaxMessages = 64;
// A payload may run past the input by this much: the read then fails at the input's end.
// Larger announced lengths would only make the target allocate what it never fills.
constexpr size_t kOverrun = 64 * 1024;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Endpoint {
    const uint8_t* bytes;
    size_t size;
    size_t at;
    uint8_t options;
    uint8_t shape;
    unsigned calls;
    unsigned empty_in_a_row;
};

Endpoint* endpoint = nullptr;

int read_op(UsbFfsHandle*, void* data, int len) {
    Endpoint& e = *endpoint;
    ++e.calls;
    if ((e.options & kFailingRead) && e.calls == 1u + e.shape % 16) {
        errno = EIO;
        return -1;
    }
    // At most two empty reads in a row, so every input ends.
    if ((e.options & kEmptyReads) && (e.calls + e.shape) % 3 == 0 && e.empty_in_a_row < 2) {
        ++e.empty_in_a_row;
        return 0;
    }
    e.empty_in_a_row = 0;
    size_t n = std::min<size_t>(static_cast<size_t>(len), e.size - e.at);
    if (n == 0) {
        errno = EPIPE;
        return -1;  // the host went away
    }
    if (e.options & kShortReads) n = std::max<size_t>(1, n / (1 + (e.calls + e.shape) % 4));
    std::memcpy(data, e.bytes + e.at, n);
    e.at += n;
    return static_cast<int>(n);
}

// Keeps the wire of one message sent back.
struct Recorder : UsbEndpointCalls {
    std::vector<uint8_t> wire;
    int send(const void* data, int len) override {
        check(len > 0 && len <= USB_CALL_MAX);
        wire.insert(wire.end(), static_cast<const uint8_t*>(data),
                    static_cast<const uint8_t*>(data) + len);
        return len;
    }
    int receive(void*, int) override { return -1; }
};

void echo(const QV::TransferBuffer& received, bool adopted) {
    const auto* payload =
        static_cast<const uint8_t*>(const_cast<QV::TransferBuffer&>(received).data());
    const size_t size = received.size();
    QV::TransferBuffer reply(USB_DEVICE, size_t{0});
    check(reply.setData(payload, size, !adopted) == 0);
    std::memcpy(reply.header(), received.header(), QV::TransferBuffer::headerSize());
    Recorder recorder;
    check(usb_frame_send(recorder, reply) == static_cast<int>(size));
    check(recorder.wire.size() == 1024 + usb_blocks_size(size));
    check(std::memcmp(recorder.wire.data(), received.header(), 1024) == 0);
    check(std::memcmp(recorder.wire.data() + 1024, payload, size) == 0);
    if (!reply.isAligned()) {
        for (size_t i = 1024 + size; i < recorder.wire.size(); ++i) check(recorder.wire[i] == 0);
    }
}

void run(const uint8_t* data, size_t size) {
    Endpoint e{data, size, 0, 0, 0, 0, 0};
    if (e.size > 0) e.options = e.bytes[e.at++];
    if (e.size > e.at) e.shape = e.bytes[e.at++];
    endpoint = &e;

    UsbFfsHandle handle;
    handle.read.store(read_op);
    for (int i = 0; i < kMaxMessages && e.at < e.size; ++i) {
        const size_t start = e.at;
        const size_t left = e.size - start;
        uint32_t length = 0;
        if (left >= sizeof(TransferHeader)) {
            TransferHeader h;
            std::memcpy(&h, e.bytes + start, sizeof(h));
            length = h.data_length;
            if (length <= INT_MAX && 1024 + usb_blocks_size(length) > left + kOverrun) break;
        }

        UsbFfsCalls calls(&handle);
        std::shared_ptr<QV::TransferBuffer> out;
        const unsigned calls_before = e.calls;
        int r = usb_frame_receive(calls, USB_DEVICE, &out);
        check(out != nullptr && out->header() != nullptr && out->type() == USB_DEVICE);
        const size_t consumed = e.at - start;
        if (r < 0) {
            if (length > INT_MAX && consumed == 1024) {
                check(r == TRANSFER_FAILED);  // refused after the header block alone
            } else {
                // Only a failing read or the input's end stops a message.
                check(r == -1 && (e.at == e.size || (e.options & kFailingRead)));
                check(e.calls > calls_before);
            }
            break;
        }
        check(std::memcmp(out->header(), e.bytes + start, 1024) == 0);
        check(r == static_cast<int>(length) && out->size() == length);
        check(consumed == 1024 + usb_blocks_size(length));
        if (length == 0) {
            check(out->data() == nullptr);
            continue;
        }
        check(std::memcmp(out->data(), e.bytes + start + 1024, length) == 0);
        if (e.options & kEcho) echo(*out, (e.options & kAdopted) != 0);
    }
    endpoint = nullptr;
}

void discard(const __android_logger_data*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_logger(discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size);
    // Every buffer of the input is gone: all their pool blocks are back.
    check(buffer_pool().used() == 0);
    return 0;
}
