// A TransferClientProxy attached to end 0 of a real socket pair, with the test acting as
// the peer on end 1 and as any number of local clients (qvclient) on a unique abstract
// socket name. Every wait is bounded, so a broken proxy fails a test instead of hanging it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/transfer_client_proxy.h"
#include "qvclient.h"
#include "socket/socket_pair.h"
#include "socket_spec.h"
#include "transfer_header.h"

namespace qvtest {

constexpr int kWaitMs = 20000;

inline std::string unique_abstract_spec(const char* what) {
    static std::atomic<int> counter{0};
    return "localabstract:qv-" + std::string(what) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

// True when `fd` becomes readable within `ms`.
inline bool wait_readable(int fd, int ms = kWaitMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Polls `done` every millisecond until it holds or `ms` passed.
template <class Pred>
bool wait_until(Pred done, int ms = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Names of this process's threads.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

inline const TransferHeader& header_of(const std::shared_ptr<QV::TransferBuffer>& buffer) {
    return *static_cast<const TransferHeader*>(buffer->header());
}

struct PeerMessage {
    int result = -100;  // the read's result; -100 when nothing came in time
    std::shared_ptr<QV::TransferBuffer> buffer;

    int handle() const { return header_of(buffer).handle_id; }
    std::vector<uint8_t> bytes() const {
        const auto* p = static_cast<const uint8_t*>(buffer->data());
        return std::vector<uint8_t>(p, p + buffer->size());
    }
};

// Connects `client` to the proxy at `spec` once its listener is up; the proxy's reply, or
// -1 with *error set.
inline int connect_when_up(const std::string& spec, qvclient::ProxyConnection* client, int type,
                           const std::string& text, std::string* error) {
    int reply = -1;
    bool up = wait_until([&] {
        reply = client->connect(spec, error, type, text);
        // Only a listener that is not up yet is waited for.
        return client->isOpen() || error->rfind("cannot connect", 0) != 0;
    });
    if (!up) ADD_FAILURE() << "listener never came up: " << *error;
    if (client->isOpen()) client->setReceiveTimeout(kWaitMs);
    return reply;
}

class ProxyHarness {
  public:
    explicit ProxyHarness(const ClientLimits& limits = client_limits()) {
        signal(SIGPIPE, SIG_IGN);
        spec = unique_abstract_spec("proxy");
        int pair[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        auto end0 = std::make_shared<SocketPairDevice>();
        peer = std::make_shared<SocketPairDevice>();
        EXPECT_EQ(pair[0], end0->open(("fd:" + std::to_string(pair[0])).c_str()));
        EXPECT_EQ(pair[1], peer->open(("fd:" + std::to_string(pair[1])).c_str()));
        proxy = std::make_unique<TransferClientProxy>();
        proxy->setLimits(limits);
        EXPECT_EQ(0, proxy->attach(end0));
        EXPECT_EQ(0, proxy->start(spec.c_str()));
    }

    // Connects a client once the listener is up. The reply, or -1.
    int connect(qvclient::ProxyConnection* client, const std::string& text = "") {
        std::string error;
        return connect_when_up(spec, client, 0, text, &error);
    }

    // A raw connection to the listener, nothing sent.
    int connectRaw() {
        int fd = -1;
        std::string error;
        wait_until([&] {
            fd = connect_socket_spec(spec, &error);
            return fd >= 0;
        });
        return fd;
    }

    // One message from the proxy, read as the transfer server would.
    PeerMessage readPeer(int ms = kWaitMs) {
        PeerMessage m;
        if (!wait_readable(peer->fd.load(), ms)) return m;
        m.result = peer->read(&m.buffer);
        return m;
    }

    // True when nothing arrives from the proxy within `ms`.
    bool peerQuiet(int ms) { return !wait_readable(peer->fd.load(), ms); }

    int writePeer(int handle, const std::vector<uint8_t>& payload, uint64_t seqnum = 0) {
        auto buffer = QV::TransferBuffer::create(SOCKET_PAIR, payload.size());
        if (!payload.empty()) memcpy(buffer->data(), payload.data(), payload.size());
        auto* h = static_cast<TransferHeader*>(buffer->header());
        h->command = TRANSFER_CMD_SEND;
        h->handle_id = handle;
        h->peer_status = PEER_STATUS_READY;
        h->data_length = static_cast<uint32_t>(payload.size());
        h->magic = ~h->command;
        h->seqnum = seqnum;
        return peer->write(&buffer);
    }

    std::string spec;
    std::shared_ptr<SocketPairDevice> peer;
    std::unique_ptr<TransferClientProxy> proxy;
};

}  // namespace qvtest
