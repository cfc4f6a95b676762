// The receive thread against a scripted link: the magic and length checks, closing
// notices, the ring's bound, and the stop after a failed receive.
#include <algorithm>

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

TEST(MsgThread, QueuesCheckedMessagesAndClosingNoticesUpToTheRingsBound) {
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
    for (int i = 0; i < 256; ++i) queueMessage(*link, 2, message(MSG_DEINIT, i));
    link->queueReadError(TRANSFER_PEER_CLOSED);

    {
        TestService service;
        service.setUp(CASCADE_DEVICE, nullptr, /*start_thread=*/true);
        waitStopped(service);

        MsgQueue* q = service.get_queue();
        EXPECT_EQ(q->ring.size(), 255);
        MsgItem* item = nullptr;
        ASSERT_TRUE(q->ring.pop(item));
        EXPECT_EQ(item->first, 9);
        EXPECT_EQ(item->second, nullptr);
        delete item;
        for (int i = 0; i < 254; ++i) {
            ASSERT_TRUE(q->ring.pop(item));
            EXPECT_EQ(item->first, 2);
            EXPECT_EQ(+static_cast<QV::MsgHeader*>(item->second->data())->msg_id, i);
            delete item;
        }
        EXPECT_FALSE(q->ring.pop(item));

        auto texts = capture.texts(kServerTag);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Invalid msg!"), 2);
        EXPECT_TRUE(capture.has("client may close! client id=9\n", ANDROID_LOG_INFO, kServerTag));
        EXPECT_TRUE(
            capture.has("Recv a msg, client id=2, type=0, cmd=2\n", ANDROID_LOG_INFO, kServerTag));
        // The dropped ones leave no line of their own: one receive line per message.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Recv a msg, client id=2, type=0, cmd=2"),
                  256);
        EXPECT_EQ(service.run(), 0);  // running is clear: the loop ends at once
    }
    // running is cleared before that line is written; the service's destructor has joined
    // the message thread, so it is there now.
    EXPECT_TRUE(
        capture.has("transfer may error, restart server!\n", ANDROID_LOG_ERROR, kServerTag));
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
