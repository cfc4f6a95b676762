// QV::TransferServer over the scripted test transport: opening, the header check, handle
// states, and what a send writes.
#include "transfer_server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "test_transport.h"

namespace {

using QV::TransferBuffer;
using QV::TransferMessage;
using QV::TransferServer;
using qvtest::make_header;

// Expected first in the log of each fresh open, refused ones included.
const char kStartLine[] =
    "Starting NPU Transfer Server, Transfer version 2.1.0 (2733290@2021-05-14T19:16:29)";

// Copies the text, so a temporary string may be passed. An empty text is refused by setData and
// leaves a buffer without payload, which send() rejects.
std::shared_ptr<TransferBuffer> payload(const std::string& text) {
    auto buffer = TransferBuffer::create(255, 0);
    buffer->setData(text.data(), text.size(), true);
    return buffer;
}

// Converts to the type in which the test link takes and records payloads, so the two compare
// directly.
std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Both directions check for an open device first and log the same line once per call. Before any
// open, fd() is -1.
TEST(TransferServerOpen, NeverOpenedServerRefusesRecvAndSend) {
    qvtest::LogCapture log;
    auto server = TransferServer::create();
    EXPECT_FALSE(server->isOpened());
    EXPECT_EQ(server->fd(), -1);
    TransferMessage message;
    EXPECT_EQ(server->recv(&message), TRANSFER_NOT_OPENED);
    TransferMessage out{1, payload("x")};
    EXPECT_EQ(server->send(&out), TRANSFER_NOT_OPENED);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Please open transfer first!",
                                                     "Please open transfer first!"}));
}

// Two different refusals give the same result. SOCKET_PAIR, MAX and negative numbers are turned
// away as types, while SPI, BT1120 and MIPI_RX are known types for which no context can be made.
// The log line tells them apart.
TEST(TransferServerOpen, RefusedTypes) {
    struct Case {
        int type;
        std::string line;
    } cases[] = {
        {SOCKET_PAIR, "Transfer Type:10 is not supported!"},
        {MAX, "Transfer Type:12 is not supported!"},
        {-3, "Transfer Type:-3 is not supported!"},
        {SPI, "Create transfer context failed, type:6 currently not supported!"},
        {BT1120_VI, "Create transfer context failed, type:2 currently not supported!"},
        {BT1120_VO, "Create transfer context failed, type:3 currently not supported!"},
        {MIPI_RX, "Create transfer context failed, type:4 currently not supported!"},
    };
    for (const Case& c : cases) {
        qvtest::LogCapture log;
        auto server = TransferServer::create();
        EXPECT_EQ(server->open(c.type, nullptr), TRANSFER_NOT_OPENED) << c.type;
        // Compares the full log, which also fixes that the start line comes before the refusal.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{kStartLine, c.line})) << c.type;
        EXPECT_FALSE(server->isOpened());
    }
}

TEST(TransferServerOpen, NoDeviceFound) {
    // Registered without any device, so a context exists and the search itself comes back empty.
    qvtest::TestTransport transport(SOCKET_CLIENT);
    qvtest::LogCapture log;
    auto server = TransferServer::create();
    EXPECT_EQ(server->open(SOCKET_CLIENT, nullptr), TRANSFER_NOT_OPENED);
    EXPECT_TRUE(log.has("Transfer interface not found!, SOCKET_CLIENT:8", ANDROID_LOG_ERROR));
}

// Devices are tried in the order they were added. The first fails with -5, the second returns 3
// and is kept, and the third is never touched. The value open() returns is also the fd() of the
// server.
TEST(TransferServerOpen, FirstDeviceThatOpensIsKept) {
    qvtest::TestTransport transport(PCIE);
    auto bad = transport.addDevice("a", "/dev/a", -5);
    auto good = transport.addDevice("b", "/dev/b", 3);
    auto unused = transport.addDevice("c", "/dev/c", 4);
    auto server = TransferServer::create();
    EXPECT_EQ(server->open(PCIE, "spec"), 3);
    EXPECT_TRUE(server->isOpened());
    EXPECT_EQ(server->fd(), 3);
    // The parameter reaches each tried device unchanged, the failing one included.
    EXPECT_EQ(bad->openSpecs(), (std::vector<std::string>{"spec"}));
    EXPECT_EQ(good->openSpecs(), (std::vector<std::string>{"spec"}));
    EXPECT_EQ(unused->opens(), 0);

    // Open again: the stored fd at once, no start line, no enumeration.
    qvtest::LogCapture log;
    // Another type is passed on purpose: an open server ignores both arguments and does not switch
    // transports.
    EXPECT_EQ(server->open(SOCKET_CLIENT, nullptr), 3);
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(transport.enumerations(), 1);

    // Destroying the server closes the device it kept. A device whose open failed is not closed.
    server.reset();
    EXPECT_EQ(good->closes(), 1);
    EXPECT_EQ(bad->closes(), 0);
}

// With no success the caller gets the last device's error, -7, and not the first one's -1. The log
// line names that same last device.
TEST(TransferServerOpen, EveryDeviceFailingReportsTheLast) {
    qvtest::TestTransport transport(USB_HOST);
    transport.addDevice("first", "n1", -1);
    transport.addDevice("serial9", "bus1", -7);
    qvtest::LogCapture log;
    auto server = TransferServer::create();
    EXPECT_EQ(server->open(USB_HOST, nullptr), -7);
    EXPECT_FALSE(server->isOpened());
    EXPECT_EQ(server->fd(), -1);
    // USB_HOST devices are titled by their peer type.
    EXPECT_TRUE(log.has("Transfer interface open failed!, USB_DEVICE: serial9, name = bus1",
                        ANDROID_LOG_ERROR));
    // The server stays closed and may be opened again.
    transport.addDevice("third", "n3", 0);
    // The new open goes through the list again: the first two fail as before and the third
    // succeeds. 0 is a valid result here, so only negative values mean failure.
    EXPECT_EQ(server->open(USB_HOST, nullptr), 0);
    EXPECT_TRUE(server->isOpened());
}

TEST(TransferServerOpen, NullParameterReachesTheDevice) {
    qvtest::TestTransport transport(CASCADE_DEVICE);
    auto link = transport.addDevice("0", "cascade");
    auto server = TransferServer::create();
    EXPECT_EQ(server->open(CASCADE_DEVICE, nullptr), 0);
    // The test link records a null parameter as "(null)", which shows that the server did not turn
    // it into an empty string.
    EXPECT_EQ(link->openSpecs(), (std::vector<std::string>{"(null)"}));
}

// Each test starts with an open server on one scripted device; frames queued on `link` are what
// the server receives, and link->written() holds what it sent.
class OpenServer : public ::testing::Test {
  protected:
    // The device has to be added before the open, because open enumerates the transport and keeps
    // what it finds then.
    void SetUp() override {
        link = transport.addDevice("id0", "name0");
        ASSERT_EQ(server->open(SOCKET_CLIENT, "spec"), 0);
    }

    // Returns the payload size when the message went out, 0 when the handle is closed, and a
    // negative code on failure.
    int sendText(int handle, const std::string& text) {
        TransferMessage message{handle, payload(text)};
        return server->send(&message);
    }

    // Declared before the server and so destroyed after it: the server closes its device while the
    // transport is still registered.
    qvtest::TestTransport transport{SOCKET_CLIENT};
    std::shared_ptr<qvtest::TestLink> link;
    std::shared_ptr<TransferServer> server = TransferServer::create();
};

TEST_F(OpenServer, SendFillsTheHeaderAndWritesThePayload) {
    ASSERT_EQ(sendText(4, "hello"), 5);
    auto written = link->written();
    ASSERT_EQ(written.size(), 1u);
    const TransferHeader& h = written[0].header;
    // In little-endian order the bytes are 53 45 4E 44, which read "SEND"; the next line checks
    // them as they lie in the block.
    EXPECT_EQ(h.command, 0x444E4553u);
    EXPECT_EQ(std::memcmp(written[0].header_block.data(), "SEND", 4), 0);
    EXPECT_EQ(h.handle_id, 4);
    EXPECT_EQ(h.peer_status, 0x000CAFFEu);
    EXPECT_EQ(h.data_length, 5u);
    // The complement of the command: ~0x444E4553 = 0xBBB1BAAC.
    EXPECT_EQ(h.magic, 0xBBB1BAACu);
    // The fields fill the first 32 bytes. The rest of the 1024-byte block goes out too and must be
    // zero, not leftover memory.
    for (size_t i = 32; i < 1024; ++i) ASSERT_EQ(written[0].header_block[i], 0) << i;
    EXPECT_EQ(written[0].payload, bytes("hello"));
}

// Four ways to be invalid: a negative handle, no buffer, a buffer without payload and no message
// at all. An empty payload has to be refused, because on the wire a length of 0 closes the handle.
TEST_F(OpenServer, SendRejectsBadParameters) {
    qvtest::LogCapture log;
    TransferMessage negative{-1, payload("x")};
    TransferMessage null_buffer{1, nullptr};
    TransferMessage empty{1, TransferBuffer::create(255, 0)};
    EXPECT_EQ(server->send(&negative), TRANSFER_INVALID);
    EXPECT_EQ(server->send(&null_buffer), TRANSFER_INVALID);
    EXPECT_EQ(server->send(&empty), TRANSFER_INVALID);
    EXPECT_EQ(server->send(nullptr), TRANSFER_INVALID);
    // One line for each refusal, so none of them fails silently.
    EXPECT_EQ(log.count(), 4u);
    EXPECT_TRUE(log.has("TransferServer send param invalid!", ANDROID_LOG_ERROR));
    EXPECT_TRUE(link->written().empty());
}

TEST_F(OpenServer, SendPassesTheTransportResultOn) {
    // The transport's own code comes back unchanged and is not folded into a general failure.
    link->setWriteResult(-9);
    EXPECT_EQ(sendText(1, "abc"), -9);
}

TEST_F(OpenServer, SendRefusesAPayloadTheLengthFieldCannotCarry) {
    // data_length has 32 bits: framing 4 GiB + 1 KiB as 1 KiB would make the peer read the
    // rest of the payload as further messages. The mapping is inaccessible, so any read of
    // the payload would crash the test.
    const size_t length = (size_t{1} << 32) + 1024;
    // Only address space is taken: without access rights and with MAP_NORESERVE, no memory is
    // needed for the 4 GiB.
    void* region =
        mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto huge = TransferBuffer::create(255, 0);
    // Adopted, not copied, since a copy would read the inaccessible pages.
    ASSERT_EQ(huge->setData(region, length, false), 0);
    qvtest::LogCapture log;
    TransferMessage message{1, huge};
    // Cut to 32 bits the length would be 1024, a plausible value, so the check has to be made on
    // the full size.
    EXPECT_EQ(server->send(&message), TRANSFER_INVALID);
    EXPECT_TRUE(log.has("TransferServer send param invalid!", ANDROID_LOG_ERROR));
    EXPECT_TRUE(link->written().empty());
    // The message still holds the buffer after the region is unmapped. That works because a buffer
    // does not free adopted memory.
    huge.reset();
    munmap(region, length);
}

// The arguments of make_header are handle, length and sequence number. The result of recv is the
// payload length.
TEST_F(OpenServer, ReceivesAMessage) {
    link->queueFrame(make_header(3, 4, 77), bytes("ping"));
    TransferMessage message;
    ASSERT_EQ(server->recv(&message), 4);
    EXPECT_EQ(message.first, 3);
    ASSERT_NE(message.second, nullptr);
    EXPECT_EQ(message.second->size(), 4u);
    EXPECT_EQ(std::memcmp(message.second->data(), "ping", 4), 0);
    // A received buffer carries the type of the transport it came from, unlike the 255 these tests
    // give to outgoing ones.
    EXPECT_EQ(message.second->type(), SOCKET_CLIENT);
}

TEST_F(OpenServer, EmptyMessageClosesAHandleForGood) {
    link->queueFrame(make_header(7, 0));
    // The message starts with an old payload to show that recv replaces it; otherwise a caller
    // could take stale bytes for new data.
    TransferMessage message{0, payload("stale")};
    ASSERT_EQ(server->recv(&message), 0);
    EXPECT_EQ(message.first, 7);
    ASSERT_NE(message.second, nullptr);
    EXPECT_EQ(message.second->data(), nullptr);
    EXPECT_EQ(message.second->size(), 0u);

    // A send to a closed handle is dropped and returns 0, not an error. A caller that needs to
    // know whether the message left has to compare the result with its size.
    EXPECT_EQ(sendText(7, "dropped"), 0);
    EXPECT_EQ(sendText(8, "out"), 3);
    // A message from the peer on the closed handle does not reopen it.
    link->queueFrame(make_header(7, 2), bytes("hi"));
    // Closing stops only the sending side: data from the peer on this handle is still delivered.
    ASSERT_EQ(server->recv(&message), 2);
    EXPECT_EQ(sendText(7, "still dropped"), 0);

    auto written = link->written();
    // Of the three sends only the one on handle 8 reached the transport.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].header.handle_id, 8);
}

// Here the handle was already in use for sending, so its state has to change from open to closed;
// in the previous test the server first heard of the handle through the empty message.
TEST_F(OpenServer, EmptyMessageClosesAHandleThatWasOpen) {
    EXPECT_EQ(sendText(2, "first"), 5);
    link->queueFrame(make_header(2, 0));
    TransferMessage message;
    ASSERT_EQ(server->recv(&message), 0);
    EXPECT_EQ(sendText(2, "second"), 0);
    EXPECT_EQ(link->written().size(), 1u);
}

// This side ends a handle: the peer gets the empty message that closes it (once), and later
// sends to it are dropped as after the peer's own close.
TEST_F(OpenServer, ClosingAHandleTellsThePeerOnceAndDropsLaterSends) {
    EXPECT_EQ(sendText(6, "before"), 6);
    EXPECT_EQ(server->closeHandle(6), 0);
    // Repeating the close is no error, but no second notice goes out.
    EXPECT_EQ(server->closeHandle(6), 0);
    EXPECT_EQ(sendText(6, "after"), 0);
    EXPECT_EQ(server->closeHandle(-1), TRANSFER_INVALID);
    auto written = link->written();
    // The text sent before the close and one notice. The repeated close, the late send and the
    // refused handle -1 wrote nothing.
    ASSERT_EQ(written.size(), 2u);
    const TransferHeader& notice = written[1].header;
    EXPECT_EQ(notice.handle_id, 6);
    EXPECT_EQ(notice.data_length, 0u);
    // The notice is a regular header with a matching magic, so it passes the same check as any
    // message on the peer's side.
    EXPECT_EQ(notice.magic, ~notice.command);
    EXPECT_EQ(notice.peer_status, 0x000CAFFEu);
    // It takes its number from the same counter as data messages.
    EXPECT_EQ(notice.seqnum, written[0].header.seqnum + 1);
    EXPECT_TRUE(written[1].payload.empty());
}

// Each case starts from a valid header and alters one property, so a refusal has only one possible
// cause.
TEST_F(OpenServer, HeaderCheck) {
    struct Case {
        const char* what;
        TransferHeader header;
        int result;
        const char* line;
    };
    TransferHeader other_command = make_header(1, 1);
    other_command.command = 0x12345678;
    // The command value is not checked against a list; its complement in `magic` is enough to have
    // the frame accepted.
    other_command.magic = ~0x12345678u;
    TransferHeader not_ready = make_header(1, 1);
    not_ready.peer_status = 0;
    TransferHeader bad_magic = make_header(1, 1);
    bad_magic.magic = 0x1;
    Case cases[] = {
        {"any command with its magic", other_command, 1, nullptr},
        {"peer not ready", not_ready, TRANSFER_INVALID, "Peer transfer status is not ready!"},
        {"wrong magic", bad_magic, TRANSFER_INVALID,
         "Magic invalid!, command = 0x444e4553, magic = 0x1"},
    };
    for (const Case& c : cases) {
        qvtest::LogCapture log;
        // One payload byte, to match the length of 1 announced by all three headers.
        link->queueFrame(c.header, {0x55});
        TransferMessage message;
        EXPECT_EQ(server->recv(&message), c.result) << c.what;
        // A null line marks the accepted case, where the handle is checked instead of the log.
        if (c.line) {
            EXPECT_TRUE(log.has(c.line, ANDROID_LOG_ERROR)) << c.what;
        } else {
            EXPECT_EQ(message.first, 1);
        }
    }
    EXPECT_EQ(check_transfer_header(nullptr), -1);
}

// Codes from the transport's read reach the caller as they are, so a closed peer can be told from
// a lack of memory.
TEST_F(OpenServer, TransportReadErrorsPassThrough) {
    link->queueReadError(TRANSFER_PEER_CLOSED);
    link->queueReadError(TRANSFER_NO_MEMORY);
    TransferMessage message;
    EXPECT_EQ(server->recv(&message), TRANSFER_PEER_CLOSED);
    EXPECT_EQ(server->recv(&message), TRANSFER_NO_MEMORY);
    // A stream that ends inside the payload the header announced.
    link->queueFrame(make_header(3, 10), bytes("short"));
    // The header promised 10 bytes and the stream ended after 5. The short payload is not
    // delivered as a message.
    EXPECT_EQ(server->recv(&message), TRANSFER_FAILED);
}

// Every thread sends on its own handle with its own letter and lengths from 1 to 50, so mixed
// payloads or swapped headers show in the records. Four threads of 200 give 800 messages.
TEST_F(OpenServer, ConcurrentSendsAreNumberedOnceEachAndGoOutWhole) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string text(static_cast<size_t>(1 + i % 50), static_cast<char>('a' + t));
                // A failed ASSERT returns only from this lambda; the other threads and the checks
                // below carry on.
                ASSERT_EQ(sendText(t, text), static_cast<int>(text.size()));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto written = link->written();
    ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 1; i < written.size(); ++i) {
        // The transport sees the messages in send order, numbered consecutively.
        ASSERT_EQ(written[i].header.seqnum, written[i - 1].header.seqnum + 1);
    }
    for (const auto& message : written) {
        ASSERT_EQ(message.header.data_length, message.payload.size());
        // Handle 0 maps to 'a', handle 1 to 'b' and so on, so the header tells which letter its
        // payload must consist of.
        char expected = static_cast<char>('a' + message.header.handle_id);
        for (uint8_t byte : message.payload) ASSERT_EQ(byte, expected);
    }
}

TEST(TransferServerClose, ClosesTheDeviceOnceAndKeepsNoDevice) {
    qvtest::TestTransport transport(SOCKET_SERVER);
    auto link = transport.addDevice("0", "local:test", 5);
    auto server = TransferServer::create();
    ASSERT_EQ(server->open(SOCKET_SERVER, "local:test"), 5);
    EXPECT_EQ(server->close(), 0);
    // The second close returns 0 as well but does not reach the device, as the count of 1 below
    // shows.
    EXPECT_EQ(server->close(), 0);
    EXPECT_EQ(link->closes(), 1);
    EXPECT_FALSE(server->isOpened());
    EXPECT_EQ(server->fd(), -1);
    qvtest::LogCapture log;
    TransferMessage message;
    // After a close the server refuses to receive with the same code as one that was never opened.
    EXPECT_EQ(server->recv(&message), TRANSFER_NOT_OPENED);
}

}  // namespace
