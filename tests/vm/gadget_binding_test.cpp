// The board's side against the real FunctionFS and UDC: the unchanged qvnn_server writes
// the function's descriptors and strings into ep0 and only then binds the gadget to the
// controller it finds under /sys/class/udc; the host then sees the NTB interface with the
// endpoints the controller gave it.
#include "vm_rig.h"

namespace vm {
namespace {

using GadgetBinding = UsbRig;

TEST_F(GadgetBinding, TheServerBindsTheControllerOnlyAfterTheDescriptors) {
    ASSERT_EQ(udcNames(), std::vector<std::string>{"dummy_udc.0"});
    // The order the transport keeps is the kernel's: a function without descriptors
    // cannot be bound.
    std::string error;
    EXPECT_FALSE(bindUdc("dummy_udc.0", &error)) << "bound before the descriptors";

    ServerProcess& server = startServer();
    ASSERT_TRUE(waitHostDevice(true)) << "the host never saw the board";
    EXPECT_EQ(readText(kUdcFile), "dummy_udc.0");
    ASSERT_TRUE(server.waitTransferLog('I', "functionfs successfully initialized"));
    const std::vector<std::string> lines = server.lines();
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].size() >= text.size() &&
                lines[i].compare(lines[i].size() - text.size(), text.size(), text) == 0) {
                return static_cast<long>(i);
            }
        }
        return -1L;
    };
    const long ep0 = at("opening control endpoint /dev/usb-ffs/ntb/ep0");
    const long udc = at("find usb controller name = dummy_udc.0");
    ASSERT_GE(ep0, 0);
    ASSERT_GE(udc, 0);
    EXPECT_LT(ep0, udc) << "the controller was looked up before ep0 took the descriptors";

    // What the host enumerated: the serial of the gadget, the NTB interface at high speed,
    // and the endpoint addresses dummy_udc allocated (IN 0x81, OUT 0x02) rather than the
    // descriptors' OUT 0x01 and IN 0x82.
    EXPECT_EQ(readText(std::string(kHostDevice) + "/serial"), kBoardSerial);
    EXPECT_EQ(readText(std::string(kHostDevice) + "/speed"), "480");
    const std::string interface = kHostInterface;
    EXPECT_EQ(readText(interface + "/interface"), "NTB Interface");
    EXPECT_EQ(readText(interface + "/bInterfaceClass"), "18");
    EXPECT_EQ(readText(interface + "/bInterfaceSubClass"), "08");
    EXPECT_EQ(readText(interface + "/bInterfaceProtocol"), "01");
    EXPECT_EQ(readText(interface + "/bNumEndpoints"), "02");
    EXPECT_EQ(readText(interface + "/ep_81/type"), "Bulk");
    EXPECT_EQ(readText(interface + "/ep_81/wMaxPacketSize"), "0200");
    EXPECT_EQ(readText(interface + "/ep_02/type"), "Bulk");
    EXPECT_EQ(readText(interface + "/ep_02/wMaxPacketSize"), "0200");

    // The server holds the function while it serves; once it is gone the kernel unbinds
    // the gadget and the host loses it (TearDown waits for both).
    EXPECT_TRUE(exists(kHostDevice));
    server.kill();
}

}  // namespace
}  // namespace vm
