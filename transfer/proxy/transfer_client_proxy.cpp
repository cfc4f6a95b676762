#include "proxy/transfer_client_proxy.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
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

void set_receive_timeout(int fd, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

std::string spec_after_prefix(const std::string& spec) {
    return spec.size() > kSpecPrefixLength ? spec.substr(kSpecPrefixLength) : std::string();
}

}  // namespace

TransferClientProxy::TransferClientProxy() {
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
    send_ring.drain();
    send_room_.notify();
    std::atomic_store(&context, std::shared_ptr<QV::TransferContext>());
    fd.store(-1);
    return 0;
}

int TransferClientProxy::closeAllClients() {
    std::vector<std::shared_ptr<ProxyClient>> copy;
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        copy.swap(clients);
        closed_clients.clear();
    }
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
    return 0;
}

std::vector<std::shared_ptr<ProxyClient>> TransferClientProxy::takeClosedClients() {
    std::vector<std::shared_ptr<ProxyClient>> copy;
    std::lock_guard<std::mutex> lock(clients_mutex);
    copy.swap(closed_clients);
    return copy;
}

void TransferClientProxy::endClient(const std::shared_ptr<ProxyClient>& client) {
    removeClient(client);
    if (!client->close()) return;
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        closed_clients.push_back(client);
    }
    send_ready_.notify();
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

void TransferClientProxy::runSendProcess() {
    name_this_thread("send process");
    while (attached.load(std::memory_order_acquire)) {
        // Taken before looking, so that a message or closing that comes after the look
        // ends the pause at once.
        uint64_t ticket = send_ready_.ticket();
        for (const auto& client : takeClosedClients()) {
            Item notice{client->id(), QV::TransferBuffer::create(0, 0)};
            if (send(&notice) < 0) break;
        }
        Item item{0, nullptr};
        if (send_ring.pop(&item)) {
            send_room_.notify();
            if (send(&item) < 0) break;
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
        if (recv(&item) < 0) break;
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
    // Messages are routed one at a time, so a client that stopped reading would hold back
    // every other client: after a bounded wait it is ended and the peer is told.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.route_wait_ms);
    for (;;) {
        uint64_t ticket = client->wake.ticket();
        if (client->ring.push(item)) {
            client->wake.notify();
            return;
        }
        if (client->isClosed()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            TLOGE("Client stopped reading, closing it, id = %d, fd = %d", client->id(),
                  client->fd());
            endClient(client);
            return;
        }
        client->wake.wait(ticket, kProxyPollPauseMs);
    }
}

// ---- the client side -----------------------------------------------------------------

void TransferClientProxy::runDispatcher(std::shared_ptr<ProxyClient> client) {
    name_this_thread("dispatcher:" + std::to_string(client->fd()));
    while (!client->isClosed()) {
        Item item{0, nullptr};
        uint64_t ticket = client->wake.ticket();
        if (!client->ring.pop(&item)) {
            client->wake.wait(ticket, kProxyPollPauseMs);
            continue;
        }
        client->wake.notify();  // room for the receive thread
        // The client protocol's length is signed 32-bit; a larger message cannot be framed.
        size_t size = item.second ? item.second->size() : 0;
        int32_t length = size <= INT32_MAX ? static_cast<int32_t>(size) : -1;
        void* data = item.second ? item.second->data() : nullptr;
        // An empty message goes out as the length 0; the payload write then moves nothing
        // and ends the client, as the peer asked.
        if (length < 0 || send_all(client->fd(), &length, sizeof(length)) <= 0 ||
            send_all(client->fd(), data, length) <= 0) {
            TLOGE("Dispatcher send client failed!");
            break;
        }
    }
    TLOGD("Client dispatcher exit, id = %d, fd = %d", client->id(), client->fd());
    removeClient(client);
    threads_.pause(kProxyDispatcherLingerMs);
    if (client->close()) {
        {
            std::lock_guard<std::mutex> lock(clients_mutex);
            closed_clients.push_back(client);
        }
        send_ready_.notify();
    }
}

int TransferClientProxy::readClientMessage(const std::shared_ptr<ProxyClient>& client,
                                           std::shared_ptr<QV::TransferBuffer>* out) {
    int32_t length = 0;
    if (recv_all(client->fd(), &length, sizeof(length)) <= 0) return -1;
    // A length of 0 or less ends the client; it never reaches the allocator.
    if (length <= 0) return -1;
    *out = QV::TransferBuffer::create(0, static_cast<size_t>(length));
    if (!*out) return TRANSFER_NO_MEMORY;
    if ((*out)->size() == 0) return -1;  // no payload storage
    if (recv_all(client->fd(), (*out)->data(), static_cast<int>((*out)->size())) <= 0) return -1;
    return 0;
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
    if (send_all(client_fd, &count, sizeof(count)) <= 0 ||
        (count > 0 && send_all(client_fd, records.data(),
                               static_cast<int>(records.size() * sizeof(DeviceRecord))) <= 0)) {
        fd_close(client_fd);
        return -1;
    }
    pause_ms(kProxyPollPauseMs);
    fd_close(client_fd);
    return 0;
}

int TransferClientProxy::acceptClient(int client_fd) {
    set_receive_timeout(client_fd, limits_.client_read_timeout_ms);
    ClientRequest request{};
    if (recv_all(client_fd, &request, sizeof(request)) <= 0) {
        fd_close(client_fd);
        return -1;
    }
    if (memcmp(request.spec, PROXY_CMD_FINDDEVS, strlen(PROXY_CMD_FINDDEVS)) == 0) {
        return sendDeviceList(client_fd);
    }
    // The peer need not terminate the text; never read past the 32 bytes.
    std::string spec(request.spec, strnlen(request.spec, sizeof(request.spec)));
    int32_t result =
        embedded.load(std::memory_order_acquire) ? 0 : openTransport(request.type, spec.c_str());
    if (result == -1) {
        send_all(client_fd, &result, sizeof(result));
        fd_close(client_fd);
        return -1;
    }

    request.id = next_client_id++;
    request.fd = client_fd;
    auto client = std::make_shared<ProxyClient>(request);  // owns client_fd from here on
    // The dispatcher starts before the reply goes out, so that a client whose thread
    // cannot be created is refused with -1 instead of ending the process. It only writes
    // what the peer sends to this id, and the peer cannot know the id before the client
    // is listed below.
    try {
        threads_.startDetached([this, client] { runDispatcher(client); });
    } catch (const std::system_error&) {
        int32_t refused = -1;
        send_all(client_fd, &refused, sizeof(refused));
        return -1;
    }
    if (send_all(client_fd, &result, sizeof(result)) <= 0) {
        client->close();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        clients.push_back(client);
    }
    TLOGD("Success create client fd = %d", client_fd);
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

void TransferClientProxy::listenCycle(int listen_fd) {
    listening.store(true, std::memory_order_release);
    std::vector<pollfd> fds;
    std::vector<short> ready;
    while (listening.load(std::memory_order_acquire) && !threads_.stopped()) {
        std::vector<std::shared_ptr<ProxyClient>> copy;
        {
            std::lock_guard<std::mutex> lock(clients_mutex);
            copy = clients;
        }
        // poll rather than select: descriptors of 1024 and above are watched like any other.
        fds.assign(1, pollfd{listen_fd, POLLIN, 0});
        for (const auto& client : copy) fds.push_back(pollfd{client->fd(), POLLIN, 0});
        if (listener_wake_.ok()) fds.push_back(pollfd{listener_wake_.get(), POLLIN, 0});
        int r = poll(fds.data(), fds.size(), kProxySelectTimeoutMs);
        if (!listening.load(std::memory_order_acquire)) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            TLOGE("Listener error %d: %s, survived client size = %zu", r, strerror(errno),
                  copy.size());
            break;
        }
        if (r == 0) {
            if (copy.empty()) idle_ms += kProxyIdleStepMs;
            continue;
        }
        if (fds[0].revents != 0) {
            int client_fd = fd_accept_cloexec(listen_fd, nullptr, nullptr);
            if (client_fd < 0) {
                TLOGE("Cannot accept client fd = %d", client_fd);
                listening.store(false, std::memory_order_release);
                break;
            }
            int ret = acceptClient(client_fd);
            if (ret < 0) TLOGE("Create client failed!, ret = %d", ret);
            continue;
        }
        ready.clear();
        for (size_t i = 1; i <= copy.size(); ++i) ready.push_back(fds[i].revents);
        readReadyClients(copy, ready);
    }
}

void TransferClientProxy::readReadyClients(const std::vector<std::shared_ptr<ProxyClient>>& copy,
                                           const std::vector<short>& ready) {
    for (size_t i = 0; i < copy.size(); ++i) {
        // Full: the other clients' data waits in their sockets for a later pass.
        uint64_t ticket = send_room_.ticket();
        if (send_ring.isFull()) {
            send_room_.wait(ticket, kProxyPollPauseMs);
            return;
        }
        if (ready[i] == 0) continue;
        const auto& client = copy[i];
        std::shared_ptr<QV::TransferBuffer> buffer;
        if (readClientMessage(client, &buffer) != 0) {
            endClient(client);
            continue;
        }
        if (!send_ring.push(Item{client->id(), buffer})) {
            TLOGE("Send queue push failed!");
            continue;
        }
        send_ready_.notify();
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
