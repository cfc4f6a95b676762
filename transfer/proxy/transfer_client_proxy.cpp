#include "proxy/transfer_client_proxy.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "log.h"
#include "proxy/client_io.h"
#include "proxy/proxy_name_hash.h"
#include "socket_spec.h"
#include "socket_utils.h"
#include "transfer_header.h"

std::atomic<uint64_t> proxy_next_seqnum{0};

namespace {

// Serial of the PCIe endpoint, the device a stand-alone open falls back to.
constexpr const char* kDefaultDeviceSpec = "devid:3486003256BAEEDC";
constexpr const char* kWakeGateName = "npu_wakegate";
constexpr int kWakeWaitPasses = 6;
constexpr size_t kSpecPrefixLength = 6;  // "devid:"

void name_this_thread(const std::string& name) {
    // The kernel keeps 15 characters; longer names are refused rather than cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string spec_after_prefix(const std::string& spec) {
    return spec.size() > kSpecPrefixLength ? spec.substr(kSpecPrefixLength) : std::string();
}

// Accept failures that pass: descriptors or memory run out (a client holding thousands of
// connections), a connection that went before it was taken, an interruption. Ending the
// listener for them would cut every client off.
bool accept_failure_passes(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOBUFS:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return true;
        default:
            return false;
    }
}

}  // namespace

// A connection accepted whose 48-byte request is not complete yet.
struct PendingConnection {
    UniqueFd fd;
    ClientRequest request{};
    size_t got = 0;
    // The whole request must be in by then, dripped or not.
    int64_t deadline_ms = 0;
};

// What the listener keeps from one pass to the next; its thread alone touches it.
struct TransferClientProxy::ListenerState {
    std::vector<PendingConnection> pending;
    std::vector<std::shared_ptr<ProxyClient>> clients;  // copy of `clients`
    uint64_t clients_version = UINT64_MAX;
    std::vector<pollfd> fds;
    int64_t accept_paused_until_ms = 0;
    // Last pass in which the listener did not read clients (send_ring full): a client's
    // silence counts against it only while the listener would have read it.
    int64_t reading_resumed_ms = 0;
};

TransferClientProxy::TransferClientProxy() : limits_(client_limits()) {
    signal(SIGCHLD, SIG_IGN);
    listener_wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

TransferClientProxy::~TransferClientProxy() {
    close();
    restart_listener.store(false, std::memory_order_release);
    threads_.stop();
    listening.store(false, std::memory_order_release);
    // Ends the listener's wait at once instead of at its next timeout. The signal stays
    // set: no listener runs again on a proxy that is going away.
    if (listener_wake_.ok()) eventfd_write(listener_wake_.get(), 1);
    if (listener_thread.joinable()) listener_thread.join();
    // The listener may have accepted clients after close(); their dispatchers must end
    // before this object goes away.
    closeAllClients();
    threads_.waitAll();
}

std::shared_ptr<TransferInterface> TransferClientProxy::currentDevice() const {
    return std::atomic_load(&device);
}

int TransferClientProxy::attach(std::shared_ptr<TransferInterface> transport) {
    if (!transport) return -1;
    if (attached.load(std::memory_order_acquire)) return 0;
    waitTransportThreadsGone();
    std::atomic_store(&device, std::move(transport));
    fd.store(0);
    restart_listener.store(false, std::memory_order_release);
    attached.store(true, std::memory_order_release);
    embedded.store(true, std::memory_order_release);
    return startTransportThreads();
}

void TransferClientProxy::waitTransportThreadsGone() {
    // The threads of an earlier transport end at their next loop test once `attached` is
    // clear. Until they have, an old send thread would write to the next transport beside
    // the new one, and the close that ends each of them would close that transport.
    while (transport_threads_.load(std::memory_order_acquire) > 0) pause_ms(kProxyPollPauseMs);
}

void TransferClientProxy::startTransportThread(void (TransferClientProxy::*body)()) {
    transport_threads_.fetch_add(1, std::memory_order_acq_rel);
    try {
        threads_.startDetached([this, body] {
            (this->*body)();
            transport_threads_.fetch_sub(1, std::memory_order_acq_rel);
        });
    } catch (...) {
        transport_threads_.fetch_sub(1, std::memory_order_acq_rel);
        throw;
    }
}

int TransferClientProxy::startTransportThreads() {
    try {
        startTransportThread(&TransferClientProxy::runSendProcess);
        startTransportThread(&TransferClientProxy::runRecvProcess);
    } catch (const std::system_error& e) {
        // Out of threads: give the transport back instead of ending the process.
        TLOGE("Cannot start transfer threads: %s", e.what());
        close();
        return -1;
    }
    return 0;
}

int TransferClientProxy::start(const char* spec) {
    if (!proxy_supported()) return TRANSFER_UNSUPPORTED;
    // One listener at a time: a second start while it runs changes nothing; one that
    // has ended (its cycle stopped) is replaced.
    if (listener_thread.joinable()) {
        if (!listener_done_.load(std::memory_order_acquire)) return -1;
        listener_thread.join();
    }
    listener_done_.store(false, std::memory_order_release);
    try {
        listener_thread =
            std::thread(&TransferClientProxy::runListener, this, std::string(spec ? spec : ""));
    } catch (const std::system_error& e) {
        TLOGE("Cannot start listener: %s", e.what());
        return -1;
    }
    return 0;
}

int TransferClientProxy::close() {
    if (!attached.exchange(false, std::memory_order_acq_rel)) return 0;
    send_ready_.notify();
    if (auto dev = currentDevice()) {
        TLOGD("Transfer device closing..., name = %s", dev->name());
        dev->close();
        std::atomic_store(&device, std::shared_ptr<TransferInterface>());
    }
    closeAllClients();
    // send_ring's drain, counting what it discards.
    Item dropped{0, nullptr};
    while (popSendRing(&dropped)) {
    }
    dropped.second.reset();
    std::atomic_store(&context, std::shared_ptr<QV::TransferContext>());
    fd.store(-1);
    return 0;
}

int TransferClientProxy::closeAllClients() {
    std::vector<std::shared_ptr<ProxyClient>> copy;
    std::vector<Lingering> lingering;
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        copy.swap(clients);
        closed_clients.clear();
        lingering.swap(lingering_);
        lingering_count_.store(0, std::memory_order_release);
        clients_version_.fetch_add(1, std::memory_order_acq_rel);
    }
    for (const auto& l : lingering) l.client->close();
    // Nothing to wait for without clients; the pause only gives dispatchers time to
    // finish their last write.
    if (copy.empty()) return 0;
    pause_ms(kProxyCloseWaitMs);
    for (const auto& client : copy) client->close();
    return 0;
}

int TransferClientProxy::removeClient(const std::shared_ptr<ProxyClient>& client) {
    std::lock_guard<std::mutex> lock(clients_mutex);
    auto it = std::find_if(
        clients.begin(), clients.end(),
        [&](const std::shared_ptr<ProxyClient>& c) { return c->id() == client->id(); });
    if (it == clients.end()) return -1;
    clients.erase(it);
    clients_version_.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

std::vector<std::shared_ptr<ProxyClient>> TransferClientProxy::takeClosedClients() {
    std::vector<std::shared_ptr<ProxyClient>> copy;
    std::lock_guard<std::mutex> lock(clients_mutex);
    copy.swap(closed_clients);
    return copy;
}

void TransferClientProxy::queueNotice(const std::shared_ptr<ProxyClient>& client) {
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        client->notice_after = send_pushed_.load(std::memory_order_acquire);
        closed_clients.push_back(client);
    }
    send_ready_.notify();
}

void TransferClientProxy::endClient(const std::shared_ptr<ProxyClient>& client) {
    removeClient(client);
    if (client->close()) queueNotice(client);
}

void TransferClientProxy::closeAfterLinger(const std::shared_ptr<ProxyClient>& client) {
    std::lock_guard<std::mutex> lock(clients_mutex);
    lingering_.push_back(Lingering{monotonic_ms() + kProxyDispatcherLingerMs, client});
    lingering_count_.fetch_add(1, std::memory_order_acq_rel);
}

void TransferClientProxy::closeLingeringClients(int64_t now_ms) {
    if (lingering_count_.load(std::memory_order_acquire) == 0) return;
    std::vector<std::shared_ptr<ProxyClient>> due;
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        auto it = std::partition(lingering_.begin(), lingering_.end(),
                                 [&](const Lingering& l) { return l.close_at_ms > now_ms; });
        for (auto d = it; d != lingering_.end(); ++d) due.push_back(std::move(d->client));
        lingering_.erase(it, lingering_.end());
        lingering_count_.store(lingering_.size(), std::memory_order_release);
    }
    for (const auto& client : due) {
        if (client->close()) queueNotice(client);
    }
}

// ---- the transport side -------------------------------------------------------------

int TransferClientProxy::send(const Item* item) {
    auto dev = currentDevice();
    if (!dev) {
        TLOGE("Please open transfer first!");
        return TRANSFER_NOT_OPENED;
    }
    if (!item || !item->second) {
        TLOGE("TransferClientProxy send param invalid!");
        return TRANSFER_INVALID;
    }
    std::shared_ptr<QV::TransferBuffer> buffer = item->second;
    auto* header = static_cast<TransferHeader*>(buffer->header());
    header->command = TRANSFER_CMD_SEND;
    header->handle_id = item->first;
    header->peer_status = PEER_STATUS_READY;
    header->data_length = static_cast<uint32_t>(buffer->size());
    header->data_check = 0;
    header->magic = ~header->command;
    header->seqnum = proxy_next_seqnum.fetch_add(1);
    if (dev->checksumEnabled()) {
        header->data_check = send_checksum(dev.get(), header->seqnum, &buffer);
    }
    return dev->write(&buffer);
}

int TransferClientProxy::recv(Item* out) {
    auto dev = currentDevice();
    if (!dev) {
        TLOGE("Please open transfer first!");
        return TRANSFER_NOT_OPENED;
    }
    std::shared_ptr<QV::TransferBuffer> buffer;
    int r = dev->read(&buffer);
    if (r == TRANSFER_NO_MEMORY && buffer && buffer->header()) {
        const auto* header = static_cast<const TransferHeader*>(buffer->header());
        out->first = header->handle_id;
        out->second = std::move(buffer);
    }
    if (r < 0) return r;
    if (!buffer || check_transfer_header(buffer->header()) < 0) return TRANSFER_INVALID;
    const auto* header = static_cast<const TransferHeader*>(buffer->header());
    if (dev->checksumEnabled()) {
        verify_recv_checksum(dev.get(), header->seqnum, &buffer, header->data_check);
    }
    out->first = header->handle_id;
    out->second = std::move(buffer);
    return r;
}

bool TransferClientProxy::popSendRing(Item* item) {
    if (!send_ring.pop(item)) return false;
    send_popped_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void TransferClientProxy::runSendProcess() {
    name_this_thread("send process");
    // Closed clients whose notice waits for messages of theirs still in send_ring: the
    // peer is told of a closing only after the client's last messages.
    std::vector<std::shared_ptr<ProxyClient>> closing;
    while (attached.load(std::memory_order_acquire)) {
        // Taken before looking, so that a message or closing that comes after the look
        // ends the pause at once.
        uint64_t ticket = send_ready_.ticket();
        std::vector<std::shared_ptr<ProxyClient>> batch = takeClosedClients();
        closing.insert(closing.end(), batch.begin(), batch.end());
        for (auto it = closing.begin(); it != closing.end();) {
            if ((*it)->notice_after > send_popped_.load(std::memory_order_acquire)) {
                ++it;
                continue;
            }
            Item notice{(*it)->id(), QV::TransferBuffer::create(0, 0)};
            if (send(&notice) < 0) {
                closing.clear();  // the rest are not announced
                break;
            }
            it = closing.erase(it);
        }
        Item item{0, nullptr};
        if (popSendRing(&item)) {
            const int r = send(&item);
            // The ring's slot keeps its reference until the slot comes round again; the
            // payload, which can be as large as a client may send, need not wait for that.
            item.second->free();
            if (r < 0) break;
        } else {
            send_ready_.wait(ticket, kProxyPollPauseMs);
        }
    }
    TLOGD("Send process exit!");
    close();
}

void TransferClientProxy::runRecvProcess() {
    name_this_thread("recv process");
    while (attached.load(std::memory_order_acquire)) {
        Item item{0, nullptr};
        const int r = recv(&item);
        if (r == TRANSFER_NO_MEMORY) {
            // The transport read past it; the link and the other clients go on.
            const auto* header =
                item.second ? static_cast<const TransferHeader*>(item.second->header()) : nullptr;
            TLOGE("Message dropped, no memory: id = %d, size = %u", item.first,
                  header ? header->data_length : 0u);
            continue;
        }
        if (r < 0) break;
        std::vector<std::shared_ptr<ProxyClient>> copy;
        {
            std::lock_guard<std::mutex> lock(clients_mutex);
            copy = clients;
        }
        // A message for an id that matches no client is dropped.
        for (const auto& client : copy) {
            if (client->id() == item.first) routeToClient(client, item);
        }
    }
    TLOGD("Recv process exit!");
    close();
}

void TransferClientProxy::routeToClient(const std::shared_ptr<ProxyClient>& client,
                                        const Item& item) {
    if (client->isClosed()) return;
    if (!client->outbox.push(item, limits_.max_bytes)) {
        TLOGE("Client holds too many unread bytes, closing it, id = %d, fd = %d, limit = %llu",
              client->id(), client->fd(), static_cast<unsigned long long>(limits_.max_bytes));
        endClient(client);
        return;
    }
    // Closed meanwhile: the close may have emptied the outbox before this push.
    if (client->isClosed()) {
        client->outbox.clear();
        return;
    }
    client->wake.notify();
}

// ---- the client side -----------------------------------------------------------------

int TransferClientProxy::writeToClient(const std::shared_ptr<ProxyClient>& client,
                                       const Item& item) {
    // The client protocol's length is signed 32-bit; a larger message cannot be framed.
    const size_t size = item.second ? item.second->size() : 0;
    if (size > INT32_MAX) return -1;
    const int32_t length = static_cast<int32_t>(size);
    long r = write_with_progress(client->fd(), &length, sizeof(length), limits_.stall_ms);
    if (r != static_cast<long>(sizeof(length))) return r == kWriteStalled ? kWriteStalled : -1;
    // An empty message goes out as the length 0 and ends the client, as the peer asked.
    if (size == 0) return 0;
    r = write_with_progress(client->fd(), item.second->data(), size, limits_.stall_ms);
    if (r == static_cast<long>(size)) return 1;
    return r == kWriteStalled ? kWriteStalled : -1;
}

void TransferClientProxy::runDispatcher(std::shared_ptr<ProxyClient> client) {
    name_this_thread("dispatcher:" + std::to_string(client->fd()));
    bool stalled = false;
    while (!client->isClosed()) {
        Item item{0, nullptr};
        uint64_t ticket = client->wake.ticket();
        if (!client->outbox.pop(&item)) {
            client->wake.wait(ticket, kProxyPollPauseMs);
            continue;
        }
        const int r = writeToClient(client, item);
        client->outbox.done(item);
        if (r > 0) {
            const auto* header = static_cast<const TransferHeader*>(item.second->header());
            client->delivered_upto.store(header->seqnum + 1, std::memory_order_release);
            client->wake.notify();
        }
        if (r == kWriteStalled) {
            stalled = true;
            break;
        }
        if (r <= 0) {
            TLOGE("Dispatcher send client failed!");
            break;
        }
    }
    TLOGD("Client dispatcher exit, id = %d, fd = %d", client->id(), client->fd());
    if (stalled) {
        // Took nothing for the whole bound: a client that stopped reading. A client that
        // reads slowly keeps its connection, however long its messages take.
        TLOGE("Client stopped reading, closing it, id = %d, fd = %d", client->id(), client->fd());
        endClient(client);
        return;
    }
    removeClient(client);
    if (!client->isClosed()) closeAfterLinger(client);
}

bool TransferClientProxy::waitDelivered(int id, uint64_t seqnum, int wait_ms) {
    const int64_t deadline = monotonic_ms() + wait_ms;
    // Asked by a crash report: a thread stopped by the fault may hold clients_mutex for
    // ever, so the lock is only tried.
    std::shared_ptr<ProxyClient> client;
    for (;;) {
        std::unique_lock<std::mutex> lock(clients_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            for (const auto& c : clients) {
                if (c->id() == id) client = c;
            }
            break;
        }
        if (monotonic_ms() >= deadline) return false;
        pause_ms(kProxyPollPauseMs);
    }
    if (!client) return false;
    for (;;) {
        const uint64_t ticket = client->wake.ticket();
        if (client->delivered_upto.load(std::memory_order_acquire) > seqnum) return true;
        if (client->isClosed()) return false;
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        client->wake.wait(ticket, static_cast<int>(left));
    }
}

int TransferClientProxy::readClientMessage(const std::shared_ptr<ProxyClient>& client,
                                           std::shared_ptr<QV::TransferBuffer>* out) {
    switch (client->reader.readSome(client->fd(), limits_.max_bytes, out)) {
        case kClientMessage:
            return 0;
        case kClientMore:
            return 1;
        case kClientDropped:
            // Its bytes are read into nothing as they come; the client goes on.
            TLOGE("Message dropped, no memory: id = %d, size = %u", client->id(),
                  static_cast<uint32_t>(client->reader.length()));
            return 1;
        case kClientTooLarge:
            TLOGE("Client message too large, closing it, id = %d, size = %d, limit = %llu",
                  client->id(), client->reader.length(),
                  static_cast<unsigned long long>(limits_.max_bytes));
            return -1;
        default:
            return -1;
    }
}

int TransferClientProxy::sendDeviceList(int client_fd) {
    std::vector<DeviceRecord> records;
    for (int type : list_transfer_types()) {
        for (const std::string& id : list_transfer_device_ids(type)) {
            DeviceRecord record{};
            record.type = type;
            memcpy(record.id, id.data(), std::min(id.size(), sizeof(record.id) - 1));
            records.push_back(record);
        }
    }
    int32_t count = static_cast<int32_t>(records.size());
    if (!send_now(client_fd, &count, sizeof(count)) ||
        (count > 0 &&
         !send_now(client_fd, records.data(), records.size() * sizeof(DeviceRecord)))) {
        fd_close(client_fd);
        return -1;
    }
    pause_ms(kProxyPollPauseMs);
    fd_close(client_fd);
    return 0;
}

int TransferClientProxy::acceptClient(UniqueFd client_fd, const ClientRequest& received) {
    if (memcmp(received.spec, PROXY_CMD_FINDDEVS, strlen(PROXY_CMD_FINDDEVS)) == 0) {
        return sendDeviceList(client_fd.release());
    }
    // The peer need not terminate the text; never read past the 32 bytes.
    std::string spec(received.spec, strnlen(received.spec, sizeof(received.spec)));
    int32_t result =
        embedded.load(std::memory_order_acquire) ? 0 : openTransport(received.type, spec.c_str());
    // A reply to a fresh connection fits its empty socket buffer: written at once or never.
    if (result == -1) {
        send_now(client_fd.get(), &result, sizeof(result));
        return -1;
    }

    ClientRequest request = received;
    request.id = next_client_id++;
    request.fd = client_fd.release();
    auto client = std::make_shared<ProxyClient>(request);  // owns the socket from here on
    // The dispatcher starts before the reply goes out, so that a client whose thread
    // cannot be created is refused with -1 instead of ending the process. It only writes
    // what the peer sends to this id, and the peer cannot know the id before the client
    // is listed below.
    try {
        threads_.startDetached([this, client] { runDispatcher(client); });
    } catch (const std::system_error&) {
        int32_t refused = -1;
        send_now(client->fd(), &refused, sizeof(refused));
        return -1;
    }
    if (!send_now(client->fd(), &result, sizeof(result))) {
        client->close();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        clients.push_back(client);
        clients_version_.fetch_add(1, std::memory_order_acq_rel);
    }
    TLOGD("Success create client fd = %d", client->fd());
    return 0;
}

// ---- the listener --------------------------------------------------------------------

void TransferClientProxy::runListener(std::string spec) {
    name_this_thread("listener");
    struct MarkDone {
        std::atomic<bool>& done;
        ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark_done{listener_done_};
    bool first_cycle = true;
    for (;;) {
        std::string error;
        int port = 0;
        int listen_fd = listen_socket_spec(spec, &error, &port);
        if (listen_fd < 0) {
            TLOGE("Cannot create server: %s", error.c_str());
            // Also ends on destruction, which would otherwise wait for ever on a spec that
            // never works.
            if (!threads_.pause(kProxyListenRetryMs)) return;
            if (first_cycle || restart_listener.load(std::memory_order_acquire)) continue;
            TLOGD("Listener exit!");
            return;
        }
        first_cycle = false;
        listenCycle(listen_fd);
        bool restart = restart_listener.load(std::memory_order_acquire);
        if (restart) TLOGE("Restarting listener...");
        fd_close(listen_fd);
        close();
        if (!restart || threads_.stopped()) {
            TLOGD("Listener exit!");
            return;
        }
    }
}

void TransferClientProxy::refreshClients(ListenerState& st) {
    if (clients_version_.load(std::memory_order_acquire) == st.clients_version) return;
    std::lock_guard<std::mutex> lock(clients_mutex);
    st.clients = clients;
    st.clients_version = clients_version_.load(std::memory_order_acquire);
}

// One wait per pass, the poll: on the listening socket (unless accepting is paused), on
// connections whose request is not in yet, on the clients (unless send_ring is full), and
// on the wake signal of destruction.
void TransferClientProxy::listenCycle(int listen_fd) {
    listening.store(true, std::memory_order_release);
    ListenerState st;
    while (listening.load(std::memory_order_acquire) && !threads_.stopped()) {
        refreshClients(st);
        int64_t now = monotonic_ms();
        closeLingeringClients(now);
        const bool ring_full = send_ring.isFull();
        if (ring_full) st.reading_resumed_ms = now;
        endStalledClients(st, now);

        // Negative descriptors are skipped by poll; their places keep the indices fixed.
        st.fds.clear();
        st.fds.push_back(pollfd{now >= st.accept_paused_until_ms ? listen_fd : -1, POLLIN, 0});
        for (const auto& p : st.pending) st.fds.push_back(pollfd{p.fd.get(), POLLIN, 0});
        for (const auto& client : st.clients) {
            st.fds.push_back(pollfd{ring_full ? -1 : client->fd(), POLLIN, 0});
        }
        if (listener_wake_.ok()) st.fds.push_back(pollfd{listener_wake_.get(), POLLIN, 0});
        // A full send ring is waited out in short pauses, as the ring has no signal of
        // its own to wake this poll. The longer timeout also bounds how late a pending
        // request's deadline and the end of an accept pause are noticed.
        const int timeout = ring_full ? kProxyPollPauseMs : kProxySelectTimeoutMs;
        int r = poll(st.fds.data(), st.fds.size(), timeout);
        if (!listening.load(std::memory_order_acquire)) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            TLOGE("Listener error %d: %s, survived client size = %zu", r, strerror(errno),
                  st.clients.size());
            break;
        }
        if (r == 0 && st.clients.empty()) idle_ms += kProxyIdleStepMs;
        now = monotonic_ms();
        // Clients first, then new connections: a stream of connections must not keep
        // the listener from the clients it has.
        readReadyClients(st, 1 + st.pending.size(), now);
        readPending(st, 1, now);
        if (st.fds[0].revents != 0 && !acceptConnection(listen_fd, st, now)) break;
    }
}

bool TransferClientProxy::acceptConnection(int listen_fd, ListenerState& st, int64_t now_ms) {
    int client_fd = fd_accept_cloexec(listen_fd, nullptr, nullptr);
    if (client_fd < 0) {
        const int error = errno;
        TLOGE("Cannot accept client fd = %d", client_fd);
        if (!accept_failure_passes(error)) {
            listening.store(false, std::memory_order_release);
            return false;
        }
        st.accept_paused_until_ms = now_ms + kProxyAcceptPauseMs;
        return true;
    }
    PendingConnection p;
    p.fd.reset(client_fd);
    if (!set_nonblocking(client_fd)) {
        TLOGE("Create client failed!, ret = %d", -1);
        return true;
    }
    p.deadline_ms = now_ms + limits_.stall_ms;
    st.pending.push_back(std::move(p));
    return true;
}

void TransferClientProxy::readPending(ListenerState& st, size_t first_fd, int64_t now_ms) {
    std::vector<PendingConnection> still;
    for (size_t i = 0; i < st.pending.size(); ++i) {
        PendingConnection& p = st.pending[i];
        if (st.fds[first_fd + i].revents != 0) {
            auto* into = reinterpret_cast<char*>(&p.request) + p.got;
            const int n = read_available(p.fd.get(), into, sizeof(p.request) - p.got);
            if (n != kReadNothing && n <= 0) {
                TLOGE("Create client failed!, ret = %d", -1);  // left before its request
                continue;
            }
            if (n > 0) p.got += static_cast<size_t>(n);
            if (p.got == sizeof(p.request)) {
                const int ret = acceptClient(std::move(p.fd), p.request);
                if (ret < 0) TLOGE("Create client failed!, ret = %d", ret);
                continue;
            }
        }
        if (now_ms >= p.deadline_ms) {
            TLOGE("Create client failed!, ret = %d", -1);  // no whole request in time
            continue;
        }
        still.push_back(std::move(p));
    }
    st.pending.swap(still);
}

void TransferClientProxy::readReadyClients(ListenerState& st, size_t first_fd, int64_t now_ms) {
    for (size_t i = 0; i < st.clients.size(); ++i) {
        if (st.fds[first_fd + i].revents == 0) continue;
        const auto& client = st.clients[i];
        if (client->isClosed()) continue;
        // Full: the other clients' data waits in their sockets for a later pass.
        if (send_ring.isFull()) {
            st.reading_resumed_ms = now_ms;
            return;
        }
        std::shared_ptr<QV::TransferBuffer> buffer;
        const int r = readClientMessage(client, &buffer);
        if (r < 0) {
            endClient(client);
            continue;
        }
        if (r > 0) continue;
        if (!send_ring.push(Item{client->id(), buffer})) {
            TLOGE("Send queue push failed!");
            continue;
        }
        send_pushed_.fetch_add(1, std::memory_order_acq_rel);
        send_ready_.notify();
    }
}

void TransferClientProxy::endStalledClients(ListenerState& st, int64_t now_ms) {
    for (const auto& client : st.clients) {
        if (client->isClosed() || !client->reader.inMessage()) continue;
        const int64_t since = std::max(client->reader.lastProgressMs(), st.reading_resumed_ms);
        if (now_ms - since < limits_.stall_ms) continue;
        TLOGE("Client stopped sending, closing it, id = %d, fd = %d", client->id(), client->fd());
        endClient(client);
    }
}

// ---- stand-alone mode (a proxy started without an attached transport) -----------------

int TransferClientProxy::openTransport(int type, const char* client_spec) {
    if (!proxy_supported()) return -1;
    if (main_proxy) waitNpuWakeup();
    std::string spec = client_spec ? client_spec : "";
    if (type == PCIE) spec = kDefaultDeviceSpec;
    if (main_proxy && starts_with(spec, "devid:") && spec_after_prefix(spec) != serial) {
        int result = 0;
        if (reexecForSerial(spec_after_prefix(spec), &result)) return result;
    }
    auto ctx = create_transfer_context(type);
    if (!ctx) return -1;
    auto devices = ctx->findDevices();
    if (devices.empty()) {
        TLOGE("Transfer interface not found!, %s:%d", ctx->typeName(), ctx->type());
        return -1;
    }
    if (attached.load(std::memory_order_acquire)) return 0;  // shared with earlier clients
    if (!starts_with(spec, "tcp:") && !starts_with(spec, "devid:")) spec = default_spec;

    std::shared_ptr<TransferInterface> opened;
    int r = -1;
    bool any_device = starts_with(spec, "tcp:");
    for (const auto& dev : devices) {
        if (!any_device && spec_after_prefix(spec) != dev->id()) continue;
        r = dev->open(spec.c_str());
        if (r >= 0) {
            opened = dev;
            break;
        }
    }
    if (!opened) {
        TLOGD("Failed to find device %s, try to find other devices",
              spec_after_prefix(spec).c_str());
        for (const auto& dev : devices) {
            r = dev->open((std::string("devid:") + dev->id()).c_str());
            if (r >= 0) {
                opened = dev;
                TLOGD("Find device id = %s, name = %s", dev->id(), dev->name());
                break;
            }
        }
    }
    if (!opened) {
        const auto& last = devices.back();
        TLOGE("Transfer interface open failed!, %s: %s, name = %s", last->title(), last->id(),
              last->name());
        return -1;
    }
    TLOGD("Transfer interface successfully opened, fd = %d, id = %s, title = %s, name = %s", r,
          opened->id(), opened->title(), opened->name());
    waitTransportThreadsGone();
    fd.store(r);
    std::atomic_store(&context, ctx);
    std::atomic_store(&device, opened);
    restart_listener.store(true, std::memory_order_release);
    attached.store(true, std::memory_order_release);
    return startTransportThreads();
}

void TransferClientProxy::waitNpuWakeup() {
    TLOGD("NPU sleep time: %ld secs", static_cast<long>(idle_ms / 1000));
    TLOGD("Wakeup NPU...");
    for (int pass = 0; pass < kWakeWaitPasses; ++pass) {
        DIR* proc = opendir("/proc");
        if (!proc) {
            TLOGE("Could not open /proc");
            pause_ms(1000);
            continue;
        }
        int count = 0;
        while (dirent* entry = readdir(proc)) {
            const char* name = entry->d_name;
            if (!*name || strspn(name, "0123456789") != strlen(name)) continue;
            FILE* file = fopen(string_printf("/proc/%ld/cmdline", atol(name)).c_str(), "r");
            if (!file) continue;
            char line[512] = {};
            bool got = fgets(line, sizeof(line), file) != nullptr;
            fclose(file);
            if (!got) continue;
            // The first argument ends at its NUL; its first word at a space or newline.
            char* word = strtok(line, " \n");
            if (word && strstr(word, kWakeGateName)) ++count;
        }
        closedir(proc);
        if (count == 0) break;
        pause_ms(1000);
    }
    npu_sleeping = false;
    idle_ms = 0;
}

bool TransferClientProxy::reexecForSerial(const std::string& device_serial, int* result) {
    uint32_t h =
        proxy_name_hash(0, device_serial.data(), static_cast<uint32_t>(device_serial.size()));
    std::string process_name = string_printf("npu_hopwire_%x", h);
    std::string path = executable_path();
    TLOGD("Executable path = %s", path.c_str());
    pid_t pid = fork();
    if (pid < 0) {
        *result = -1;
        return true;
    }
    if (pid > 0) {
        *result = static_cast<int>(h);
        return true;
    }
    // The serial goes to our own program as one argument; no shell is involved.
    int r = execl(path.c_str(), process_name.c_str(), "-s", device_serial.c_str(),
                  static_cast<char*>(nullptr));
    TLOGE("npu_hopwire execl returned %d: %s", r, strerror(errno));
    return false;
}
