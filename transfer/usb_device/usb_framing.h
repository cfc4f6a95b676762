// The USB link's framing, spoken by both ends of the link: the board's gadget side (its
// calls are FunctionFS endpoint reads and writes) and the USB host side (its calls are
// bulk transfers). A message is the buffer's 1024-byte header block, then, when
// data_length is not 0, the payload in whole 1024-byte blocks, the bytes after the payload
// being fill the receiver ignores. Every transfer on the link is thus a multiple of 1024
// bytes, and so of the bulk packet size: no short packet ever ends one, so a receiver asks
// for exactly the header block, then exactly the rounded payload.
//
// The framing knows nothing of endpoints: it moves each piece in calls of at most
// USB_CALL_MAX bytes through the UsbEndpointCalls that the side supplies, and it logs
// nothing (the side's calls know what their failures mean).
#pragma once

#include <cstddef>
#include <memory>

#include "transfer_buffer.h"

constexpr int USB_BLOCK_SIZE = 1024;
constexpr int USB_CALL_MAX = 1 << 20;

// The byte movers of one side of the link.
class UsbEndpointCalls {
  public:
    virtual ~UsbEndpointCalls() = default;

    // Each moves at most `len` bytes (1 .. USB_CALL_MAX) and returns the count moved; 0
    // when nothing moved yet and the call is to be made again (a 0-byte read, a bulk
    // transfer that timed out before its first byte); negative to end the message with
    // that result. A side on which 0 means failure turns it into a negative result.
    virtual int send(const void* data, int len) = 0;
    virtual int receive(void* data, int len) = 0;
};

// Exactly `len` bytes through repeated calls of at most USB_CALL_MAX: 0 when all of them
// moved, else the first negative result (TRANSFER_FAILED for a call that claims more than
// it was asked for).
int usb_send_all(UsbEndpointCalls& calls, const void* data, size_t len);
int usb_receive_all(UsbEndpointCalls& calls, void* data, size_t len);

// `len` rounded up to whole blocks: what goes on the wire for a payload of `len` bytes.
size_t usb_blocks_size(size_t len);

// Sends the header block as it stands, then the payload in whole blocks: straight from
// the buffer's storage when it is whole blocks, else all but the unaligned tail from the
// storage and the tail in a zero-filled block of its own. The payload size, 0 for a
// message without payload, or the negative result of the failing call; TRANSFER_FAILED
// without sending anything when the size cannot be returned (above INT_MAX).
int usb_frame_send(UsbEndpointCalls& calls, QV::TransferBuffer& message);

// Replaces *out with a new buffer of `type`, receives its header block, then data_length
// payload bytes rounded up to whole blocks. The payload size, 0 for an empty message,
// TRANSFER_FAILED when data_length is above INT_MAX or the payload cannot be allocated
// (nothing more is read, so the link cannot go on), or the negative result of the failing
// call. The header is not judged beyond data_length.
int usb_frame_receive(UsbEndpointCalls& calls, int type, std::shared_ptr<QV::TransferBuffer>* out);
