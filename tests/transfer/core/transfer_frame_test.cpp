// The frame around the transports: type tables, the factory's list functions, the
// checksum and SIGPIPE.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "log.h"
#include "test_transport.h"
#include "transfer_context.h"
#include "transfer_header.h"
#include "transfer_interface.h"

namespace {

// USB, BT1120 and MIPI come in pairs whose members name each other, and the other valid types are
// their own peer. MAX, AUTO and numbers outside the table give an empty string and 0, not a null
// pointer, so the names can be printed unchecked.
TEST(TransferTypes, NamesAndPeers) {
    struct Case {
        int type;
        const char* name;
        int peer;
        const char* peer_name;
    } cases[] = {
        {USB_HOST, "USB_HOST", USB_DEVICE, "USB_DEVICE"},
        {USB_DEVICE, "USB_DEVICE", USB_HOST, "USB_HOST"},
        {BT1120_VI, "BT1120_VI", BT1120_VO, "BT1120_VO"},
        {BT1120_VO, "BT1120_VO", BT1120_VI, "BT1120_VI"},
        {MIPI_RX, "MIPI_RX", MIPI_TX, "MIPI_TX"},
        {MIPI_TX, "MIPI_TX", MIPI_RX, "MIPI_RX"},
        {SPI, "SPI", SPI, "SPI"},
        {PCIE, "PCIE", PCIE, "PCIE"},
        {SOCKET_CLIENT, "SOCKET_CLIENT", SOCKET_CLIENT, "SOCKET_CLIENT"},
        {SOCKET_SERVER, "SOCKET_SERVER", SOCKET_SERVER, "SOCKET_SERVER"},
        {SOCKET_PAIR, "SOCKET_PAIR", SOCKET_PAIR, "SOCKET_PAIR"},
        {CASCADE_DEVICE, "CASCADE_DEVICE", CASCADE_DEVICE, "CASCADE_DEVICE"},
        {MAX, "", 0, ""},
        {AUTO, "", 0, ""},
        {-1, "", 0, ""},
        {13, "", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(transfer_type_name(c.type), c.name) << c.type;
        EXPECT_EQ(peer_transfer_type(c.type), c.peer) << c.type;
        EXPECT_STREQ(peer_transfer_type_name(c.type), c.peer_name) << c.type;
    }
}

// title() names the peer's type, not the device's own. PCIE hides this because it is its own peer;
// the USB_DEVICE object at the end, titled "USB_HOST", shows it.
TEST(TransferInterfaceFrame, AccessorsAndTitle) {
    qvtest::TestDevice device(PCIE, "", "", std::make_shared<qvtest::TestLink>());
    EXPECT_STREQ(device.id(), "");
    EXPECT_STREQ(device.title(), "PCIE");
    EXPECT_EQ(device.type(), PCIE);
    EXPECT_FALSE(device.isOpened());
    device.setId("serial-1");
    device.setName("/dev/pcie-dev");
    EXPECT_STREQ(device.id(), "serial-1");
    EXPECT_STREQ(device.name(), "/dev/pcie-dev");
    qvtest::TestDevice gadget(USB_DEVICE, "0", "ntb", std::make_shared<qvtest::TestLink>());
    EXPECT_STREQ(gadget.title(), "USB_HOST");
}

TEST(TransferInterfaceFrame, ChecksumSwitch) {
    qvtest::TestDevice device(PCIE, "0", "x", std::make_shared<qvtest::TestLink>());
    // The default follows the log level of this run, so the expected value is computed and the
    // test holds under any TRANSFER_LOG_LEVEL. The flag then turns checksums on whatever the level
    // is.
    EXPECT_EQ(device.checksumEnabled(), get_transfer_log_level() > 3);
    device.setChecksumFlag(true);
    EXPECT_TRUE(device.checksumEnabled());
}

TEST(TransferContextFactory, ListsAndSupport) {
    // Compares the order too, so a new entry in the factory's list has to be added here.
    EXPECT_EQ(list_transfer_types(), (std::vector<int>{PCIE, USB_HOST}));
    EXPECT_TRUE(proxy_supported());
    EXPECT_TRUE(list_transfer_device_ids(SPI).empty());

    // From here to the end of the test, the factory's USB_HOST contexts find these scripted
    // devices.
    qvtest::TestTransport transport(USB_HOST);
    transport.addDevice("serial-a", "1-1");
    transport.addDevice("serial-b", "1-2");
    EXPECT_EQ(list_transfer_device_ids(USB_HOST),
              (std::vector<std::string>{"serial-a", "serial-b"}));
    auto context = create_transfer_context(USB_HOST);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->type(), USB_HOST);
    EXPECT_STREQ(context->typeName(), "USB_HOST");
    // Every enumeration builds new device objects.
    auto first = context->findDevices();
    auto second = context->findDevices();
    ASSERT_EQ(first.size(), 2u);
    // Both lists are still alive, so equal pointers could only mean a shared object and not a
    // reused address.
    EXPECT_NE(first[0], second[0]);
}

// The names of the devices that a context of `type` finds; "no context" when none is made.
std::vector<std::string> found_names(int type) {
    auto context = create_transfer_context(type);
    // A marker entry keeps a missing context apart from one that finds no devices, which returns
    // an empty list.
    if (!context) return {"no context"};
    std::vector<std::string> names;
    for (const auto& device : context->findDevices()) names.push_back(device->name());
    return names;
}

// The inner scope matters: the registration ends with the transport object, and only after that
// can the built-in client be seen.
TEST(TransferContextFactory, TestRegistrationEndsWithItsOwner) {
    {
        qvtest::TestTransport transport(SOCKET_CLIENT);
        transport.addDevice("7", "scripted");
        EXPECT_EQ(found_names(SOCKET_CLIENT), std::vector<std::string>{"scripted"});
    }
    // The built-in socket client again, with its one default device.
    EXPECT_EQ(found_names(SOCKET_CLIENT), std::vector<std::string>{"local:hopwire"});
}

TEST(TransferContextFactory, IgnoresSigpipe) {
    // An earlier test in this process may already have caused the signal to be ignored. Restoring
    // the default first makes the next call responsible for the result.
    std::signal(SIGPIPE, SIG_DFL);
    // The returned context is dropped, since only the side effect counts, and it must happen even
    // for a type that is no transport.
    create_transfer_context(MAX);
    struct sigaction action {};
    // A null new action only reads the current one.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
}

TEST(PayloadChecksum, ByteSum) {
    // 97 + 98 + 99 = 294 = 0x126. A zero or negative length adds nothing.
    EXPECT_EQ(payload_checksum("abc", 3), 0x126u);
    EXPECT_EQ(payload_checksum("abc", 0), 0u);
    EXPECT_EQ(payload_checksum("abc", -4), 0u);
    std::string high(1000, '\xff');
    // Bytes count as unsigned, giving 255000; as signed values each 0xff would subtract 1 instead.
    EXPECT_EQ(payload_checksum(high.data(), 1000), 255u * 1000);
    // Wraps in 32 bits.
    std::string many(17 * 1024 * 1024, '\xff');
    // 255 * 17825792 = 4545576960, which exceeds 32 bits by one wrap and leaves 250609664. The
    // exact sum needs 64 bits here before it is cut down.
    uint64_t exact = 255ull * many.size();
    EXPECT_EQ(payload_checksum(many.data(), static_cast<int>(many.size())),
              static_cast<uint32_t>(exact));
}

}  // namespace
