// The transfer client proxy over USB_HOST on the fake bus: in stand-alone mode a local
// client's request opens the board by its serial and the client's messages go there and
// back; "cmd:finddevs" reports the boards the bus carries, after the PCIe devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "proxy/transfer_client_proxy.h"
#include "qvclient.h"
#include "test_transport.h"
#include "usb_host_fixture.h"

namespace qvtest {
namespace {

// Gives each test a running proxy on its own socket name, with the fake bus of the base fixture
// behind it. Boards may be plugged after the proxy has started, because it looks at the bus when a
// request comes in.
class UsbHostProxy : public UsbHostTest {
  protected:
    void SetUp() override {
        // Without this, a write to a socket whose peer has closed would kill the whole test
        // process instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        listen_spec = unique_abstract_spec("usb-host");
        proxy = std::make_unique<TransferClientProxy>();
        ASSERT_EQ(proxy->start(listen_spec.c_str()), 0);
    }

    void TearDown() override {
        // The proxy goes first, so it has let go of any open board before the base fixture's
        // teardown runs.
        proxy.reset();
        UsbHostTest::TearDown();
    }

    // The device list, once the listener is up.
    std::vector<DeviceRecord> listDevices() {
        std::vector<DeviceRecord> records;
        std::string error;
        // A negative result means the listener did not answer and is tried again; zero is a valid
        // answer, an empty list. The error shown on failure is that of the last attempt.
        EXPECT_TRUE(wait_until([&] {
            return qvclient::list_devices(listen_spec, &records, &error) >= 0;
        })) << "no device list: "
            << error;
        return records;
    }

    std::string listen_spec;
    std::unique_ptr<TransferClientProxy> proxy;
};

DeviceRecord record(int32_t type, const std::string& id) {
    DeviceRecord r;
    // Clears the whole record, including the bytes after the id and any padding, because the
    // records are compared with memcmp.
    memset(&r, 0, sizeof(r));
    r.type = type;
    // At least the last byte of the id stays zero, so an id too long for the field is cut but
    // still terminated.
    memcpy(r.id, id.data(), std::min(id.size(), sizeof(r.id) - 1));
    return r;
}

TEST_F(UsbHostProxy, ALocalClientReachesTheBoardAndHearsBack) {
    fakeusb::Device device = fakeusb::plug(fakeusb::ntb_board("BOARD-7"));
    BoardLink board(device);
    listDevices();  // the listener is up

    qvclient::ProxyConnection client;
    std::string error;
    ASSERT_EQ(client.connect(listen_spec, &error, USB_HOST, "devid:BOARD-7"), 0) << error;
    // Makes a lost reply fail the test instead of blocking it forever.
    ASSERT_EQ(client.setReceiveTimeout(kWaitMs), 0);
    std::vector<uint8_t> request = pattern(5000, 1);
    ASSERT_EQ(client.sendMessage(request.data(), request.size()), 0);

    BoardMessage m;
    ASSERT_TRUE(board.receive(&m));
    EXPECT_EQ(m.header.handle_id, 0) << "the first client's id";
    EXPECT_EQ(m.payload, request);

    std::vector<uint8_t> reply = pattern(70000, 2);
    // The reply is addressed with the handle id that came with the request; that id is how the
    // proxy knows which client to pass it to.
    board.send(0, reply);
    std::vector<uint8_t> got;
    ASSERT_EQ(client.recvMessage(&got), static_cast<int>(reply.size()));
    EXPECT_EQ(got, reply);

    // The board hears of the client that left: an empty message with its id.
    client.close();
    ASSERT_TRUE(board.receive(&m));
    EXPECT_EQ(m.header.handle_id, 0);
    EXPECT_EQ(m.header.data_length, 0u);

    proxy.reset();
    EXPECT_EQ(device.released(), std::vector<int>{0}) << "the proxy closed the board";
}

TEST_F(UsbHostProxy, AClientWhoseBoardDoesNotOpenIsRefused) {
    fakeusb::DeviceScript locked = fakeusb::ntb_board("BOARD-8");
    locked.claim_result = LIBUSB_ERROR_BUSY;
    fakeusb::plug(locked);
    // Called only to wait for the listener; otherwise the refusal below could simply mean that
    // nobody was listening yet.
    listDevices();
    qvclient::ProxyConnection client;
    std::string error;
    EXPECT_EQ(client.connect(listen_spec, &error, USB_HOST, "devid:BOARD-8"), -1);
    EXPECT_FALSE(client.isOpen());
    EXPECT_TRUE(log.has("Claiming interface 0 failed: Resource busy", ANDROID_LOG_ERROR));
    EXPECT_TRUE(log.has("Transfer interface open failed!, USB_DEVICE: BOARD-8, name = 1",
                        ANDROID_LOG_ERROR));
}

TEST_F(UsbHostProxy, FindDevsListsPcieThenTheBoardsByteForByte) {
    TestTransport pcie(PCIE);
    pcie.addDevice("3486003256BAEEDC", "/dev/pcie-dev");
    const std::string long_serial = "LONG-SERIAL-0123456789-ABCDEFGHIJKLMN";  // 37 characters
    fakeusb::plug(fakeusb::ntb_board("BOARD-A", {1, 4}, 2));
    // The hub has a readable serial and a matching interface, so only its device class can keep it
    // off the list. The mute board is left out for want of a serial, which leaves two of the four
    // plugged boards.
    fakeusb::DeviceScript hub = fakeusb::ntb_board("HUB", {1}, 3);
    hub.device_class = LIBUSB_CLASS_HUB;
    fakeusb::plug(hub);
    fakeusb::DeviceScript mute = fakeusb::ntb_board("MUTE", {2}, 4);
    mute.serial_kind = fakeusb::SerialKind::kUnreadable;
    fakeusb::plug(mute);
    fakeusb::plug(fakeusb::ntb_board(long_serial, {3}, 5));

    std::vector<DeviceRecord> records = listDevices();
    // Boards follow in the order they were plugged. The 37-character serial is cut to its first
    // 31, leaving room for the terminating zero.
    std::vector<DeviceRecord> expected = {record(PCIE, "3486003256BAEEDC"),
                                          record(USB_HOST, "BOARD-A"),
                                          record(USB_HOST, long_serial.substr(0, 31))};
    // The sizes must agree first, or the memcmp below could read past the end of a shorter list.
    ASSERT_EQ(records.size(), expected.size());
    EXPECT_EQ(memcmp(records.data(), expected.data(), expected.size() * sizeof(DeviceRecord)), 0);
}

}  // namespace
}  // namespace qvtest
