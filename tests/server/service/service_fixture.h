// In-process fixture for the service: a real NNService (registries, plug-in, reference
// runtime through QVNPU_RT_DIR, worker pool) whose link is the scripted test transport.
// Requests are handed to the dispatcher directly, as the main thread would; replies are
// what the transport recorded.
#pragma once

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "msg_header.h"
#include "nn_runtime.h"
#include "nn_service.h"
#include "plugin_manager.h"
#include "runtime_manager.h"
#include "test_models.h"
#include "test_transport.h"

namespace svctest {

constexpr const char* kServerTag = "QVNN SERVER";

class TestService : public NNService {
  public:
    using NNService::setUp;

    bool fail_alloc = false;
    std::shared_ptr<QV::TransferBuffer> allocReply(uint32_t length) override {
        if (fail_alloc) return QV::TransferBuffer::create(255, 0);
        return NNService::allocReply(length);
    }
    bool fail_outputs = false;
    std::unique_ptr<qvnn_output[]> allocOutputs(uint32_t n) override {
        if (fail_outputs) return nullptr;
        return NNService::allocOutputs(n);
    }
    // The service leaves registered contexts and plug-ins to the end of the process, as
    // the server does; a test process releases them so that leak checks stay meaningful.
    ~TestService() override {
        if (runtime_manager) {
            for (uint32_t id = 1; id < 4096; ++id) runtime_manager->removeRuntime(id);
        }
        if (plugin_manager) plugin_manager->clearPlugins();
    }
    RuntimeManager* registry() { return runtime_manager.get(); }
    PluginManager* plugins() { return plugin_manager.get(); }
};

// A request of `cmd` with every echoed field set to a recognisable value.
struct Request {
    std::vector<uint8_t> bytes;

    Request(uint32_t cmd, int64_t ctx_id, uint32_t param, size_t payload = 0)
        : bytes(MSG_HEADER_SIZE + payload, 0) {
        for (size_t i = 4; i < 8; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
        for (size_t i = 44; i < 108; ++i) bytes[i] = static_cast<uint8_t>(i);
        hdr()->magic = MSG_MAGIC;
        hdr()->ctx_id = ctx_id;
        hdr()->flags = 0;
        hdr()->msg_id = 0x1122334455667788ll;
        hdr()->nn_type = 0;
        hdr()->version = MSG_HEADER_VERSION;
        hdr()->cmd = cmd;
        hdr()->length = static_cast<uint32_t>(bytes.size());
        hdr()->param = param;
    }
    QV::MsgHeader* hdr() { return reinterpret_cast<QV::MsgHeader*>(bytes.data()); }
    uint8_t* payload() { return bytes.data() + MSG_HEADER_SIZE; }

    static Request init(const std::vector<uint8_t>& model, uint32_t flags = 0) {
        Request r(MSG_INIT, 0, static_cast<uint32_t>(model.size()), model.size());
        if (!model.empty()) std::memcpy(r.payload(), model.data(), model.size());
        r.hdr()->flags = flags;
        return r;
    }
};

struct Reply {
    std::vector<uint8_t> bytes;
    int handle = -1;

    const QV::MsgHeader* hdr() const {
        return reinterpret_cast<const QV::MsgHeader*>(bytes.data());
    }
    uint32_t status() const { return hdr()->param; }
    uint32_t u32(size_t off) const {
        return off + 4 <= bytes.size() ? QV::getU32(bytes.data() + off) : 0xDEADBEEFu;
    }
};

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QVNPU_RT_DIR", runtimeDir().c_str(), 1);
        link = transport.addDevice("0", "service-test");
        service.setUp(SOCKET_CLIENT, nullptr, /*start_thread=*/false);
    }

    // Hands one request from `client` to the dispatcher; returns the replies it caused.
    std::vector<Reply> dispatch(int client, const std::vector<uint8_t>& bytes) {
        auto buf = QV::TransferBuffer::create(10, bytes.size());
        if (!bytes.empty()) std::memcpy(buf->data(), bytes.data(), bytes.size());
        MsgItem item(client, buf);
        const size_t before = link->written().size();
        service.process_msg(&item);
        return since(before);
    }
    std::vector<Reply> dispatch(int client, Request& r) { return dispatch(client, r.bytes); }

    // The closing item of `client`.
    void close(int client) {
        MsgItem item(client, nullptr);
        service.process_msg(&item);
    }

    std::vector<Reply> since(size_t first) {
        std::vector<Reply> out;
        auto written = link->written();
        for (size_t i = first; i < written.size(); ++i) {
            out.push_back(Reply{written[i].payload, written[i].header.handle_id});
        }
        return out;
    }

    // MSG_INIT that must succeed; the new context id.
    int64_t initContext(int client, const std::vector<uint8_t>& model, uint32_t flags = 0) {
        Request r = Request::init(model, flags);
        auto replies = dispatch(client, r);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1) return -1;
        EXPECT_EQ(replies[0].status(), ACK_SUCCESS);
        return replies[0].hdr()->ctx_id;
    }

    bool logged(const std::string& text) const { return capture.has(text, -1, kServerTag); }

    qvtest::LogCapture capture;
    qvtest::TestTransport transport{SOCKET_CLIENT};
    std::shared_ptr<qvtest::TestLink> link;
    TestService service;
};

// Every echoed byte of the request header: 0-35 and 44-107.
inline void expectEcho(const Reply& reply, const Request& request) {
    ASSERT_GE(reply.bytes.size(), MSG_HEADER_SIZE);
    for (size_t i = 0; i < 108; ++i) {
        if (i >= 36 && i < 44) continue;
        if (i >= 8 && i < 16) continue;   // ctx_id: checked by the caller where it differs
        if (i >= 32 && i < 36) continue;  // version: MSG_INIT rewrites it after a mismatch
        ASSERT_EQ(reply.bytes[i], request.bytes[i]) << "header byte " << i;
    }
}

}  // namespace svctest
