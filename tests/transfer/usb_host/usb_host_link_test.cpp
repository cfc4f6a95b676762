// USB_HOST as a link: the USB framing as the board sees it on the wire, and messages of
// 1 B to 16 MiB both ways through QV::TransferServer, opened by type through the factory.
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <thread>

#include "transfer_server.h"
#include "usb_host_fixture.h"

namespace qvtest {
namespace {

constexpr size_t kMiB = 1 << 20;

class UsbHostLink : public UsbHostTest {
  protected:
    // Plugs a board, finds it through the bus and opens it by its serial. Null means that one of
    // these steps failed, so callers assert on it first. The pointer does not own the device: the
    // fixture's `devices` does, until TearDown or the next find().
    USBHostDevice* openBoard() {
        board_device = fakeusb::plug(fakeusb::ntb_board("LINK"));
        auto device = findOne();
        if (!device || device->open("devid:LINK") != 0) return nullptr;
        return host(device);
    }

    fakeusb::Device board_device;
};

// A result of 0 is a message without payload, not a failure: the buffer is still handed over with
// its header. The single request of 1024 bytes shows that no empty transfer follows the header.
TEST_F(UsbHostLink, AnEmptyMessageIsTheHeaderBlockAlone) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    BoardLink(board_device).send(7, {});
    std::shared_ptr<QV::TransferBuffer> in;
    EXPECT_EQ(device->read(&in), 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->size(), 0u);
    EXPECT_EQ(in->type(), USB_HOST);
    EXPECT_EQ(static_cast<const TransferHeader*>(in->header())->handle_id, 7);
    EXPECT_EQ(board_device.inRequests(), std::vector<int>{1024});
}

// A reader asks for exactly the header block, then exactly the rounded payload: a real
// board sends no short packet that would end a longer request.
TEST_F(UsbHostLink, AReaderAsksForTheHeaderThenTheRoundedPayload) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    BoardLink board(board_device);
    std::vector<uint8_t> first = pattern(1, 1);
    std::vector<uint8_t> second = pattern(2 * kMiB + 1, 2);
    // Both frames are queued before the first read, so the second header is found only if the
    // first read stopped exactly at the end of its rounded payload.
    board.send(1, first);
    board.send(2, second);
    std::shared_ptr<QV::TransferBuffer> in;
    ASSERT_EQ(device->read(&in), 1);
    EXPECT_EQ(*static_cast<uint8_t*>(in->data()), first[0]);
    ASSERT_EQ(device->read(&in), static_cast<int>(second.size()));
    EXPECT_EQ(memcmp(in->data(), second.data(), second.size()), 0);
    // The first message asks for 1024 bytes of header and 1 byte rounded up to 1024. The second
    // asks for its header, then 2 MiB + 1 rounded up to 2 MiB + 1024, in pieces of 1 MiB, 1 MiB
    // and 1024.
    EXPECT_EQ(board_device.inRequests(),
              (std::vector<int>{1024, 1024, 1024, int(kMiB), int(kMiB), 1024}));
}

TEST_F(UsbHostLink, AMessageCutByTimeoutsArrivesWhole) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> payload = pattern(3000, 3);
    TransferHeader header = make_header(4, 3000);
    // The frame is laid out by hand so that timeouts can fall inside it. 3000 bytes round up to
    // 3072, which leaves 72 zero bytes at the end.
    std::vector<uint8_t> frame(1024 + 3072, 0);
    memcpy(frame.data(), &header, sizeof(header));
    memcpy(frame.data() + 1024, payload.data(), payload.size());
    // Eight blocks of 512 bytes, each followed by a timeout. The first cut falls halfway through
    // the header block, so the header read has to resume just as the payload read does.
    for (size_t at = 0; at < frame.size(); at += 512) {
        board_device.send(frame.data() + at, 512);
        board_device.sendBreak(LIBUSB_ERROR_TIMEOUT);
    }
    std::shared_ptr<QV::TransferBuffer> in;
    ASSERT_EQ(device->read(&in), 3000);
    EXPECT_EQ(memcmp(in->data(), payload.data(), payload.size()), 0);
}

TEST_F(UsbHostLink, AnUnalignedPayloadGoesOutWithItsTailInAZeroFilledBlock) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> payload = pattern(1500, 4);
    auto message = QV::TransferBuffer::create(255, 0);
    ASSERT_EQ(message->setData(payload.data(), payload.size(), false), 0);  // adopted
    // Guards the premise: with an aligned payload the separate tail block would not be exercised.
    ASSERT_FALSE(message->isAligned());
    *static_cast<TransferHeader*>(message->header()) = make_header(9, 1500);
    EXPECT_EQ(device->write(&message), 1500);
    BoardMessage out;
    ASSERT_TRUE(BoardLink(board_device).receive(&out));
    EXPECT_EQ(out.header.handle_id, 9);
    EXPECT_EQ(out.payload, payload);
    // 1500 bytes round up to 2048, which leaves 548 bytes of fill.
    EXPECT_EQ(out.fill, std::vector<uint8_t>(548, 0));
    // The header, the first 1024 bytes of payload, then a block with the other 476 and the fill.
    // The tail goes as a transfer of its own instead of making one of 2048 with the block before
    // it.
    EXPECT_EQ(board_device.outRequests(), (std::vector<int>{1024, 1024, 1024}));
}

TEST_F(UsbHostLink, ALengthAboveIntMaxIsRefusedWithoutReading) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    BoardLink board(board_device);
    // One more than INT_MAX, a length that read() could not return as a positive int. No payload
    // follows, and the host has to give up on the header alone.
    board.send(make_header(1, 0x80000000u), {});
    std::shared_ptr<QV::TransferBuffer> in;
    EXPECT_EQ(device->read(&in), TRANSFER_NO_MEMORY);
    EXPECT_EQ(board_device.inRequests(), std::vector<int>{1024});
}

TEST_F(UsbHostLink, NothingMovesWhileClosed) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->close(), 0);
    auto message = QV::TransferBuffer::create(255, 16);
    std::shared_ptr<QV::TransferBuffer> in;
    EXPECT_EQ(device->write(&message), -1);
    EXPECT_EQ(device->read(&in), -1);
    EXPECT_TRUE(board_device.inRequests().empty());
    EXPECT_TRUE(board_device.outRequests().empty());
}

// The board answers every message with one of the same size while the host goes on
// sending, so reads and writes run on the handle at the same time.
TEST_F(UsbHostLink, MessagesBothWaysThroughTheTransferServer) {
    fakeusb::Device device = fakeusb::plug(fakeusb::ntb_board(kUsbHostDefaultSerial));
    BoardLink board(device);
    // The sizes sit on both sides of the two boundaries, the 1024-byte block and the 1 MiB
    // transfer: 1023 is padded by one byte, 1024 by none, and 1025 grows to 2048.
    const std::vector<size_t> sizes = {1,    1023,     1024,         1025,     kMiB - 1,
                                       kMiB, kMiB + 1, 3 * kMiB + 5, 16 * kMiB};
    constexpr int32_t kHandle = 7;
    std::vector<std::string> board_faults;
    // The board's side. Its findings go into `board_faults`, which the main thread reads only
    // after joining this one, so the vector needs no lock.
    std::thread peer([&] {
        for (size_t i = 0; i < sizes.size(); ++i) {
            BoardMessage m;
            if (!board.receive(&m)) {
                board_faults.push_back("message " + std::to_string(i) + " did not come");
                return;
            }
            if (m.header.handle_id != kHandle || m.header.data_length != sizes[i] ||
                m.payload != pattern(sizes[i], static_cast<uint32_t>(i))) {
                board_faults.push_back("message " + std::to_string(i) + " changed on the way");
            }
            // A reply goes out even after a changed message, so the host's loop still gets what it
            // waits for. Its pattern starts from 100 + i instead of i, so a payload merely echoed
            // back would not pass.
            board.send(make_header(kHandle, static_cast<uint32_t>(sizes[i]), i),
                       pattern(sizes[i], static_cast<uint32_t>(100 + i)));
        }
    });
    {
        // The block ends the server's life before the last check, which expects its destruction to
        // have released interface 0.
        auto server = QV::TransferServer::create();
        ASSERT_EQ(server->open(USB_HOST, nullptr), 0);
        std::thread sender([&] {
            for (size_t i = 0; i < sizes.size(); ++i) {
                auto buffer = QV::TransferBuffer::create(255, sizes[i]);
                std::vector<uint8_t> bytes = pattern(sizes[i], static_cast<uint32_t>(i));
                memcpy(buffer->data(), bytes.data(), bytes.size());
                QV::TransferMessage out{kHandle, buffer};
                EXPECT_EQ(server->send(&out), static_cast<int>(sizes[i]));
            }
        });
        for (size_t i = 0; i < sizes.size(); ++i) {
            QV::TransferMessage in;
            ASSERT_EQ(server->recv(&in), static_cast<int>(sizes[i])) << "reply " << i;
            EXPECT_EQ(in.first, kHandle);
            std::vector<uint8_t> expected = pattern(sizes[i], static_cast<uint32_t>(100 + i));
            EXPECT_EQ(memcmp(in.second->data(), expected.data(), expected.size()), 0) << i;
        }
        // The sender uses the server by reference, so it has to finish before the block destroys
        // the server.
        sender.join();
    }
    peer.join();
    // front() is evaluated only when the expectation fails, that is, when there is a first fault
    // to show.
    EXPECT_TRUE(board_faults.empty()) << board_faults.front();
    EXPECT_EQ(device.released(), std::vector<int>{0}) << "the server's close closed the device";
}

TEST_F(UsbHostLink, TheTransferServerReachesOnlyTheDefaultSerial) {
    // The board is found, as the log line with its serial and port path "1" shows, but a null
    // argument does not open a board with another serial.
    fakeusb::plug(fakeusb::ntb_board("NOT-THE-DEFAULT"));
    auto server = QV::TransferServer::create();
    EXPECT_EQ(server->open(USB_HOST, nullptr), -1);
    EXPECT_TRUE(log.has("Transfer interface open failed!, USB_DEVICE: NOT-THE-DEFAULT, name = 1",
                        ANDROID_LOG_ERROR));
}

}  // namespace
}  // namespace qvtest
