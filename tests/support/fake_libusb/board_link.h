// The board's end of a fake USB device: the USB framing written out here on its own (a
// 1024-byte header block, then the payload in whole 1024-byte blocks), so that tests
// judge the transport against the wire format rather than against its own code.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_libusb.h"
#include "test_transport.h"
#include "transfer_header.h"

namespace qvtest {

constexpr size_t kUsbBlock = 1024;

inline size_t usb_rounded(size_t length) {
    return (length + kUsbBlock - 1) / kUsbBlock * kUsbBlock;
}

struct BoardMessage {
    TransferHeader header{};
    std::vector<uint8_t> header_block;  // all 1024 bytes
    std::vector<uint8_t> payload;       // data_length bytes
    std::vector<uint8_t> fill;          // what followed the payload in its last block
};

class BoardLink {
  public:
    explicit BoardLink(fakeusb::Device device) : device_(std::move(device)) {}

    // One message for the host: header block, then the payload filled up to whole blocks.
    void send(const TransferHeader& header, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> frame(kUsbBlock + usb_rounded(payload.size()), 0);
        memcpy(frame.data(), &header, sizeof(header));
        if (!payload.empty()) memcpy(frame.data() + kUsbBlock, payload.data(), payload.size());
        device_.send(frame);
    }
    void send(int32_t handle, const std::vector<uint8_t>& payload) {
        send(make_header(handle, static_cast<uint32_t>(payload.size())), payload);
    }

    // One message from the host; false when it did not come whole within `timeout_ms`
    // (for each of its two parts).
    bool receive(BoardMessage* out, int timeout_ms = 20000) {
        out->header_block.assign(kUsbBlock, 0);
        if (!device_.receive(out->header_block.data(), kUsbBlock, timeout_ms)) return false;
        memcpy(&out->header, out->header_block.data(), sizeof(out->header));
        std::vector<uint8_t> blocks(usb_rounded(out->header.data_length));
        if (!blocks.empty() && !device_.receive(blocks.data(), blocks.size(), timeout_ms)) {
            return false;
        }
        out->payload.assign(blocks.begin(), blocks.begin() + out->header.data_length);
        out->fill.assign(blocks.begin() + out->header.data_length, blocks.end());
        return true;
    }

    fakeusb::Device& device() { return device_; }

  private:
    fakeusb::Device device_;
};

}  // namespace qvtest
