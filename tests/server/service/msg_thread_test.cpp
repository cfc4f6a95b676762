// The receive thread against a scripted link: the magic and length checks, closing
// notices, waiting for room in the ring, messages the link could not allocate, a client's
// bound on queued bytes, and the stop after a failed receive.
#include <algorithm>
#include <chrono>
#include <thread>

#include "client_limits.h"

#include "service_fixture.h"

namespace svctest {
namespace {

std::vector<uint8_t> message(uint32_t cmd, int64_t msg_id) {
    Request r(cmd, 0, 0);
    r.hdr()->msg_id = msg_id;
    return r.bytes;
}

void queueMessage(qvtest::TestLink& link, int handle, const std::vector<uint8_t>& bytes) {
    link.queueFrame(qvtest::make_header(handle, static_cast<uint32_t>(bytes.size())), bytes);
}

// Waits until the receive thread has stopped; it clears running under the queue mutex
// and broadcasts when it ends.
void waitStopped(NNService& service) {
    MsgQueue* q = service.get_queue();
    pthread_mutex_lock(&q->queue_mutex);
    while (service.is_running()) pthread_cond_wait(&q->queue_cond, &q->queue_mutex);
    pthread_mutex_unlock(&q->queue_mutex);
}

// Polls `done` until it holds, at most a generous 20 s.
template <class Pred>
bool eventually(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Takes one item as the main thread does: its bytes go back to its client and a receive
// thread waiting for room is woken.
std::unique_ptr<MsgItem> take(MsgQueue* q) {
    MsgItem* item = nullptr;
    pthread_mutex_lock(&q->queue_mutex);
    const bool got = q->popLocked(item);
    pthread_mutex_unlock(&q->queue_mutex);
    pthread_cond_signal(&q->room_cond);
    return std::unique_ptr<MsgItem>(got ? item : nullptr);
}

int32_t ringSize(MsgQueue* q) {
    pthread_mutex_lock(&q->queue_mutex);
    const int32_t n = q->ring.size();
    pthread_mutex_unlock(&q->queue_mutex);
    return n;
}

size_t countText(const qvtest::LogCapture& capture, const std::string& text) {
    auto texts = capture.texts(kServerTag);
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// The ring holds 255 items; the receive thread then waits for room instead of dropping, so
// every request and every closing notice reaches the main thread, in order.
TEST(MsgThread, AFullRingIsWaitedOutAndNothingIsDropped) {
    qvtest::LogCapture capture;
    qvtest::TestTransport transport(CASCADE_DEVICE);
    auto link = transport.addDevice("0", "msg-thread-test");

    std::vector<uint8_t> bad = message(MSG_VER, -1);
    bad[0] ^= 0xFF;
    queueMessage(*link, 1, bad);
    std::vector<uint8_t> shorter = message(MSG_VER, -2);
    shorter.resize(MSG_HEADER_SIZE - 1);
    queueMessage(*link, 1, shorter);
    link->queueFrame(qvtest::make_header(9, 0));  // client 9 closed
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) queueMessage(*link, 2, message(MSG_DEINIT, i));
    link->queueFrame(qvtest::make_header(2, 0));  // then client 2 closed
    link->queueReadError(TRANSFER_PEER_CLOSED);

    TestService service;
    service.setUp(CASCADE_DEVICE, nullptr, /*start_thread=*/true);
    MsgQueue* q = service.get_queue();
    // Full: the 255th request has been received and waits for room.
    ASSERT_TRUE(eventually([&] {
        return ringSize(q) == 255 &&
               countText(capture, "Recv a msg, client id=2, type=0, cmd=2") == 255;
    }));
    EXPECT_TRUE(service.is_running());

    std::unique_ptr<MsgItem> item;
    ASSERT_TRUE(eventually([&] { return (item = take(q)) != nullptr; }));
    EXPECT_EQ(item->first, 9);
    EXPECT_EQ(item->second, nullptr);
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(eventually([&] { return (item = take(q)) != nullptr; })) << i;
        EXPECT_EQ(item->first, 2);
        ASSERT_NE(item->second, nullptr);
        EXPECT_EQ(+static_cast<QV::MsgHeader*>(item->second->data())->msg_id, i);
    }
    ASSERT_TRUE(eventually([&] { return (item = take(q)) != nullptr; }));
    EXPECT_EQ(item->first, 2);
    EXPECT_EQ(item->second, nullptr);

    waitStopped(service);
    EXPECT_EQ(take(q), nullptr);
    EXPECT_EQ(countText(capture, "Invalid msg!"), 2u);
    EXPECT_TRUE(capture.has("client may close! client id=9\n", ANDROID_LOG_INFO, kServerTag));
    EXPECT_EQ(service.run(), 0);  // running is clear: the loop ends at once
}

// A service whose receive thread reads what the test queued on a scripted link, up to a
// read error that stops it; the test then takes what was queued, in order.
class ScriptedReceive : public ::testing::Test {
  protected:
    // Starts the service and waits until its receive thread has stopped.
    void runUntilStopped() {
        service.setUp(CASCADE_DEVICE, nullptr, /*start_thread=*/true);
        waitStopped(service);
    }
    // (client id, carries a buffer) of every queued item, oldest first.
    std::vector<std::pair<int, bool>> queued() {
        std::vector<std::pair<int, bool>> got;
        while (std::unique_ptr<MsgItem> item = take(service.get_queue())) {
            got.emplace_back(item->first, item->second != nullptr);
        }
        return got;
    }

    qvtest::LogCapture capture;
    qvtest::TestTransport transport{CASCADE_DEVICE};
    std::shared_ptr<qvtest::TestLink> link = transport.addDevice("0", "msg-thread-test");
    TestService service;
};

// A message the link could not allocate costs only itself: the next ones come through.
TEST_F(ScriptedReceive, AMessageWithoutMemoryIsDroppedAndTheLinkGoesOn) {
    queueMessage(*link, 3, message(MSG_VER, 1));
    link->queueReadError(TRANSFER_NO_MEMORY);
    queueMessage(*link, 3, message(MSG_VER, 2));
    link->queueReadError(TRANSFER_PEER_CLOSED);
    runUntilStopped();
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{3, true}, {3, true}}), queued());
    EXPECT_TRUE(capture.has("Msg dropped, no memory: client id=0, size=0\n", ANDROID_LOG_ERROR,
                            kServerTag));
}

// The test binary bounds a client at 1 MiB (TRANSFER_CLIENT_MAX_BYTES). A client whose
// queued requests would pass it loses its connection: the peer gets the empty message
// that closes its handle, and a closing item follows what it had queued. Others go on.
TEST_F(ScriptedReceive, AClientThatQueuesMoreThanItMayIsClosed) {
    ASSERT_EQ(client_limits().max_bytes, 1u << 20);
    std::vector<uint8_t> big = message(MSG_VER, 0);
    big.resize(400 << 10);
    for (int i = 0; i < 3; ++i) queueMessage(*link, 4, big);
    queueMessage(*link, 5, message(MSG_VER, 7));
    link->queueReadError(TRANSFER_PEER_CLOSED);
    runUntilStopped();
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{4, true}, {4, true}, {4, false}, {5, true}}),
              queued());
    EXPECT_TRUE(capture.has("Client 4 holds more than 1048576 bytes of requests, closing it\n",
                            ANDROID_LOG_ERROR, kServerTag));
    std::vector<qvtest::WrittenMessage> written = link->written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].header.handle_id, 4);
    EXPECT_EQ(written[0].header.data_length, 0u);
}

TEST(MsgThread, LinkThatNeverOpenedStopsTheServer) {
    qvtest::LogCapture capture;
    qvtest::TestTransport transport(CASCADE_DEVICE);  // finds no device: open fails
    TestService service;
    service.setUp(CASCADE_DEVICE, nullptr, /*start_thread=*/true);
    EXPECT_EQ(service.run(), 0);
    EXPECT_FALSE(service.is_running());
    EXPECT_TRUE(
        capture.has("transfer may error, restart server!\n", ANDROID_LOG_ERROR, kServerTag));
}

}  // namespace
}  // namespace svctest
