// One local client of the transfer client proxy: its request record, the messages from the
// peer waiting for its dispatcher, whether its socket has been closed, and how far the
// listener has read its next message.
#pragma once

#include <atomic>

#include "proxy/client_outbox.h"
#include "proxy/client_reader.h"
#include "proxy/client_request.h"
#include "proxy/wake_signal.h"

class ProxyClient {
  public:
    // Adopts `info.fd`; the descriptor is released with the last holder of the record.
    explicit ProxyClient(const ClientRequest& info);
    virtual ~ProxyClient();

    // Ends the client's connection: shuts the socket down in both directions, which also
    // wakes a dispatcher waiting to write, sets `closed` and drops the messages still
    // waiting for it. The descriptor itself is closed only by the destructor, so no thread
    // that still holds the record can reach a reused descriptor number. True for the one
    // caller that performed it.
    bool close();
    bool isClosed() const { return closed.load(std::memory_order_acquire); }
    int id() const { return info.id; }
    int fd() const { return info.fd; }

    ClientRequest info;
    // Messages from the peer for this client. Unbounded in number, bounded in bytes: the
    // receive thread never waits for a client (a four-slot ring made it wait).
    ClientOutbox outbox;
    std::atomic<bool> closed{false};
    // Changes of `outbox` and `closed`: wakes the dispatcher early.
    WakeSignal wake;
    // One more than the peer's number (seqnum) of the last message written whole into
    // the client's socket; 0 before the first.
    std::atomic<uint64_t> delivered_upto{0};
    // The listener's reading of this client's messages; only the listener touches it.
    ClientReader reader;
    // How many messages had entered the proxy's send ring when the client ended: its
    // closing notice goes after them. Written before it joins `closed_clients`, read by
    // the send thread after taking it from there, both under clients_mutex.
    uint64_t notice_after = 0;

    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

  private:
    std::atomic<bool> closing_{false};
};
