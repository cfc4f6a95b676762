// "cmd:finddevs" on the PC's proxy against the real bus: the board with its serial while
// it is plugged in, nothing once it is gone; the name the USB host transport gives the
// board is its port path as the kernel counts it.
#include <cstring>

#include "qvclient.h"
#include "transfer_context.h"
#include "vm_rig.h"

namespace vm {
namespace {

using FindDevs = UsbRig;

TEST_F(FindDevs, ListsTheBoardWithItsSerialAndPortPath) {
    startServer();
    ASSERT_NO_FATAL_FAILURE(plugIntoPc());

    std::vector<DeviceRecord> records;
    std::string error;
    ASSERT_EQ(qvclient::list_devices(kProxySpec, &records, &error), 1) << error;
    DeviceRecord expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.type = USB_HOST;
    std::memcpy(expected.id, kBoardSerial, std::strlen(kBoardSerial));
    EXPECT_EQ(std::memcmp(&records[0], &expected, sizeof(expected)), 0)
        << "type " << records[0].type << ", id " << records[0].id;

    // The record carries the serial only; the port path is the device's name, which the
    // proxy reports when a client's request opens the board.
    const std::string port_path = readText(std::string(kHostDevice) + "/devpath");
    ASSERT_FALSE(port_path.empty());
    qvclient::ProxyConnection client;
    ASSERT_EQ(client.connect(kProxySpec, &error, USB_HOST, kBoardSpec), 0) << error;
    EXPECT_TRUE(proxy().waitTransferLog(
        'D', std::string("Transfer interface successfully opened, fd = 0, id = ") + kBoardSerial +
                 ", title = USB_DEVICE, name = " + port_path));
    client.close();

    // Unplugged: the board is no longer listed.
    board().kill();
    ASSERT_TRUE(waitHostDevice(false));
    EXPECT_EQ(qvclient::list_devices(kProxySpec, &records, &error), 0) << error;
}

}  // namespace
}  // namespace vm
