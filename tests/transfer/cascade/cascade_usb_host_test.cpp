// The cascade's host side as the real USB host transport on the fake bus: only a board
// downstream with the default serial ever becomes the host side, and the host side that
// a board's unplugging broke is found again on the next board that comes.
#include <android/log.h>
#include <gtest/gtest.h>

#include "board_link.h"
#include "cascade/cascade.h"
#include "fake_libusb.h"
#include "proxy_harness.h"
#include "test_transport.h"
#include "usb_host/usb_host.h"

namespace qvtest {
namespace {

std::shared_ptr<QV::TransferBuffer> message(uint8_t byte) {
    auto buffer = QV::TransferBuffer::create(255, 100);
    memset(buffer->data(), byte, 100);
    *static_cast<TransferHeader*>(buffer->header()) = make_header(2, 100);
    return buffer;
}

class CascadeUsbHost : public ::testing::Test {
  protected:
    void SetUp() override {
        cascade.setTiming(CascadeTiming{10, 0});
        ASSERT_EQ(cascade.open(nullptr), 0);
    }
    void TearDown() override {
        cascade.close();
        EXPECT_TRUE(fakeusb::nothing_held()) << fakeusb::describe(fakeusb::held());
    }

    bool writes(uint8_t byte) {
        return wait_until([&] {
            auto buffer = message(byte);
            return cascade.write(&buffer) >= 0;
        });
    }

    fakeusb::Bus bus;
    TestTransport gadget{USB_DEVICE};  // the upstream side stays away
    CascadeDevice cascade;
};

TEST_F(CascadeUsbHost, OnlyTheDefaultSerialBecomesTheHostSide) {
    fakeusb::Device other = fakeusb::plug(fakeusb::ntb_board("NOT-THE-DEFAULT", {1}, 2));
    // Enumerated (its serial read) again and again, never opened for data.
    ASSERT_TRUE(wait_until([&] { return other.opens() >= 3; }));
    auto buffer = message(1);
    EXPECT_EQ(cascade.write(&buffer), -1);
    EXPECT_TRUE(other.claimed().empty());

    fakeusb::Device board = fakeusb::plug(fakeusb::ntb_board(kUsbHostDefaultSerial, {2}, 3));
    ASSERT_TRUE(writes(7));
    BoardMessage m;
    ASSERT_TRUE(BoardLink(board).receive(&m));
    EXPECT_EQ(m.payload, std::vector<uint8_t>(100, 7));
    EXPECT_TRUE(other.claimed().empty());
}

TEST_F(CascadeUsbHost, AnUnpluggedBoardIsDroppedAndTheNextOneTaken) {
    fakeusb::Device first = fakeusb::plug(fakeusb::ntb_board(kUsbHostDefaultSerial, {1}, 2));
    ASSERT_TRUE(writes(1));
    first.unplug();
    auto buffer = message(2);
    EXPECT_EQ(cascade.write(&buffer), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(cascade.write(&buffer), -1);
    fakeusb::Device second = fakeusb::plug(fakeusb::ntb_board(kUsbHostDefaultSerial, {1}, 4));
    ASSERT_TRUE(writes(3));
    BoardMessage m;
    ASSERT_TRUE(BoardLink(second).receive(&m));
    EXPECT_EQ(m.payload, std::vector<uint8_t>(100, 3));
    // The first board's device was closed when its last reference went.
    EXPECT_EQ(first.opens(), first.closes());
}

}  // namespace
}  // namespace qvtest
