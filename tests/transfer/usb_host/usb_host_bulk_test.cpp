// USBHostDevice's bulk loops on the fake bus: transfers of at most 1 MiB, timeouts that
// keep the bytes they moved, errors in the middle of a piece, a board that goes away, and
// a close from another thread while a transfer waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "usb_host_fixture.h"

namespace qvtest {
namespace {

constexpr int kMiB = 1 << 20;
// Generous: the machine is shared, and the bound only has to tell "one slice" from "never".
constexpr auto kCloseBound = std::chrono::seconds(10);

class UsbHostBulk : public UsbHostTest {
  protected:
    // An open device on a board of its own.
    USBHostDevice* openBoard(fakeusb::DeviceScript script = fakeusb::ntb_board("BULK")) {
        board = fakeusb::plug(script);
        auto device = findOne();
        if (!device) return nullptr;
        EXPECT_EQ(device->open(("devid:" + script.serial).c_str()), 0);
        return host(device);
    }

    fakeusb::Device board;
};

TEST_F(UsbHostBulk, ATimeoutKeepsTheBytesItMovedAndTheLoopAsksForTheRest) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> sent = pattern(4096, 1);
    board.send(sent.data(), 1024);
    board.sendBreak(LIBUSB_ERROR_TIMEOUT);
    board.send(sent.data() + 1024, 3072);
    std::vector<uint8_t> got(4096);
    EXPECT_EQ(device->bulkRead(got.data(), 4096), 4096);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(board.inRequests(), (std::vector<int>{4096, 3072}));
    EXPECT_TRUE(log.has("usb read timeout!, timeout = 500ms", ANDROID_LOG_DEBUG));
}

TEST_F(UsbHostBulk, AWriteTimeoutKeepsTheBytesItMoved) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> sent = pattern(4096, 2);
    board.breakOutAfter(1536, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(device->bulkWrite(sent.data(), 4096), 4096);
    std::vector<uint8_t> got(4096);
    ASSERT_TRUE(board.receive(got.data(), got.size(), 20000));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(board.outRequests(), (std::vector<int>{4096, 2560}));
    EXPECT_TRUE(log.has("usb write timeout!, timeout = 500ms", ANDROID_LOG_DEBUG));
}

TEST_F(UsbHostBulk, PiecesGoInTransfersOfOneMiBAtMost) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    const int size = 3 * kMiB + 1024;
    std::vector<uint8_t> sent = pattern(size, 3);
    board.send(sent);
    std::vector<uint8_t> got(size);
    EXPECT_EQ(device->bulkRead(got.data(), size), size);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(board.inRequests(), (std::vector<int>{kMiB, kMiB, kMiB, 1024}));

    std::future<bool> drained = std::async(std::launch::async, [&] {
        std::vector<uint8_t> out(size);
        return board.receive(out.data(), out.size(), 20000) && out == sent;
    });
    EXPECT_EQ(device->bulkWrite(sent.data(), size), size);
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(board.outRequests(), (std::vector<int>{kMiB, kMiB, kMiB, 1024}));
}

struct FailureCase {
    const char* what;
    bool in;
    int code;
    const char* line;
};

class UsbHostBulkFailures : public UsbHostBulk,
                            public ::testing::WithParamInterface<FailureCase> {};

// An error in the middle of a piece ends it with libusb's code, whatever moved before.
TEST_P(UsbHostBulkFailures, AnErrorMidwayEndsThePiece) {
    const FailureCase& c = GetParam();
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> data(4096);
    int result = 0;
    if (c.in) {
        board.send(data.data(), 1024);
        board.sendBreak(c.code);
        result = device->bulkRead(data.data(), 4096);
    } else {
        board.breakOutAfter(1024, c.code);
        result = device->bulkWrite(data.data(), 4096);
    }
    EXPECT_EQ(result, c.code);
    EXPECT_TRUE(log.has(c.line, ANDROID_LOG_ERROR)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, UsbHostBulkFailures,
    ::testing::Values(FailureCase{"read_pipe", true, LIBUSB_ERROR_PIPE,
                                  "usb read failed: ret = -9: LIBUSB_ERROR_PIPE"},
                      FailureCase{"read_overflow", true, LIBUSB_ERROR_OVERFLOW,
                                  "usb read failed: ret = -8: LIBUSB_ERROR_OVERFLOW"},
                      FailureCase{"write_pipe", false, LIBUSB_ERROR_PIPE,
                                  "usb write failed: ret = -9: LIBUSB_ERROR_PIPE"},
                      FailureCase{"write_io", false, LIBUSB_ERROR_IO,
                                  "usb write failed: ret = -1: LIBUSB_ERROR_IO"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

TEST_F(UsbHostBulk, NothingMovesOnAClosedDevice) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->close(), 0);
    std::vector<uint8_t> data(1024);
    EXPECT_EQ(device->bulkRead(data.data(), 1024), -1);
    EXPECT_EQ(device->bulkWrite(data.data(), 1024), -1);
    EXPECT_TRUE(board.inRequests().empty());
    EXPECT_TRUE(board.outRequests().empty());
}

TEST_F(UsbHostBulk, ABoardUnpluggedDuringATransfer) {
    USBHostDevice* device = openBoard();
    ASSERT_NE(device, nullptr);
    std::future<int> read = std::async(std::launch::async, [&] {
        std::vector<uint8_t> data(2048);
        return device->bulkRead(data.data(), 2048);
    });
    ASSERT_TRUE(board.waitUntilBlocked(true, 20000));
    board.unplug();
    EXPECT_EQ(read.get(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(log.has("usb read failed: ret = -4: LIBUSB_ERROR_NO_DEVICE", ANDROID_LOG_ERROR));
    // Close still gives everything back (the fake refuses to close a handle under a
    // transfer, and a context with anything still held). It asks for no alternate setting
    // on the board that is gone, which libusb 1.0.26 does not survive, and logs the
    // answer it would have had.
    EXPECT_EQ(device->close(), 0);
    EXPECT_TRUE(board.altSettings().empty());
    EXPECT_TRUE(
        log.has("Failed to set interface alt setting for device 'BULK': "
                "LIBUSB_ERROR_NO_DEVICE",
                ANDROID_LOG_WARN));
    EXPECT_EQ(board.released(), std::vector<int>{0});
}

// A close from another thread ends a waiting transfer loop after its current transfer:
// the handle is released only once that transfer has returned.
class UsbHostCloseWhileWaiting : public UsbHostBulk, public ::testing::WithParamInterface<bool> {};

TEST_P(UsbHostCloseWhileWaiting, TheLoopEndsWithinOneSlice) {
    const bool in = GetParam();
    fakeusb::DeviceScript script = fakeusb::ntb_board("IDLE");
    script.out_capacity = 1024;  // a board that stops taking data
    USBHostDevice* device = openBoard(script);
    ASSERT_NE(device, nullptr);
    std::future<int> transfer = std::async(std::launch::async, [&] {
        std::vector<uint8_t> data(8192);
        return in ? device->bulkRead(data.data(), 8192) : device->bulkWrite(data.data(), 8192);
    });
    ASSERT_TRUE(board.waitUntilBlocked(in, 20000));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device->close(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kCloseBound);
    ASSERT_EQ(transfer.wait_for(kCloseBound), std::future_status::ready);
    EXPECT_EQ(transfer.get(), -1);
    EXPECT_EQ(board.transfersRunning(), 0);
    EXPECT_EQ(board.released(), std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(Directions, UsbHostCloseWhileWaiting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "read" : "write");
                         });

}  // namespace
}  // namespace qvtest
