// The send lock: mutual exclusion under contention, and where its holder stands; the
// transfer server marks each frame, raises a signal kept back inside it once the send is
// over, and a send for a thread stopped inside a frame writes nothing.
#include "send_lock.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "one_device_link.h"
#include "transfer_server.h"

namespace {

TEST(SendLock, OneHolderAtATimeAndEveryWaiterGetsIt) {
    SendLock lock;
    long counter = 0;  // guarded by the lock alone; TSan checks that it is
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<SendLock> held(lock);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(SendLock, ThePointIsTheHoldersOwn) {
    SendLock lock;
    EXPECT_EQ(lock.pointOfCaller(), SendPoint::kOutside);
    lock.lock();
    EXPECT_EQ(lock.pointOfCaller(), SendPoint::kBetweenFrames);
    lock.mark(SendPoint::kInFrame);
    EXPECT_EQ(lock.pointOfCaller(), SendPoint::kInFrame);
    SendPoint elsewhere = SendPoint::kInFrame;
    std::thread([&] { elsewhere = lock.pointOfCaller(); }).join();
    EXPECT_EQ(elsewhere, SendPoint::kOutside);
    lock.unlock();
    EXPECT_EQ(lock.pointOfCaller(), SendPoint::kOutside);
    // The next holder starts between frames, whatever the last one marked.
    lock.lock();
    EXPECT_EQ(lock.pointOfCaller(), SendPoint::kBetweenFrames);
    lock.unlock();
}

constexpr int kLinkType = CASCADE_DEVICE;  // replaced by the test seam

// Runs g_on_write inside each write, then takes the write whole.
std::function<void()> g_on_write;
std::atomic<int> g_writes{0};

class HookedDevice : public qvtest::SinkDevice<kLinkType> {
  public:
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override {
        ++g_writes;
        if (g_on_write) g_on_write();
        return qvtest::SinkDevice<kLinkType>::write(buffer);
    }
};

class LinkSendPoint : public ::testing::Test {
  protected:
    void SetUp() override {
        qvtest::useOneDeviceLink<kLinkType, HookedDevice>();
        ASSERT_EQ(link->open(kLinkType, nullptr), 0);
        g_writes = 0;
    }
    void TearDown() override { g_on_write = nullptr; }

    QV::TransferMessage message() {
        auto buffer = QV::TransferBuffer::create(255, 64);
        return QV::TransferMessage(2, buffer);
    }

    std::shared_ptr<QV::TransferServer> link = QV::TransferServer::create();
};

// What a SIGUSR1 handler saw of the link, and how often it ran.
QV::TransferServer* g_seen_link = nullptr;
volatile sig_atomic_t g_handled = 0;
volatile sig_atomic_t g_point_in_handler = -1;

void on_usr1(int) {
    g_point_in_handler = static_cast<int>(g_seen_link->sendPointOfCaller());
    g_handled = g_handled + 1;
}

TEST_F(LinkSendPoint, ASignalKeptBackInAFrameComesOnceTheSendIsOver) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = on_usr1;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
    g_seen_link = link.get();
    g_handled = 0;

    SendPoint inside = SendPoint::kOutside;
    bool kept = false;
    int handled_inside = -1;
    g_on_write = [&] {
        inside = link->sendPointOfCaller();
        kept = hold_back_until_frame_end(SIGUSR1);
        handled_inside = g_handled;
    };
    QV::TransferMessage m = message();
    EXPECT_EQ(link->send(&m), 64);
    EXPECT_EQ(inside, SendPoint::kInFrame);
    EXPECT_TRUE(kept);
    EXPECT_EQ(handled_inside, 0);
    EXPECT_EQ(g_handled, 1);
    EXPECT_EQ(g_point_in_handler, static_cast<int>(SendPoint::kOutside));

    // Outside a frame nothing is kept, and the next send raises nothing.
    EXPECT_EQ(link->sendPointOfCaller(), SendPoint::kOutside);
    EXPECT_FALSE(hold_back_until_frame_end(SIGUSR1));
    g_on_write = nullptr;
    EXPECT_EQ(link->send(&m), 64);
    EXPECT_EQ(g_handled, 1);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(LinkSendPoint, InPlaceOfAThreadInsideAFrameNothingIsWritten) {
    QV::TransferMessage m = message();
    EXPECT_EQ(link->sendInPlaceOf(SendPoint::kInFrame, &m), TRANSFER_FAILED);
    EXPECT_EQ(g_writes.load(), 0);
    // A thread that holds nothing sends as any other.
    EXPECT_EQ(link->sendInPlaceOf(SendPoint::kOutside, &m), 64);
    EXPECT_EQ(g_writes.load(), 1);
}

// While a holder keeps the lock between frames, a send in its place goes out without
// waiting for it; here the holder is the calling thread itself, inside its own write.
TEST_F(LinkSendPoint, InPlaceOfAHolderBetweenFramesUsesItsLock) {
    for (SendPoint point : {SendPoint::kBetweenFrames, SendPoint::kInHandleMap}) {
        SCOPED_TRACE(static_cast<int>(point));
        g_writes = 0;
        QV::TransferMessage last = message();
        int in_place = 0;
        g_on_write = [&] {
            if (g_writes.load() == 1) in_place = link->sendInPlaceOf(point, &last);
        };
        QV::TransferMessage m = message();
        EXPECT_EQ(link->send(&m), 64);
        EXPECT_EQ(in_place, 64);
        EXPECT_EQ(g_writes.load(), 2);
    }
}

}  // namespace
