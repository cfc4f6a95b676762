// QV::TransferServer: the link through which the inference server talks to its peer. It
// picks and opens a transport, receives framed messages on one thread and sends them from
// several, numbering every message sent by the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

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
    // TRANSFER_NO_MEMORY is no dead link: that one message could not be allocated and was
    // dropped, *out names its handle, and the next recv gets the next message.
    int recv(TransferMessage* out);
    // Sends out->second to handle out->first, overwriting the buffer's header block. The
    // payload size when it went out, 0 when the handle is closed (nothing sent), negative
    // on failure. Safe from several threads at once.
    int send(const TransferMessage* in);
    // Ends one handle from this side: the peer gets the empty message that closes it, and
    // every later send to it is dropped as after the peer's own close. 0 when sent (or
    // closed already), negative on failure.
    int closeHandle(int handle);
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
    // Under map_lock_: the state of `handle`, inserted as open when absent.
    int handleState(int handle);

    bool opened_;
    int fd_;
    int type_;
    std::shared_ptr<TransferContext> context_;
    std::shared_ptr<TransferInterface> device_;
    std::mutex map_lock_;
    std::mutex send_lock_;
    std::map<int32_t, int32_t> handle_states_;
};

}  // namespace QV
