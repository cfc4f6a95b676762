// TransferClientProxy lets several local programs share one transfer link. It listens on a
// socket spec ("local:hopwire" in this system), gives each accepted client an id, and
// carries the clients' messages over one transport as transfer messages whose handle id is
// the client id; messages coming back are routed to the client with their handle id. A
// client that goes away is announced to the peer by one empty message with its id.
//
// Client protocol (32-bit little-endian integers): the client sends a 48-byte
// ClientRequest and reads a 4-byte reply (0 accepted, -1 refused); then both sides send
// messages as a length followed by that many bytes. A request whose text starts with
// "cmd:finddevs" is answered with a count and that many 40-byte DeviceRecords instead,
// and the connection is closed.
//
// Threads: "listener" (accepts clients and reads their messages), "send process" (writes
// client messages and closing notices to the transport), "recv process" (routes the
// transport's messages to clients) and one "dispatcher:<fd>" per client (writes that
// client's messages to its socket).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buffer_ring.h"
#include "proxy/proxy_client.h"
#include "proxy/thread_ledger.h"
#include "proxy/wake_signal.h"
#include "socket_utils.h"
#include "transfer_context.h"
#include "transfer_interface.h"

// Supplies the seqnum of every message the proxy sends; independent of the transfer
// server's own counter.
extern std::atomic<uint64_t> proxy_next_seqnum;

// Timing constants of the proxy, in milliseconds.
constexpr int kProxySelectTimeoutMs = 100;
constexpr int kProxyIdleStepMs = 100;
constexpr int kProxyListenRetryMs = 1000;
constexpr int kProxyPollPauseMs = 1;
constexpr int kProxyCloseWaitMs = 200;
constexpr int kProxyDispatcherLingerMs = 1000;

// Bounds that keep one misbehaving client from holding back the others.
struct ProxyLimits {
    // How long the receive thread waits for room in one client's ring before it ends that
    // client (a client that stopped reading) and goes on routing.
    int route_wait_ms = 10000;
    // How long a read from a client may wait for the rest of a request or message that it
    // has started; the listener reads every client, so a client that stalls half-way
    // would otherwise stop all of them.
    int client_read_timeout_ms = 10000;
};

class TransferClientProxy {
  public:
    TransferClientProxy();
    virtual ~TransferClientProxy();

    // Takes an open transport and starts "send process" and "recv process". 0, or -1 for
    // an empty pointer; 0 without any change when a transport is attached already.
    int attach(std::shared_ptr<TransferInterface> transport);
    // Starts "listener" on a copy of `spec`. 0; -12 when proxies are not supported; -1
    // while a listener runs already or when its thread cannot be made.
    int start(const char* spec);
    // Ends the attached state: closes and drops the transport, closes every client (200 ms
    // later, without telling the peer), empties the send ring. Always 0.
    int close();

    // For tests: tighter bounds. Call before attach() and start().
    void setLimits(const ProxyLimits& limits) { limits_ = limits; }

    TransferClientProxy(const TransferClientProxy&) = delete;
    TransferClientProxy& operator=(const TransferClientProxy&) = delete;

  private:
    using Item = BufferRecord;

    int send(const Item* item);
    int recv(Item* out);
    int acceptClient(int client_fd);
    int sendDeviceList(int client_fd);
    int readClientMessage(const std::shared_ptr<ProxyClient>& client,
                          std::shared_ptr<QV::TransferBuffer>* out);
    int removeClient(const std::shared_ptr<ProxyClient>& client);
    std::vector<std::shared_ptr<ProxyClient>> takeClosedClients();
    int closeAllClients();
    int openTransport(int type, const char* spec);
    void runListener(std::string spec);
    void runSendProcess();
    void runRecvProcess();
    void runDispatcher(std::shared_ptr<ProxyClient> client);

    // Client ended by this side: removed from `clients`, socket closed, and queued for the
    // closing notice unless another thread ended it first.
    void endClient(const std::shared_ptr<ProxyClient>& client);
    void routeToClient(const std::shared_ptr<ProxyClient>& client, const Item& item);
    void listenCycle(int listen_fd);
    void readReadyClients(const std::vector<std::shared_ptr<ProxyClient>>& copy,
                          const std::vector<short>& ready);
    // Starts "send process" and "recv process"; -1 (and closed) when they cannot be made.
    int startTransportThreads();
    void startTransportThread(void (TransferClientProxy::*body)());
    // Blocks until the send and receive threads of an earlier transport have ended.
    void waitTransportThreadsGone();
    void waitNpuWakeup();
    // Main-proxy mode: starts the program again for another device serial. True when
    // openTransport should return *result (the parent, or a failed fork).
    bool reexecForSerial(const std::string& device_serial, int* result);
    std::shared_ptr<TransferInterface> currentDevice() const;

    // Fields in the order of the proxy's record.
    std::atomic<int32_t> fd{-1};
    int32_t next_client_id = 0;
    std::vector<std::shared_ptr<ProxyClient>> clients;
    std::vector<std::shared_ptr<ProxyClient>> closed_clients;
    std::atomic<bool> restart_listener{true};
    std::atomic<bool> listening{false};
    std::atomic<bool> attached{false};
    // Replaced and read through std::atomic_load/atomic_store only: the send and receive
    // threads take a reference at the start of every message.
    std::shared_ptr<QV::TransferContext> context;
    std::shared_ptr<TransferInterface> device;
    bool main_proxy = false;
    std::string serial;
    std::string default_spec;
    std::atomic<bool> embedded{false};
    std::mutex clients_mutex;
    std::thread listener_thread;
    bool npu_sleeping = false;
    int64_t idle_ms = -30000;
    BufferRing send_ring;

  private:
    ProxyLimits limits_;
    // Set when the listener thread has left its socket cycle for good.
    std::atomic<bool> listener_done_{false};
    // Send and receive threads that have not yet returned, of this or an earlier transport.
    std::atomic<int> transport_threads_{0};
    // Wake the send thread early: a message in `send_ring`, a client to announce, a close.
    WakeSignal send_ready_;
    // Wakes the listener early when `send_ring` has room again.
    WakeSignal send_room_;
    // Watched by the listener beside its sockets; set once, when the proxy goes away.
    UniqueFd listener_wake_;
    // Counts the detached threads (send, receive, dispatchers) so that destruction waits
    // for them; declared last so that it is destroyed first.
    ThreadLedger threads_;
};
