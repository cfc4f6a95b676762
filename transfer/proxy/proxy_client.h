// One local client of the transfer client proxy: its request record, the ring of messages
// from the peer waiting for its dispatcher, and whether its socket has been closed.
#pragma once

#include <atomic>

#include "buffer_ring.h"
#include "proxy/client_request.h"
#include "proxy/wake_signal.h"

class ProxyClient {
  public:
    // Adopts `info.fd`; the descriptor is released with the last holder of the record.
    explicit ProxyClient(const ClientRequest& info);
    virtual ~ProxyClient();

    // Ends the client's connection: shuts the socket down in both directions, which also
    // wakes a dispatcher blocked in a write, then sets `closed`. The descriptor itself is
    // closed only by the destructor, so no thread that still holds the record can reach a
    // reused descriptor number. True for the one caller that performed it.
    bool close();
    bool isClosed() const { return closed.load(std::memory_order_acquire); }
    int id() const { return info.id; }
    int fd() const { return info.fd; }

    ClientRequest info;
    BufferRing ring;
    std::atomic<bool> closed{false};
    // Changes of `ring` and `closed`: wakes the dispatcher and a receive thread waiting for
    // room early.
    WakeSignal wake;

    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

  private:
    std::atomic<bool> closing_{false};
};
