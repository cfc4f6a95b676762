/*
 * Joins local clients to this device through a socket pair: what is written to end 1 comes out at
 * end 0 inside the proxy, and the proxy's messages come back the same way. Reads and writes are
 * passed straight to end 1, so they fail before open has published it and after close has dropped
 * it.
 */
#include "socket/socket_server.h"

#include <string>

#include "log.h"
#include "socket/socket_pair.h"
#include "socket_utils.h"

SocketServerContext::SocketServerContext() : QV::TransferContext(SOCKET_SERVER) {}

SocketServerContext::~SocketServerContext() = default;

std::vector<std::shared_ptr<TransferInterface>> SocketServerContext::findDevices() {
    return {std::make_shared<SocketServerDevice>()};
}

SocketServerDevice::SocketServerDevice() : TransferInterface(SOCKET_SERVER) {
    setId("0");
    setName("local:hopwire");
}

SocketServerDevice::~SocketServerDevice() {
    close();
}

int SocketServerDevice::open(const char* spec) {
    if (opened_) {
        TLOGW("SocketServer has been opened!");
        return 0;
    }
    if (spec && *spec) setName(spec);
    const std::string listen_spec = name_;
    int pair[2];
    if (fd_socketpair(pair) < 0) {
        TLOGE("failed to create socketpair");
        return -1;
    }
    std::shared_ptr<SocketPairDevice> ends[2];
    bool adopted = true;
    for (int i = 0; i < 2; ++i) {
        ends[i] = std::make_shared<SocketPairDevice>();
        ends[i]->setId(std::to_string(i).c_str());
        ends[i]->setName("SocketPair");
        // The open call stands left of the &&, so end 1 is tried even when end 0 failed; the
        // cleanup below can then tell from each end's fd who owns the descriptor.
        adopted = ends[i]->open(("fd:" + std::to_string(pair[i])).c_str()) >= 0 && adopted;
    }
    // Descriptors of a fresh pair always pass the "fd:" rule; should one not, neither end
    // is used and an end that did not adopt its descriptor closes it here.
    if (!adopted) {
        for (int i = 0; i < 2; ++i) {
            if (ends[i]->fd.load() < 0) fd_close(pair[i]);
        }
        return -1;
    }
    if (client_proxy.attach(ends[0]) < 0) return -1;
    client_proxy.start(listen_spec.c_str());
    // Published last, so a read or write from another thread fails until the proxy has its end and
    // has been started.
    std::atomic_store(&pair_end, std::shared_ptr<TransferInterface>(ends[1]));
    opened_ = true;
    return 0;
}

int SocketServerDevice::close() {
    if (!opened_) return 0;
    client_proxy.close();
    std::atomic_store(&pair_end, std::shared_ptr<TransferInterface>());
    opened_ = false;
    return 0;
}

int SocketServerDevice::write(std::shared_ptr<QV::TransferBuffer>* buffer) {
    auto end = currentEnd();
    return end ? end->write(buffer) : TRANSFER_FAILED;
}

int SocketServerDevice::waitDelivered(int handle, uint64_t seqnum, int wait_ms) {
    return client_proxy.waitDelivered(handle, seqnum, wait_ms) ? 1 : 0;
}

int SocketServerDevice::read(std::shared_ptr<QV::TransferBuffer>* out) {
    // The local copy keeps end 1 alive through a blocking read, even if close drops the member
    // meanwhile.
    auto end = currentEnd();
    return end ? end->read(out) : TRANSFER_FAILED;
}
