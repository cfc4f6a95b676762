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
//
// Isolation: one client costs only itself. Client sockets are non-blocking and the
// listener only takes what each has, so a client that sends slowly or stops half-way
// holds up nobody; the receive thread never waits for a client; a client that makes no
// progress for ClientLimits::stall_ms in a message it sends or reads, or that would hold
// more than ClientLimits::max_bytes, loses its own connection and the peer is told.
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
#include "client_limits.h"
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
// The listener stops accepting this long after an accept failed for want of descriptors
// or memory, and serves its clients meanwhile.
constexpr int kProxyAcceptPauseMs = 100;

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

    // Waits at most `wait_ms` until the peer's message numbered `seqnum` has been written
    // whole to client `id`; false when the client is gone or the time ran out. Messages
    // to one client go out in the peer's order, so any later one counts as well.
    bool waitDelivered(int id, uint64_t seqnum, int wait_ms);

    // Bounds other than the settings' (client_limits()). Call before attach() and start().
    void setLimits(const ClientLimits& limits) { limits_ = limits; }

    TransferClientProxy(const TransferClientProxy&) = delete;
    TransferClientProxy& operator=(const TransferClientProxy&) = delete;

  private:
    using Item = BufferRecord;
    struct ListenerState;

    int send(const Item* item);
    int recv(Item* out);
    // Set-up of a client whose 48-byte request is in: the device list, or the reply and a
    // client record with its dispatcher. 0, or -1 (the connection is closed).
    int acceptClient(UniqueFd client_fd, const ClientRequest& request);
    int sendDeviceList(int client_fd);
    // Takes what the client's socket has toward its next message: 0 with one whole message
    // in *out, 1 when none is whole yet, -1 when the client is to be ended.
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
    // Queues a closed client for its notice, behind the messages it has in send_ring.
    void queueNotice(const std::shared_ptr<ProxyClient>& client);
    // send_ring's pop, counted, so that no notice waits for a record that is gone.
    bool popSendRing(Item* item);
    // Hands a message from the peer to its client without waiting.
    void routeToClient(const std::shared_ptr<ProxyClient>& client, const Item& item);
    // Length and payload to the client; 1 when written, kWriteStalled, or 0 / -1.
    int writeToClient(const std::shared_ptr<ProxyClient>& client, const Item& item);
    // A dispatcher that ended its client leaves the socket open for the linger time; the
    // listener closes it and tells the peer then, so no thread waits for it.
    void closeAfterLinger(const std::shared_ptr<ProxyClient>& client);
    void closeLingeringClients(int64_t now_ms);
    void listenCycle(int listen_fd);
    void refreshClients(ListenerState& st);
    bool acceptConnection(int listen_fd, ListenerState& st, int64_t now_ms);
    void readPending(ListenerState& st, size_t first_fd, int64_t now_ms);
    void readReadyClients(ListenerState& st, size_t first_fd, int64_t now_ms);
    void endStalledClients(ListenerState& st, int64_t now_ms);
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
    struct Lingering {
        int64_t close_at_ms;
        std::shared_ptr<ProxyClient> client;
    };

    ClientLimits limits_;
    // Set when the listener thread has left its socket cycle for good.
    std::atomic<bool> listener_done_{false};
    // Send and receive threads that have not yet returned, of this or an earlier transport.
    std::atomic<int> transport_threads_{0};
    // Wake the send thread early: a message in `send_ring`, a client to announce, a close.
    WakeSignal send_ready_;
    // Records pushed into send_ring so far (the listener counts them), and taken off it,
    // sent or drained (popSendRing).
    std::atomic<uint64_t> send_pushed_{0};
    std::atomic<uint64_t> send_popped_{0};
    // Watched by the listener beside its sockets; set once, when the proxy goes away.
    UniqueFd listener_wake_;
    // Grows with every change of `clients`, so that the listener copies the list only when
    // it changed rather than taking clients_mutex on every pass.
    std::atomic<uint64_t> clients_version_{0};
    // Clients whose dispatcher ended them, waiting out the linger time; clients_mutex.
    std::vector<Lingering> lingering_;
    std::atomic<size_t> lingering_count_{0};
    // Counts the detached threads (send, receive, dispatchers) so that destruction waits
    // for them; declared last so that it is destroyed first.
    ThreadLedger threads_;
};
