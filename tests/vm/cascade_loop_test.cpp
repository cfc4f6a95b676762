// The cascade with both of its sides on the one dummy controller: its USB device side is
// this process's gadget function and its USB host side finds that same gadget on the bus
// (its serial is the host transport's default), so whatever the cascade writes comes back
// to its own read. Its reconnect threads must bring both sides back after an unbind.
// This process holds the gadget's ep0 until it ends, as any user of the USB device
// transport does.
#include <cstring>
#include <thread>

#include "proxy_harness.h"
#include "transfer_context.h"
#include "transfer_server.h"
#include "vm_rig.h"

namespace vm {
namespace {

using qvtest::pattern;

constexpr size_t kMiB = 1024 * 1024;
constexpr int kHandle = 5;

class Cascade : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string amiss = waitGadgetReleased();
        ASSERT_TRUE(amiss.empty()) << amiss;
        link = QV::TransferServer::create();
        // Returns after its fixed wait, whether or not the sides have connected.
        ASSERT_EQ(link->open(CASCADE_DEVICE, nullptr), 0);
    }

    // Sends `bytes` as soon as the host side takes it (it is -1 while that side is away
    // and drops the side when a write fails); the last result.
    int sendWhenConnected(const std::vector<uint8_t>& bytes) {
        auto buffer = QV::TransferBuffer::create(255, bytes.size());
        std::memcpy(buffer->data(), bytes.data(), bytes.size());
        const QV::TransferMessage message(kHandle, buffer);
        int result = -1;
        waitUntil([&] { return (result = link->send(&message)) >= 0; });
        return result;
    }

    // The next message, waiting while the device side is away (-1 at once then); the
    // receive's last result.
    int recvWhenConnected(QV::TransferMessage* message) {
        int result = -1;
        waitUntil([&] { return (result = link->recv(message)) >= 0; });
        return result;
    }

    // One message through the host side, the bus, and the device side back to us.
    void loop(size_t size, uint32_t seed) {
        const std::vector<uint8_t> bytes = pattern(size, seed);
        QV::TransferMessage received;
        int got = -100;
        std::thread reader([&] { got = recvWhenConnected(&received); });
        EXPECT_EQ(sendWhenConnected(bytes), static_cast<int>(size)) << size << " bytes";
        reader.join();
        ASSERT_EQ(got, static_cast<int>(size));
        EXPECT_EQ(received.first, kHandle);
        const auto* data = static_cast<const uint8_t*>(received.second->data());
        EXPECT_TRUE(std::vector<uint8_t>(data, data + received.second->size()) == bytes)
            << "the " << size << " bytes came back changed";
    }

    std::shared_ptr<QV::TransferServer> link;
};

TEST_F(Cascade, LoopsBackThroughTheDummyControllerAndReconnectsAfterAnUnbind) {
    // The device side set the function up and bound the gadget; the host side finds it.
    ASSERT_TRUE(waitHostDevice(true));
    const std::vector<size_t> sizes = {1, 1024, 1025, kMiB + 1, 16 * kMiB};
    for (size_t i = 0; i < sizes.size(); ++i) loop(sizes[i], static_cast<uint32_t>(i));

    // The device side's read is in progress when the gadget is unbound, so it fails and
    // that side is dropped; the host side's next write fails and drops it too.
    QV::TransferMessage lost;
    int failed = 0;
    std::thread reader([&] { failed = link->recv(&lost); });
    std::string error;
    ASSERT_TRUE(unbindUdc(&error)) << error;
    reader.join();
    EXPECT_LT(failed, 0);
    ASSERT_TRUE(waitHostDevice(false));

    // Plugged in again: the descriptors are still in ep0, so the controller takes the
    // gadget back at once, and both reconnect threads find their sides again.
    ASSERT_TRUE(bindUdc("dummy_udc.0", &error)) << error;
    ASSERT_TRUE(waitHostDevice(true));
    for (size_t i = 0; i < sizes.size(); ++i) loop(sizes[i], static_cast<uint32_t>(i + 10));
    link->close();
}

}  // namespace
}  // namespace vm
