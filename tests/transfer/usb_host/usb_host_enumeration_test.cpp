// USBHostContext::findDevices on scripted buses: which devices are listed, under which id
// and name, and what is said about the ones passed over.
#include <gtest/gtest.h>

#include "usb_host_fixture.h"

namespace qvtest {
namespace {

using fakeusb::DeviceScript;
using fakeusb::Interface;

// What a test expects of one listed device, its id and name together. Equality compares both, so
// comparing two vectors of these also checks the order of the list.
struct Listed {
    std::string id;
    std::string name;
    bool operator==(const Listed& o) const { return id == o.id && name == o.name; }
};

// gtest finds this through the namespace of its argument, so it has to stay beside Listed. Without
// it a mismatch would print the raw bytes of the two strings.
void PrintTo(const Listed& l, std::ostream* os) {
    *os << "{" << l.id << ", " << l.name << "}";
}

// One row of the table. `bus` is plugged in order and `listed` must match exactly, order included,
// while `lines` are only looked for in the log, so an empty `lines` claims nothing about what was
// written. `what` becomes the test's name: no two rows may have texts that differ only in
// punctuation.
struct EnumerationCase {
    const char* what;
    std::vector<DeviceScript> bus;
    std::vector<Listed> listed;
    std::vector<std::string> lines;  // each written, among others
};

// The script comes in by value, so the change touches a copy and a row can stay a single
// expression. `change` is a plain function pointer: a lambda passed here cannot capture.
DeviceScript with(DeviceScript script, void (*change)(DeviceScript*)) {
    change(&script);
    return script;
}

// The address is the last number of the location in the log, so address 5 gives usb:2207:0018:1:5.
// The ports joined by dots are the expected name: {1, 4, 2} is listed as 1.4.2.
DeviceScript board_at(const std::string& serial, std::vector<uint8_t> ports, uint8_t address) {
    return fakeusb::ntb_board(serial, std::move(ports), address);
}

std::vector<EnumerationCase> enumeration_cases() {
    // Both bulk endpoints stay and the class alone changes, so nothing but the class can get this
    // interface skipped.
    fakeusb::AltSetting vendor = ntb_setting();
    vendor.interface_class = 0xff;
    std::string long_serial(300, 'S');
    // The top bit of an endpoint address is its direction: 0x81 is IN and 0x01 is OUT, so {0x81}
    // alone gives found_in = 1, found_out = 0. Seven three-digit ports take 21 digits and 6 dots,
    // 27 characters. The serial that starts with a zero byte needs its explicit length of 4; built
    // from the literal alone, the string would already be empty.
    return {
        {"an empty bus", {}, {}, {}},
        {"a hub is passed over whatever it carries",
         {with(fakeusb::ntb_board("HUB"), [](DeviceScript* s) { s->device_class = 9; })},
         {},
         {}},
        {"two boards, in list order, named by serial and port path",
         {board_at("BOARD-A", {1, 4, 2}, 5), board_at("BOARD-B", {2}, 3)},
         {{"BOARD-A", "1.4.2"}, {"BOARD-B", "2"}},
         {"Found ntb interface at usb:2207:0018:1:5 (interface 0), device serial = BOARD-A",
          "Found ntb interface at usb:2207:0018:1:3 (interface 0), device serial = BOARD-B"}},
        {"two alternate settings are passed over silently; the next interface counts",
         {board_with(
             "ALT", {Interface{0, {ntb_setting(), ntb_setting()}}, Interface{1, {ntb_setting()}}})},
         {{"ALT", "1"}},
         {"Found ntb interface at usb:2207:0018:1:2 (interface 1), device serial = ALT"}},
        {"an NTB interface with only a bulk IN endpoint is rejected; the next one counts",
         {board_with("HALF",
                     {Interface{0, {ntb_setting({{0x81}})}}, Interface{1, {ntb_setting()}}})},
         {{"HALF", "1"}},
         {"Rejecting potential ntb interface at usb:2207:0018:1:2(interface 0): missing bulk "
          "endpoints (found_in = 1, found_out = 0)"}},
        {"interrupt endpoints are not bulk endpoints",
         {board_with(
             "INTR",
             {Interface{0, {ntb_setting({{0x01}, {0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT}})}}})},
         {},
         {"Rejecting potential ntb interface at usb:2207:0018:1:2(interface 0): missing bulk "
          "endpoints (found_in = 0, found_out = 1)"}},
        {"an interface of another class is skipped",
         {board_with("VENDOR", {Interface{0, {vendor}}, Interface{1, {ntb_setting()}}})},
         {{"VENDOR", "1"}},
         {"Skipping non-ntb interface at usb:2207:0018:1:2 (interface 0)"}},
        {"a device that cannot be opened is not listed, nor are its later interfaces",
         {with(board_with("SHUT", {Interface{0, {ntb_setting()}}, Interface{1, {ntb_setting()}}}),
               [](DeviceScript* s) { s->open_results = {LIBUSB_ERROR_ACCESS}; })},
         {},
         {"Failed to open device at usb:2207:0018:1:2: Access denied (insufficient permissions)"}},
        {"an empty serial",
         {with(fakeusb::ntb_board(""),
               [](DeviceScript* s) { s->serial_kind = fakeusb::SerialKind::kEmpty; })},
         {},
         {"Received empty serial from device at usb:2207:0018:1:2"}},
        {"an unreadable serial",
         {with(fakeusb::ntb_board("X"),
               [](DeviceScript* s) { s->serial_kind = fakeusb::SerialKind::kUnreadable; })},
         {},
         {"Failed to get serial from device at usb:2207:0018:1:2"}},
        {"a serial that starts with a zero byte is empty",
         {fakeusb::ntb_board(std::string("\0ABC", 4))},
         {},
         {"Received empty serial from device at usb:2207:0018:1:2"}},
        {"a serial longer than the buffer is cut to 254 characters",
         {fakeusb::ntb_board(long_serial)},
         {{long_serial.substr(0, 254), "1"}},
         {}},
        {"an unreadable device descriptor; the next device is still listed",
         {with(fakeusb::ntb_board("NODESC"),
               [](DeviceScript* s) { s->descriptor_result = LIBUSB_ERROR_IO; }),
          board_at("NEXT", {3}, 7)},
         {{"NEXT", "3"}},
         {"Unable to get USB device descriptor: Input/Output Error"}},
        {"an unreadable active configuration",
         {with(fakeusb::ntb_board("NOCONF"),
               [](DeviceScript* s) { s->config_result = LIBUSB_ERROR_NOT_FOUND; })},
         {},
         {"Failed to get active config descriptor for device at usb:2207:0018:1:2: "
          "LIBUSB_ERROR_NOT_FOUND"}},
        {"seven three-digit ports fill the path's 27 characters",
         {board_at("DEEP", {255, 254, 253, 252, 251, 250, 249}, 2)},
         {{"DEEP", "255.254.253.252.251.250.249"}},
         {}},
        {"more than seven ports",
         {board_at("DEEPER", {1, 2, 3, 4, 5, 6, 7, 8}, 2)},
         {{"DEEPER", "<error>"}},
         {}},
        {"a device on the root bus has an empty path",
         {board_at("ROOT", {}, 2)},
         {{"ROOT", ""}},
         {}},
    };
}

class UsbHostEnumeration : public UsbHostTest,
                           public ::testing::WithParamInterface<EnumerationCase> {};

// Plugs the row's whole bus, enumerates once, then compares the list, the log and the libusb
// objects still held. A device plugged after find() would not be in the list.
TEST_P(UsbHostEnumeration, ListsWhatTheBusCarries) {
    const EnumerationCase& c = GetParam();
    for (const DeviceScript& script : c.bus) fakeusb::plug(script);
    std::vector<Listed> listed;
    // The loop runs over a copy of the list; the fixture's `devices` keeps the objects alive after
    // it, which the count of contexts below relies on.
    for (const auto& device : find()) {
        listed.push_back({device->id(), device->name()});
        EXPECT_EQ(device->type(), USB_HOST);
        EXPECT_STREQ(device->title(), "USB_DEVICE");
        // Reading the serial takes an open handle, but the object handed out must still count as
        // closed.
        EXPECT_FALSE(device->isOpened());
    }
    EXPECT_EQ(listed, c.listed);
    for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    // Every handle opened for a serial was closed again.
    fakeusb::Held h = fakeusb::held();
    EXPECT_EQ(h.handles, 0);
    // The context that enumerated was a temporary inside find() and is gone by now. Two listed
    // boards leave two contexts, and a bus with nothing to list leaves none.
    EXPECT_EQ(h.contexts, static_cast<int>(listed.size())) << "one context per device object";
}

INSTANTIATE_TEST_SUITE_P(Buses, UsbHostEnumeration, ::testing::ValuesIn(enumeration_cases()),
                         [](const ::testing::TestParamInfo<EnumerationCase>& info) {
                             // gtest takes only letters, digits and underscores in a test name, so
                             // "an empty bus" becomes an_empty_bus. The cast is needed because
                             // isalnum is undefined for a negative char.
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p) {
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

using UsbHostEnumerationFailures = UsbHostTest;

TEST_F(UsbHostEnumerationFailures, ContextThatDoesNotStart) {
    // With a board plugged in, an empty list can only come from the context that failed, not from
    // an empty bus.
    fakeusb::plug(fakeusb::ntb_board("BOARD"));
    fakeusb::set_init_results({LIBUSB_ERROR_NO_MEM});
    EXPECT_TRUE(find().empty());
    EXPECT_TRUE(
        log.has("USB Library can not be initialized: Insufficient memory", ANDROID_LOG_ERROR));
}

// Here the context does start and the list call fails after it, so TearDown also checks that this
// early way out gives the context back.
TEST_F(UsbHostEnumerationFailures, DeviceListThatCannotBeHad) {
    fakeusb::plug(fakeusb::ntb_board("BOARD"));
    fakeusb::set_device_list_results({LIBUSB_ERROR_OTHER});
    EXPECT_TRUE(find().empty());
    EXPECT_TRUE(log.has("Unable to get USB device list: Other error", ANDROID_LOG_ERROR));
}

// A device object whose own context does not start is still listed (a local app's
// "cmd:finddevs" sees it) and never opens; the process goes on.
TEST_F(UsbHostEnumerationFailures, DeviceWhoseContextDoesNotStart) {
    // A null argument to open() reaches the board with the default serial, so the refusal below
    // cannot come from a wrong id.
    fakeusb::plug(fakeusb::ntb_board(kUsbHostDefaultSerial));
    // The results are used up in order: the first start is the enumeration's context, the second
    // the device object's own.
    fakeusb::set_init_results({LIBUSB_SUCCESS, LIBUSB_ERROR_NO_MEM});
    auto device = findOne();
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(device->id(), kUsbHostDefaultSerial);
    EXPECT_TRUE(
        log.has("USB Library can not be initialized: Insufficient memory", ANDROID_LOG_ERROR));
    EXPECT_EQ(device->open(nullptr), -1);
    EXPECT_FALSE(device->isOpened());
    // The object is still alive in `devices` at this point, yet it holds no context, unlike the
    // devices listed in the table above.
    EXPECT_EQ(fakeusb::held().contexts, 0);
}

}  // namespace
}  // namespace qvtest
