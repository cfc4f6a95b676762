// The cascade transport with two scripted sides, registered for USB_HOST and USB_DEVICE
// through the factory's test seam: sides that come, fail and come again, a write or read
// while a side is away, close and open in quick succession, and destruction while the
// reconnect threads pause.
#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "cascade/cascade.h"
#include "log_capture.h"
#include "proxy_harness.h"
#include "test_transport.h"
#include "transfer_context.h"

namespace qvtest {
namespace {

// Pauses that tests never wait out: a close must cut them short.
constexpr int kForeverMs = 3600 * 1000;

// Short pauses, so that sides come quickly.
constexpr CascadeTiming kQuick{10, 0};

// Threads of this process that carry `name`.
int threads_named(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    closedir(tasks);
    return count;
}

bool reconnect_threads_are(int each) {
    return threads_named("cascade host") == each && threads_named("cascade device") == each;
}

std::shared_ptr<QV::TransferBuffer> message(uint8_t byte, size_t size = 16) {
    auto buffer = QV::TransferBuffer::create(255, size);
    memset(buffer->data(), byte, size);
    *static_cast<TransferHeader*>(buffer->header()) = make_header(5, static_cast<uint32_t>(size));
    return buffer;
}

class Cascade : public ::testing::Test {
  protected:
    std::shared_ptr<CascadeDevice> makeCascade(const CascadeTiming& timing = kQuick) {
        auto context = create_transfer_context(CASCADE_DEVICE);
        EXPECT_NE(context, nullptr);
        if (!context) return nullptr;
        auto devices = context->findDevices();
        EXPECT_EQ(devices.size(), 1u);
        auto cascade = std::dynamic_pointer_cast<CascadeDevice>(devices.at(0));
        if (cascade) cascade->setTiming(timing);
        return cascade;
    }

    // True once a write goes through the host side.
    static bool writes(CascadeDevice& cascade, uint8_t byte) {
        return wait_until([&] {
            auto buffer = message(byte);
            return cascade.write(&buffer) >= 0;
        });
    }

    // An open cascade whose threads pause until a close ends their pause.
    std::shared_ptr<CascadeDevice> openPausing() {
        auto cascade = makeCascade(CascadeTiming{kForeverMs, 0});
        if (!cascade) return nullptr;
        EXPECT_EQ(cascade->open(nullptr), 0);
        EXPECT_TRUE(wait_until([] { return reconnect_threads_are(1); }));
        return cascade;
    }

    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return reconnect_threads_are(0); }));
    }

    LogCapture log;
    TestTransport host{USB_HOST};
    TestTransport gadget{USB_DEVICE};
};

TEST_F(Cascade, IsOneDeviceNamedCascadeDevice) {
    auto cascade = makeCascade();
    ASSERT_NE(cascade, nullptr);
    EXPECT_STREQ(cascade->id(), "0");
    EXPECT_STREQ(cascade->name(), "cascade-device");
    EXPECT_EQ(cascade->type(), CASCADE_DEVICE);
    EXPECT_EQ(cascade->reserved(), 0);
    EXPECT_FALSE(cascade->isOpened());
    auto buffer = message(1);
    EXPECT_EQ(cascade->write(&buffer), -1);
    EXPECT_EQ(cascade->read(&buffer), -1);
}

// With the cascade's own pauses: open waits its 3 s whether or not a side comes.
TEST_F(Cascade, OpenWaitsAndSidesStayAwayWithoutCables) {
    auto cascade = makeCascade(CascadeTiming{});
    ASSERT_NE(cascade, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cascade->open(nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(cascade->isOpened());
    auto buffer = message(1);
    EXPECT_EQ(cascade->write(&buffer), -1);
    EXPECT_EQ(cascade->read(&buffer), -1);
    // Both threads look for their side, silently while no device is found.
    EXPECT_TRUE(wait_until([&] { return host.enumerations() >= 1 && gadget.enumerations() >= 1; }));
    EXPECT_TRUE(log.texts().empty());

    log.clear();
    EXPECT_EQ(cascade->open(nullptr), 0);
    EXPECT_TRUE(log.has("Cascade device has been opened!", ANDROID_LOG_WARN));
    EXPECT_TRUE(reconnect_threads_are(1));
    EXPECT_EQ(cascade->close(), 0);
    EXPECT_FALSE(cascade->isOpened());
}

TEST_F(Cascade, SidesComeAndCarryMessages) {
    auto down = host.addDevice("3486003256BAEEDC", "1.2");
    auto up = gadget.addDevice("0", "/dev/usb-ffs/ntb");
    up->queueFrame(make_header(3, 4), {9, 8, 7, 6});
    auto cascade = makeCascade();
    ASSERT_NE(cascade, nullptr);
    ASSERT_EQ(cascade->open(nullptr), 0);

    ASSERT_TRUE(writes(*cascade, 0x5a));
    ASSERT_EQ(down->written().size(), 1u);
    EXPECT_EQ(down->written()[0].payload, std::vector<uint8_t>(16, 0x5a));
    EXPECT_EQ(down->openSpecs(), std::vector<std::string>{"(null)"});

    std::shared_ptr<QV::TransferBuffer> in;
    ASSERT_TRUE(wait_until([&] { return cascade->read(&in) >= 0; }));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(static_cast<const TransferHeader*>(in->header())->handle_id, 3);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(in->data()),
                                   static_cast<uint8_t*>(in->data()) + in->size()),
              (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(up->openSpecs(), std::vector<std::string>{"(null)"});
    EXPECT_TRUE(log.has("Find device id = 3486003256BAEEDC, name = 1.2", ANDROID_LOG_DEBUG));
    EXPECT_EQ(cascade->close(), 0);
    auto buffer = message(1);
    EXPECT_EQ(cascade->write(&buffer), -1);
}

// A failed write goes to the caller and drops the side; the next write finds it away
// until the reconnect thread has opened a device again.
TEST_F(Cascade, AFailedWriteDropsTheHostSideUntilAnotherOpens) {
    auto broken = host.addDevice("3486003256BAEEDC", "1.1");
    auto spare = host.addDevice("3486003256BAEEDC", "1.2", -1);  // opens when let
    auto cascade = makeCascade();
    ASSERT_NE(cascade, nullptr);
    ASSERT_EQ(cascade->open(nullptr), 0);
    ASSERT_TRUE(writes(*cascade, 1));
    ASSERT_EQ(broken->written().size(), 1u);

    broken->setWriteResult(-7);
    broken->setOpenResult(-1);
    auto buffer = message(2);
    EXPECT_EQ(cascade->write(&buffer), -7);
    EXPECT_EQ(cascade->write(&buffer), -1) << "the side is away";
    spare->setOpenResult(0);
    ASSERT_TRUE(writes(*cascade, 3));
    EXPECT_EQ(spare->written().size(), 1u);
    EXPECT_EQ(broken->written().size(), 2u);
}

TEST_F(Cascade, AFailedReadDropsTheDeviceSideUntilItComesAgain) {
    auto up = gadget.addDevice("0", "/dev/usb-ffs/ntb");
    up->queueFrame(make_header(1, 1), {1});
    up->queueReadError(-5);
    auto cascade = makeCascade();
    ASSERT_NE(cascade, nullptr);
    ASSERT_EQ(cascade->open(nullptr), 0);
    std::shared_ptr<QV::TransferBuffer> in;
    ASSERT_TRUE(wait_until([&] { return cascade->read(&in) >= 0; }));
    up->setOpenResult(-1);  // the side stays away until let
    EXPECT_EQ(cascade->read(&in), -5);
    EXPECT_EQ(cascade->read(&in), -1) << "the side is away";
    up->queueFrame(make_header(2, 1), {2});
    up->setOpenResult(0);
    ASSERT_TRUE(wait_until([&] { return cascade->read(&in) >= 0; }));
    EXPECT_EQ(static_cast<const TransferHeader*>(in->header())->handle_id, 2);
}

TEST_F(Cascade, AWriteWhileTheHostSideIsAway) {
    gadget.addDevice("0", "/dev/usb-ffs/ntb");
    auto cascade = makeCascade();
    ASSERT_NE(cascade, nullptr);
    ASSERT_EQ(cascade->open(nullptr), 0);
    auto buffer = message(1);
    EXPECT_EQ(cascade->write(&buffer), -1);
    // The thread keeps looking, once per pause.
    EXPECT_TRUE(wait_until([&] { return host.enumerations() >= 3; }));
    EXPECT_EQ(cascade->write(&buffer), -1);
}

TEST_F(Cascade, DevicesThatDoNotOpenAreSaidEachTime) {
    host.addDevice("3486003256BAEEDC", "1.1", -1);
    host.addDevice("OTHER", "1.7", -1);
    auto cascade = makeCascade();
    ASSERT_NE(cascade, nullptr);
    ASSERT_EQ(cascade->open(nullptr), 0);
    EXPECT_TRUE(wait_until([&] {
        return log.has("Transfer interface open failed!, USB_DEVICE: OTHER, name = 1.7",
                       ANDROID_LOG_ERROR);
    }));
    auto buffer = message(1);
    EXPECT_EQ(cascade->write(&buffer), -1);
}

// A close ends the reconnect threads' pauses at once and waits for them, so an open right
// after starts exactly one new thread per side, and the sides start again from scratch.
TEST_F(Cascade, CloseThenOpenAtOnce) {
    auto down = host.addDevice("3486003256BAEEDC", "1.2");
    auto cascade = openPausing();
    ASSERT_NE(cascade, nullptr);
    ASSERT_EQ(cascade->close(), 0);
    ASSERT_EQ(cascade->open(nullptr), 0);
    ASSERT_TRUE(wait_until([] { return reconnect_threads_are(1); }));
    EXPECT_EQ(cascade->close(), 0);
    EXPECT_EQ(down->opens(), 0) << "no thread ever ended its pause";

    // With short pauses the host side comes again after every open.
    cascade->setTiming(kQuick);
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(cascade->open(nullptr), 0);
        ASSERT_TRUE(writes(*cascade, static_cast<uint8_t>(round)));
        EXPECT_EQ(down->opens(), round);
        ASSERT_EQ(cascade->close(), 0);
        auto buffer = message(9);
        EXPECT_EQ(cascade->write(&buffer), -1);
    }
}

TEST_F(Cascade, DestructionWhileTheThreadsPause) {
    auto down = host.addDevice("3486003256BAEEDC", "1.2");
    auto cascade = openPausing();
    ASSERT_NE(cascade, nullptr);
    cascade.reset();
    EXPECT_TRUE(wait_until([] { return reconnect_threads_are(0); }));
    EXPECT_EQ(down->opens(), 0);
}

TEST_F(Cascade, DestructionWithBothSidesConnected) {
    auto down = host.addDevice("3486003256BAEEDC", "1.2");
    auto up = gadget.addDevice("0", "/dev/usb-ffs/ntb");
    up->queueFrame(make_header(1, 1), {1});
    auto cascade = makeCascade();
    ASSERT_NE(cascade, nullptr);
    ASSERT_EQ(cascade->open(nullptr), 0);
    ASSERT_TRUE(writes(*cascade, 1));
    std::shared_ptr<QV::TransferBuffer> in;
    ASSERT_TRUE(wait_until([&] { return cascade->read(&in) >= 0; }));
    cascade.reset();
}

// Writes and reads on their own threads while the cascade is closed and opened under
// them: each sees a side or -1, never a side dropped under its call.
TEST_F(Cascade, CloseAndOpenUnderReadersAndWriters) {
    host.addDevice("3486003256BAEEDC", "1.2");
    auto up = gadget.addDevice("0", "/dev/usb-ffs/ntb");
    for (int i = 0; i < 2000; ++i) up->queueFrame(make_header(i, 1), {1});
    auto cascade = makeCascade(CascadeTiming{1, 0});
    ASSERT_NE(cascade, nullptr);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            auto buffer = message(1);
            cascade->write(&buffer);
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            std::shared_ptr<QV::TransferBuffer> in;
            cascade->read(&in);
        }
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(cascade->open(nullptr), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(cascade->close(), 0);
    }
    done.store(true);
    writer.join();
    reader.join();
}

}  // namespace
}  // namespace qvtest
