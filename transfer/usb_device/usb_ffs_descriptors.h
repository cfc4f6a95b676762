// What the gadget writes into the function's ep0, in the kernel's FunctionFS layout
// (multi-byte fields little-endian): the descriptors of the "NTB Interface" (class 0x18,
// subclass 0x08, protocol 0x01; bulk OUT 0x01 and bulk IN 0x82) for every speed, and its
// one string. Kernels that do not take the V2 block (with super-speed and Microsoft OS
// descriptors) take the V1 block (full and high speed only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t USB_FFS_DESCRIPTORS_V2_SIZE = 144;
constexpr size_t USB_FFS_DESCRIPTORS_V1_SIZE = 62;
constexpr size_t USB_FFS_STRINGS_SIZE = 32;

const std::array<uint8_t, USB_FFS_DESCRIPTORS_V2_SIZE>& usb_ffs_descriptors_v2();
const std::array<uint8_t, USB_FFS_DESCRIPTORS_V1_SIZE>& usb_ffs_descriptors_v1();
const std::array<uint8_t, USB_FFS_STRINGS_SIZE>& usb_ffs_strings();
