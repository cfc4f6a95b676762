// USBHostDevice::read on arbitrary bulk bytes from the board, on the fake libusb. Each
// input is one fresh board on an empty bus: it is enumerated, opened as the transfer server opens
// it, read until a read fails, and closed; then no libusb object may still be held. What every read
// returns is checked against the framing, walked here over the same bytes. No thread and
// no real timeout: the board is gone the moment its bytes run out.
//
// Input: one option byte, then the bytes the board sends.
//   bits 0-3  when not 0, a transfer timeout cuts the stream every n * 512 bytes, so
//             messages arrive in pieces that the bulk loop must put together;
//   bit 4     the stream ends with a transfer error instead of the board going away.
// Payload lengths up to INT_MAX lose bits 22 to 30 on the way in: below 4 MiB every
// payload comes from the buffer pool, and a fresh heap mapping per input would cost more
// than the rest of the run (a payload's storage takes the same path whatever its size).
// Larger lengths stay as they are and must be refused without reading.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fake_libusb.h"
#include "transfer_header.h"
#include "transfer_interface.h"
#include "usb_host/usb_host.h"

namespace {

constexpr size_t kBlock = 1024;
constexpr size_t kPacket = 512;
constexpr uint8_t kCutMask = 0x0f;
constexpr uint8_t kEndWithError = 0x10;
constexpr uint32_t kLengthBitsCleared = 0x7fc00000;
constexpr int kMaxMessages = 256;

#define check(ok) check_at((ok), __LINE__, #ok)

void check_at(bool ok, int line, const char* rule) {
    if (ok) return;
    fprintf(stderr, "usb_host_recv_fuzz.cpp:%d: %s\n", line, rule);
    __builtin_trap();
}

size_t rounded(size_t n) {
    return (n + kBlock - 1) / kBlock * kBlock;
}

// What the board's stream holds: the message that starts at `at`.
struct Expected {
    bool complete = false;  // header and whole payload are in the stream
    uint32_t length = 0;
    size_t at = 0;
};

Expected expect_at(const std::vector<uint8_t>& stream, size_t at) {
    Expected e;
    e.at = at;
    if (stream.size() - at < kBlock) return e;
    memcpy(&e.length, stream.data() + at + offsetof(TransferHeader, data_length), 4);
    e.complete = e.length > INT_MAX || stream.size() - at - kBlock >= rounded(e.length);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    std::vector<uint8_t> stream(data + 1, data + size);
    // Tame the lengths as the input header says, walking the frames as a reader would.
    for (size_t at = 0; at + kBlock <= stream.size();) {
        uint8_t* field = stream.data() + at + offsetof(TransferHeader, data_length);
        uint32_t length;
        memcpy(&length, field, 4);
        if (length > INT_MAX) break;
        length &= ~kLengthBitsCleared;
        memcpy(field, &length, 4);
        at += kBlock + rounded(length);
    }

    fakeusb::Bus bus;
    fakeusb::DeviceScript script = fakeusb::ntb_board(kUsbHostDefaultSerial);
    script.gone_when_drained = true;
    fakeusb::Device board = fakeusb::plug(script);
    const size_t cut = (options & kCutMask) * kPacket;
    for (size_t at = 0; at < stream.size();) {
        size_t n = cut ? std::min(cut, stream.size() - at) : stream.size() - at;
        board.send(stream.data() + at, n);
        at += n;
        if (cut) board.sendBreak(LIBUSB_ERROR_TIMEOUT);
    }
    const int end = (options & kEndWithError) ? LIBUSB_ERROR_PIPE : LIBUSB_ERROR_NO_DEVICE;
    if (end != LIBUSB_ERROR_NO_DEVICE) board.sendBreak(end);

    {
        std::vector<std::shared_ptr<TransferInterface>> devices = USBHostContext().findDevices();
        check(devices.size() == 1);
        TransferInterface& device = *devices[0];
        check(device.open(nullptr) == 0);
        size_t at = 0;
        for (int i = 0; i < kMaxMessages; ++i) {
            Expected e = expect_at(stream, at);
            std::shared_ptr<QV::TransferBuffer> out;
            int r = device.read(&out);
            if (!e.complete) {
                check(r == end);
                break;
            }
            if (e.length > INT_MAX) {
                check(r == TRANSFER_NO_MEMORY);
                break;
            }
            check(r == static_cast<int>(e.length));
            check(out && out->type() == USB_HOST && out->size() == e.length);
            check(memcmp(out->header(), stream.data() + at, kBlock) == 0);
            check(e.length == 0 || memcmp(out->data(), stream.data() + at + kBlock, e.length) == 0);
            at += kBlock + rounded(e.length);
        }
        check(device.close() == 0);
    }
    check(fakeusb::nothing_held());
    return 0;
}
