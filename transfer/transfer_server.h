// QV::TransferServer: the link through which the inference server talks to its peer. It
// picks and opens a transport, receives framed messages on one thread and sends them from
// several, numbering every message sent by the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "send_lock.h"
#include "transfer_buffer.h"
#include "transfer_context.h"
#include "transfer_header.h"
#include "transfer_interface.h"

namespace QV {

using TransferMessage = std::pair<int, std::shared_ptr<TransferBuffer>>;

class TransferServer {
  public:
    // Closed: not opened, fd -1, type 0, no handle states.
    static std::shared_ptr<TransferServer> create();

    TransferServer();
    virtual ~TransferServer();

    // Opens a transport of `type` (AUTO allowed), passing `param` to the device's open.
    // The device's open result (>= 0) or a negative code. Once open, returns fd at once.
    int open(int type, const char* param);
    // One message: handle id and buffer into *out. The payload size, 0 for an empty
    // message (the handle is then closed for good), negative for a dead link. One thread.
    int recv(TransferMessage* out);
    // Sends out->second to handle out->first, overwriting the buffer's header block. The
    // payload size when it went out, 0 when the handle is closed (nothing sent), negative
    // on failure. Safe from several threads at once.
    int send(const TransferMessage* in);
    // Where the calling thread stands in a send of this server. Async-signal-safe, for a
    // signal handler that will not return to its thread.
    SendPoint sendPointOfCaller() const { return send_lock_.pointOfCaller(); }
    // As send, for a thread that stopped for good at `point` (its sendPointOfCaller):
    // while it holds the send lock between frames the message goes out under that lock,
    // instead of waiting for a lock that will never come back; stopped inside a frame,
    // anything written now would land in that frame, so nothing is (TRANSFER_FAILED).
    int sendInPlaceOf(SendPoint point, const TransferMessage* in);
    // Closes the transport; 0. Called by the destructor.
    int close();

    bool isOpened() const { return opened_; }
    int fd() const { return fd_; }

    TransferServer(const TransferServer&) = delete;
    TransferServer& operator=(const TransferServer&) = delete;

  private:
    static constexpr int kHandleOpen = 0;
    static constexpr int kHandleClosed = -1;

    std::shared_ptr<TransferInterface> currentDevice();
    // Under map_lock_: the state of `handle`, inserted as open when absent. With
    // `try_only` the lock is only tried, and when it is taken the handle counts as open.
    int handleState(int handle, bool try_only);
    // The body of a send, with the send lock held (or lent). `map_may_be_held`: the
    // holder stopped where it may hold map_lock_, which is then only tried.
    int sendHeld(TransferInterface* device, const TransferMessage* in, bool map_may_be_held);

    bool opened_;
    int fd_;
    int type_;
    std::shared_ptr<TransferContext> context_;
    std::shared_ptr<TransferInterface> device_;
    std::mutex map_lock_;
    SendLock send_lock_;
    std::map<int32_t, int32_t> handle_states_;
};

}  // namespace QV
