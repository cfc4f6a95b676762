// USBHostDevice::open and close on the fake bus: which board an open reaches, what an open
// holds, what a failed open leaves behind, and the order in which close gives it back.
#include <gtest/gtest.h>

#include "usb_host_fixture.h"

namespace qvtest {
namespace {

using UsbHostOpen = UsbHostTest;

// Adds no separator of its own, so the prefix has to end with whatever sets it apart from the
// serial.
std::string devid(const std::string& serial) {
    return std::string(kUsbHostSpecPrefix) + serial;
}

TEST_F(UsbHostOpen, NoSpecAsksForTheDefaultSerial) {
    // The board carries the default serial because a null spec matches no other; the next test
    // shows null refused for BOARD-1.
    fakeusb::Device board = fakeusb::plug(fakeusb::ntb_board(kUsbHostDefaultSerial));
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->open(nullptr), 0);
    EXPECT_TRUE(device->isOpened());
    EXPECT_EQ(board.claimed(), std::vector<int>{0});

    // Emptied so that the warning below can only come from the second open, which succeeds without
    // claiming the interface a second time.
    log.clear();
    EXPECT_EQ(device->open(nullptr), 0);
    EXPECT_TRUE(log.has("USB host has been opened!", ANDROID_LOG_WARN));
    EXPECT_EQ(board.claimed(), std::vector<int>{0}) << "nothing opened again";

    // While open: the device's context, its reference and one handle.
    fakeusb::Held open_held = fakeusb::held();
    EXPECT_EQ(open_held.contexts, 1);
    EXPECT_EQ(open_held.handles, 1);
    // Config descriptors and the device list are needed only while open searches the bus, so both
    // must be freed by the time it returns.
    EXPECT_EQ(open_held.configs, 0);
    EXPECT_EQ(open_held.device_lists, 0);

    EXPECT_EQ(device->close(), 0);
    EXPECT_FALSE(device->isOpened());
    // Close puts interface 0 back to alternate setting 0, clears the halt on IN 0x81 before OUT
    // 0x01, and releases the interface. The lists are compared whole, so a repeated or additional
    // call fails the test too.
    EXPECT_EQ(board.altSettings(), std::vector<int>{0});
    EXPECT_EQ(board.haltsCleared(), (std::vector<int>{0x81, 0x01}));
    EXPECT_EQ(board.released(), std::vector<int>{0});
    // The totals include the handles opened just to read serials, so a leak in the enumeration or
    // in the search of the bus shows here as well.
    EXPECT_EQ(board.opens(), board.closes());
    fakeusb::Held closed_held = fakeusb::held();
    EXPECT_EQ(closed_held.handles, 0);
    EXPECT_EQ(closed_held.device_refs, 0);
    EXPECT_EQ(device->close(), 0) << "closing a closed device";
}

TEST_F(UsbHostOpen, SpecsThatAskForAnotherSerialOpenNothingAndSayNothing) {
    fakeusb::Device board = fakeusb::plug(fakeusb::ntb_board("BOARD-1"));
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    // The enumeration has already opened the board to read its serial, so the count is compared
    // with this baseline and not with zero. No growth means each refusal was decided without
    // opening the board.
    int opens_before = board.opens();
    log.clear();
    // The cast gives the null entry the same type as the string literals; the element type of the
    // braced list could not be deduced from a bare nullptr beside them.
    for (const char* asked : {static_cast<const char*>(nullptr), "", "BOARD-1", "devid:BOARD-2",
                              "devid:", "tcp:BOARD-1"}) {
        EXPECT_EQ(device->open(asked), -1) << (asked ? asked : "(null)");
    }
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(board.opens(), opens_before);
    // Six refusals leave the object usable: the one spec with both the right prefix and the right
    // serial still opens it.
    EXPECT_EQ(device->open("devid:BOARD-1"), 0);
}

TEST_F(UsbHostOpen, TheSerialPicksTheBoard) {
    fakeusb::Device a = fakeusb::plug(fakeusb::ntb_board("BOARD-A", {1}, 2));
    fakeusb::Device b = fakeusb::plug(fakeusb::ntb_board("BOARD-B", {2}, 3));
    ASSERT_EQ(find().size(), 2u);
    // The second object is used on purpose: its open still walks the bus from the start, meets
    // BOARD-A first and has to pass over it, which the debug line confirms.
    auto device_b = devices[1];
    EXPECT_EQ(device_b->open(devid("BOARD-B").c_str()), 0);
    EXPECT_TRUE(
        log.has("Find device_serial = BOARD-A, but need spec_serial = BOARD-B", ANDROID_LOG_DEBUG));
    EXPECT_TRUE(a.claimed().empty());
    EXPECT_EQ(b.claimed(), std::vector<int>{0});
    EXPECT_EQ(a.opens(), a.closes()) << "the serial reads closed their handles";
}

// A board whose serial cannot be read while opening is passed over with the warning; it
// never stands in for the board that was asked for.
TEST_F(UsbHostOpen, AnUnreadableSerialIsNeverAMatch) {
    // The mute board is scripted with the very serial asked for and comes first on the bus, so
    // treating an unreadable serial as a match would claim the wrong board.
    fakeusb::DeviceScript mute_spec = fakeusb::ntb_board("BOARD-B", {1}, 2);
    mute_spec.serial_kind = fakeusb::SerialKind::kUnreadable;
    fakeusb::Device mute = fakeusb::plug(mute_spec);
    fakeusb::Device b = fakeusb::plug(fakeusb::ntb_board("BOARD-B", {2}, 3));
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    // Drops what the enumeration logged about the mute board, so the warning checked below must
    // come from open.
    log.clear();
    EXPECT_EQ(device->open(devid("BOARD-B").c_str()), 0);
    EXPECT_TRUE(log.has("Failed to get serial from device at usb:2207:0018:1:2", ANDROID_LOG_WARN));
    EXPECT_TRUE(mute.claimed().empty());
    EXPECT_EQ(mute.opens(), mute.closes());
    EXPECT_EQ(b.claimed(), std::vector<int>{0});
}

// Two boards with one serial: the second one's device object opens the first board met,
// and takes that board's interface index and endpoints.
TEST_F(UsbHostOpen, AnInterfaceThatMovedIsTakenFromTheNewScan) {
    fakeusb::Device first = fakeusb::plug(fakeusb::ntb_board("TWIN", {1}, 2));
    // Class 0xff keeps interface 0 of the second board from matching, so the enumeration settles
    // on its interface 1, with OUT 0x02 and IN 0x83. The first board has its match at interface 0,
    // which is the difference that open must notice.
    fakeusb::AltSetting vendor = ntb_setting({{0x03}, {0x84}});
    vendor.interface_class = 0xff;
    fakeusb::DeviceScript second_spec = board_with(
        "TWIN",
        {fakeusb::Interface{0, {vendor}}, fakeusb::Interface{1, {ntb_setting({{0x02}, {0x83}})}}});
    second_spec.address = 3;
    fakeusb::plug(second_spec);
    ASSERT_EQ(find().size(), 2u);
    auto second = devices[1];
    EXPECT_EQ(second->open("devid:TWIN"), 0);
    // Here 0 is the index found by open's own scan and 1 the index remembered from the
    // enumeration. The mismatch is only a warning: open goes on with the new index and returns 0.
    EXPECT_TRUE(log.has("Find interface_num = 0, but not match config interface_num = 1",
                        ANDROID_LOG_WARN));
    EXPECT_EQ(first.claimed(), std::vector<int>{0});
    // Its endpoints, not the second board's, carry the data.
    EXPECT_EQ(host(second)->bulkWrite(std::vector<uint8_t>(1024, 7).data(), 1024), 1024);
    std::vector<uint8_t> got(1024);
    EXPECT_TRUE(first.receive(got.data(), got.size(), 20000));
    EXPECT_EQ(got, std::vector<uint8_t>(1024, 7));
}

TEST_F(UsbHostOpen, ABoardThatCannotBeOpenedLeavesNothingHeld) {
    // Results are used up one per open. The enumeration takes the first 0, the serial read inside
    // open takes the second, and the open meant to keep its handle gets the access error.
    fakeusb::DeviceScript script = fakeusb::ntb_board("SHY");
    // The enumeration's and the open walk's serial reads open; the open itself does not.
    script.open_results = {0, 0, LIBUSB_ERROR_ACCESS};
    fakeusb::Device board = fakeusb::plug(script);
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->open("devid:SHY"), -1);
    EXPECT_TRUE(
        log.has("Cannot open device: Access denied (insufficient permissions)", ANDROID_LOG_ERROR));
    EXPECT_FALSE(device->isOpened());
    fakeusb::Held h = fakeusb::held();
    EXPECT_EQ(h.handles, 0);
    EXPECT_EQ(h.device_refs, 0);
    // It keeps what the enumeration found, so a later try opens it as usual.
    log.clear();
    // The three scripted results are spent, so both the serial read and the lasting open succeed
    // this time.
    EXPECT_EQ(device->open("devid:SHY"), 0);
    // The line's absence shows that a failed open, unlike close, keeps the interface and endpoints
    // already found.
    EXPECT_FALSE(
        log.has("Force set endpoint in = 0x81, out = 0x01, size in = 512, size out = 512"));
}

TEST_F(UsbHostOpen, AnInterfaceThatCannotBeClaimed) {
    fakeusb::DeviceScript script = fakeusb::ntb_board("BUSY");
    // Claiming comes after the handle is opened, so this failure has to undo more than a failed
    // open does: the handle must be closed and the device reference dropped.
    script.claim_result = LIBUSB_ERROR_BUSY;
    fakeusb::plug(script);
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->open("devid:BUSY"), -1);
    EXPECT_TRUE(log.has("Claiming interface 0 failed: Resource busy", ANDROID_LOG_ERROR));
    EXPECT_EQ(fakeusb::held().handles, 0);
    EXPECT_EQ(fakeusb::held().device_refs, 0);
}

TEST_F(UsbHostOpen, ADeviceListThatCannotBeHad) {
    fakeusb::plug(fakeusb::ntb_board("LIST"));
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    // Set only after findOne, because the enumeration needs a device list too and would otherwise
    // be the one to fail.
    fakeusb::set_device_list_results({LIBUSB_ERROR_NO_MEM});
    EXPECT_EQ(device->open("devid:LIST"), -1);
    EXPECT_TRUE(log.has("Unable to get USB device list: Insufficient memory", ANDROID_LOG_ERROR));
}

TEST_F(UsbHostOpen, ABoardUnpluggedSinceTheEnumeration) {
    fakeusb::Device board = fakeusb::plug(fakeusb::ntb_board("GONE"));
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    // The device object outlives the board, so open has to find out for itself that the board is
    // gone; it returns -1 and logs a warning, not an error.
    board.unplug();
    EXPECT_EQ(device->open("devid:GONE"), -1);
    EXPECT_TRUE(
        log.has("Failed to open device at usb:2207:0018:1:2: No such device (it may have "
                "been disconnected)",
                ANDROID_LOG_WARN));
}

// Close forgets the interface and endpoints; an open of the same object then forces the
// gadget's usual addresses.
TEST_F(UsbHostOpen, AReopenForcesTheEndpoints) {
    fakeusb::Device board = fakeusb::plug(fakeusb::ntb_board("AGAIN"));
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->open("devid:AGAIN"), 0);
    ASSERT_EQ(device->close(), 0);
    log.clear();
    ASSERT_EQ(device->open("devid:AGAIN"), 0);
    EXPECT_TRUE(log.has("Force set endpoint in = 0x81, out = 0x01, size in = 512, size out = 512",
                        ANDROID_LOG_WARN));
    // One claim for each open, both of interface 0. The forced addresses suit this board, as 0x81
    // and 0x01 are its real endpoints, so the 1024 bytes below arrive.
    EXPECT_EQ(board.claimed(), (std::vector<int>{0, 0}));
    std::vector<uint8_t> block = pattern(1024, 1);
    EXPECT_EQ(host(device)->bulkWrite(block.data(), 1024), 1024);
    std::vector<uint8_t> got(1024);
    EXPECT_TRUE(board.receive(got.data(), got.size(), 20000));
    EXPECT_EQ(got, block);
}

TEST_F(UsbHostOpen, CloseGoesOnPastFailedResets) {
    fakeusb::DeviceScript script = fakeusb::ntb_board("STUCK");
    // Both resets are scripted to fail, so close must warn three times, once for the alternate
    // setting and once for each endpoint, and still release the interface, close the handle and
    // return 0.
    script.alt_setting_result = LIBUSB_ERROR_IO;
    script.clear_halt_result = LIBUSB_ERROR_PIPE;
    fakeusb::Device board = fakeusb::plug(script);
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->open("devid:STUCK"), 0);
    EXPECT_EQ(device->close(), 0);
    EXPECT_TRUE(log.has("Failed to set interface alt setting for device 'STUCK': LIBUSB_ERROR_IO",
                        ANDROID_LOG_WARN));
    EXPECT_TRUE(log.has("Failed to clear halt on device 'STUCK' endpoint 0x81: LIBUSB_ERROR_PIPE",
                        ANDROID_LOG_WARN));
    EXPECT_TRUE(log.has("Failed to clear halt on device 'STUCK' endpoint 0x1: LIBUSB_ERROR_PIPE",
                        ANDROID_LOG_WARN));
    EXPECT_EQ(board.released(), std::vector<int>{0});
    EXPECT_EQ(board.opens(), board.closes());
}

TEST_F(UsbHostOpen, DestroyingAnOpenDeviceClosesIt) {
    fakeusb::Device board = fakeusb::plug(fakeusb::ntb_board("DROP"));
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->open("devid:DROP"), 0);
    // The fixture's list shares ownership with this pointer, so the destructor runs only when both
    // have let go.
    device.reset();
    devices.clear();
    EXPECT_EQ(board.released(), std::vector<int>{0});
    // Stricter than the checks after close: the context must be gone as well, since the object
    // that held it no longer exists.
    EXPECT_TRUE(fakeusb::nothing_held()) << fakeusb::describe(fakeusb::held());
}

}  // namespace
}  // namespace qvtest
