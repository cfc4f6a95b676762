// The part that the socket client and the socket pair end share: a connected stream
// socket and the socket framing. A message on the stream is the 1024-byte header block of
// its QV::TransferBuffer followed by exactly data_length payload bytes; nothing else. The
// reader takes the payload length from data_length and checks nothing else: the header
// check is the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "transfer_interface.h"

class SocketStreamDevice : public TransferInterface {
  public:
    ~SocketStreamDevice() override;

    // Shuts the socket down in both directions (a reader or writer blocked on it returns)
    // and marks the device closed. Always 0.
    int close() override;
    int reserved() override { return 0; }
    // Header block, then the payload. The payload size, 0 without payload, -1 when closed
    // or on a socket error; the device's peer-closed result when the peer closed during
    // the header, 0 when it closed during the payload.
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override;
    // A new buffer of this device's type; header block straight from the socket, then
    // data_length payload bytes into its storage. The payload size, 0 without payload, -1
    // when closed or on a socket error, -11 when the payload cannot be allocated (it stays
    // unread), the device's peer-closed result when the peer closed before the message.
    // A peer that closes inside the message gives a negative result: the pair end's
    // peer-closed result, -1 on the client.
    int read(std::shared_ptr<QV::TransferBuffer>* out) override;

    // The connected socket while open, -1 once closed.
    std::atomic<int32_t> fd{-1};

  protected:
    // `peer_closed_result`: what a read, or a write of the header block, returns when the
    // peer has closed the connection.
    SocketStreamDevice(int type, int peer_closed_result);
    // Takes `descriptor` as the device's socket and marks the device open.
    int adopt(int descriptor);

  private:
    int cutShortResult() const;

    // The descriptor stays allocated until destruction (or the next adopt), so that a
    // thread still inside read or write after close never reaches a reused descriptor
    // number; close only shuts it down.
    int held_fd_ = -1;
    const int peer_closed_result_;
};
