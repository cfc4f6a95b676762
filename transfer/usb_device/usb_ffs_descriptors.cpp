/*
 * Builds the descriptor and string blocks at compile time and hands out references to the finished
 * constants. The build functions append fields in wire order to a fixed-size Block, whose cursor
 * ends up as the number of bytes written. The assertions compare that cursor with the declared
 * size, which is also the length written into the block's own header, so a field added or dropped
 * without adjusting the size stops the build.
 */
#include "usb_device/usb_ffs_descriptors.h"

#include <linux/usb/functionfs.h>

namespace {

constexpr uint8_t kNtbClass = 0x18;
constexpr uint8_t kNtbSubclass = 0x08;
constexpr uint8_t kNtbProtocol = 0x01;
constexpr uint8_t kBulkOut = 0x01;  // endpoint 1, data from the host
constexpr uint8_t kBulkIn = 0x82;   // endpoint 2, data to the host
constexpr uint8_t kInterfaceString = 1;
constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr char kInterfaceName[] = "NTB Interface";

// Descriptors per speed: the interface, then each endpoint (followed at super speed by
// its companion).
constexpr uint32_t kFullSpeedCount = 3;
constexpr uint32_t kHighSpeedCount = 3;
// Interface, two endpoints and two companions; the companions are counted as descriptors of their
// own.
constexpr uint32_t kSuperSpeedCount = 5;
constexpr uint32_t kOsDescriptorCount = 1;
constexpr uint16_t kFullSpeedPacket = 64;
constexpr uint16_t kHighSpeedPacket = 512;
constexpr uint16_t kSuperSpeedPacket = 1024;
// The companion field holds the burst length minus one, so 4 allows five packets, or 5120 bytes,
// in a burst.
constexpr uint8_t kSuperSpeedBurst = 4;

// Microsoft OS descriptors: one extended compatibility ID record for interface 0.
constexpr uint8_t kOsHeaderInterface = 1;
// The 11-byte header counts itself in, followed by one 24-byte record: 35 bytes.
constexpr uint32_t kOsHeaderLength = 11 + 24;
constexpr uint16_t kOsVersion = 1;
constexpr uint16_t kOsExtendedCompatIndex = 4;

// A byte array with an append cursor. In the constant evaluation below, an append past N fails to
// compile; too few bytes leave the cursor short, which the assertions catch.
template <size_t N>
struct Block {
    std::array<uint8_t, N> bytes{};
    size_t at = 0;

    constexpr void u8(uint8_t v) { bytes[at++] = v; }
    // Low byte first whatever the machine's byte order: 1024 (0x0400) becomes 00 04.
    constexpr void le16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    constexpr void le32(uint32_t v) {
        le16(static_cast<uint16_t>(v));
        le16(static_cast<uint16_t>(v >> 16));
    }
    constexpr void zeros(size_t n) {
        for (size_t i = 0; i < n; ++i) u8(0);
    }
};

template <size_t N>
constexpr void interface_descriptor(Block<N>& b) {
    b.u8(USB_DT_INTERFACE_SIZE);
    b.u8(USB_DT_INTERFACE);
    b.u8(0);  // interface number
    b.u8(0);  // alternate setting
    b.u8(2);  // endpoints
    b.u8(kNtbClass);
    b.u8(kNtbSubclass);
    b.u8(kNtbProtocol);
    // Index of the interface's name in the strings block; 0 would mean no string.
    b.u8(kInterfaceString);
}

template <size_t N>
constexpr void endpoint_descriptor(Block<N>& b, uint8_t address, uint16_t max_packet) {
    b.u8(USB_DT_ENDPOINT_SIZE);
    b.u8(USB_DT_ENDPOINT);
    b.u8(address);
    b.u8(USB_ENDPOINT_XFER_BULK);
    b.le16(max_packet);
    b.u8(0);  // interval
}

template <size_t N>
constexpr void super_speed_companion(Block<N>& b) {
    b.u8(USB_DT_SS_EP_COMP_SIZE);
    b.u8(USB_DT_SS_ENDPOINT_COMP);
    b.u8(kSuperSpeedBurst);
    b.u8(0);    // attributes
    b.le16(0);  // bytes per interval
}

// Appends 9 + 7 + 7 = 23 bytes, or 35 at super speed with two 6-byte companions. A companion must
// directly follow the endpoint it belongs to.
template <size_t N>
constexpr void speed_descriptors(Block<N>& b, uint16_t max_packet, bool super_speed) {
    interface_descriptor(b);
    endpoint_descriptor(b, kBulkOut, max_packet);
    if (super_speed) super_speed_companion(b);
    endpoint_descriptor(b, kBulkIn, max_packet);
    if (super_speed) super_speed_companion(b);
}

template <size_t N>
constexpr void os_descriptors(Block<N>& b) {
    b.u8(kOsHeaderInterface);
    b.le32(kOsHeaderLength);
    b.le16(kOsVersion);
    b.le16(kOsExtendedCompatIndex);
    b.u8(1);     // records
    b.u8(0);     // reserved
    b.u8(0);     // first interface number
    b.u8(1);     // reserved, 1 by convention
    b.zeros(8);  // compatible ID
    b.zeros(8);  // sub-compatible ID
    b.zeros(6);  // reserved
}

// Size: 12 bytes of magic, length and flags, 16 of counts, then 23 + 23 + 35 + 35 for the three
// speeds and the OS part, 144 in all.
constexpr Block<USB_FFS_DESCRIPTORS_V2_SIZE> build_v2() {
    Block<USB_FFS_DESCRIPTORS_V2_SIZE> b;
    b.le32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    b.le32(USB_FFS_DESCRIPTORS_V2_SIZE);
    // The flags tell the kernel which counts follow and which descriptor groups to expect, so
    // flags, counts and groups must change together and keep the same order.
    b.le32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC |
           FUNCTIONFS_HAS_MS_OS_DESC);
    b.le32(kFullSpeedCount);
    b.le32(kHighSpeedCount);
    b.le32(kSuperSpeedCount);
    b.le32(kOsDescriptorCount);
    speed_descriptors(b, kFullSpeedPacket, false);
    speed_descriptors(b, kHighSpeedPacket, false);
    speed_descriptors(b, kSuperSpeedPacket, true);
    os_descriptors(b);
    return b;
}

// This layout has no flags word: a 16-byte header with two fixed counts, then 2 * 23 bytes, makes
// 62.
constexpr Block<USB_FFS_DESCRIPTORS_V1_SIZE> build_v1() {
    Block<USB_FFS_DESCRIPTORS_V1_SIZE> b;
    b.le32(FUNCTIONFS_DESCRIPTORS_MAGIC);
    b.le32(USB_FFS_DESCRIPTORS_V1_SIZE);
    b.le32(kFullSpeedCount);
    b.le32(kHighSpeedCount);
    speed_descriptors(b, kFullSpeedPacket, false);
    speed_descriptors(b, kHighSpeedPacket, false);
    return b;
}

constexpr Block<USB_FFS_STRINGS_SIZE> build_strings() {
    Block<USB_FFS_STRINGS_SIZE> b;
    b.le32(FUNCTIONFS_STRINGS_MAGIC);
    b.le32(USB_FFS_STRINGS_SIZE);
    b.le32(1);  // strings per language
    b.le32(1);  // languages
    b.le16(kLanguageEnglishUs);
    // The loop covers the whole array, terminator included: 14 bytes after the 16-byte header and
    // the 2-byte language code give 32.
    for (char c : kInterfaceName) b.u8(static_cast<uint8_t>(c));  // with its zero byte
    return b;
}

constexpr auto kV2 = build_v2();
constexpr auto kV1 = build_v1();
constexpr auto kStrings = build_strings();
static_assert(kV2.at == USB_FFS_DESCRIPTORS_V2_SIZE, "the V2 block is filled exactly");
static_assert(kV1.at == USB_FFS_DESCRIPTORS_V1_SIZE, "the V1 block is filled exactly");
static_assert(kStrings.at == USB_FFS_STRINGS_SIZE, "the strings block is filled exactly");

}  // namespace

// The reference is to a constant with static storage, so it stays valid for the life of the
// process.
const std::array<uint8_t, USB_FFS_DESCRIPTORS_V2_SIZE>& usb_ffs_descriptors_v2() {
    return kV2.bytes;
}

const std::array<uint8_t, USB_FFS_DESCRIPTORS_V1_SIZE>& usb_ffs_descriptors_v1() {
    return kV1.bytes;
}

const std::array<uint8_t, USB_FFS_STRINGS_SIZE>& usb_ffs_strings() {
    return kStrings.bytes;
}
