// The host's end of a gadget function whose bulk endpoints are FIFOs: it writes the
// host's messages into ep1 and reads the gadget's from ep2, in the USB framing. Both
// FIFOs are held read-write, so the gadget's opens of them never wait for this end, and
// every wait is bounded, so a silent gadget fails a test instead of hanging it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "socket_utils.h"
#include "transfer_buffer.h"
#include "transfer_header.h"
#include "usb_device/usb_framing.h"

namespace qv_test {

constexpr int kPeerWaitMs = 20000;

// Framing calls on one descriptor: each call waits at most `wait_ms` for the descriptor
// to be ready, then makes one read or write (-1 on a timeout or an error).
class FdCalls : public UsbEndpointCalls {
  public:
    explicit FdCalls(int fd, int wait_ms = kPeerWaitMs) : fd_(fd), wait_ms_(wait_ms) {}
    int send(const void* data, int len) override;
    int receive(void* data, int len) override;

  private:
    int fd_;
    int wait_ms_;
};

class UsbFifoPeer {
  public:
    // Opens `function_dir`/ep1 and /ep2; false when either cannot be opened.
    bool open(const std::string& function_dir);
    void close();

    // One message of `payload` to `handle` (an empty payload is the closing message).
    int send(int handle, const std::vector<uint8_t>& payload);
    // A message with this header (qvtest::make_header makes one), then `payload` in whole
    // blocks.
    int sendRaw(const TransferHeader& header, const std::vector<uint8_t>& payload);
    // The next message from the gadget: the framing's result, its header and payload.
    int receive(TransferHeader* header, std::vector<uint8_t>* payload);

    // The raw endpoints, for tests that write or read bytes outside the framing.
    int toGadget() const { return to_gadget_.get(); }
    int fromGadget() const { return from_gadget_.get(); }

  private:
    UniqueFd to_gadget_;    // ep1
    UniqueFd from_gadget_;  // ep2
    uint64_t seqnum_ = 0;
};

}  // namespace qv_test
