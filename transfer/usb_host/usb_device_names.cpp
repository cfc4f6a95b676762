#include "usb_host/usb_device_names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "socket_utils.h"

namespace {

// libusb reports at most this many port numbers (the USB tiers below the root hub).
constexpr int kMaxPortNumbers = 7;
// Room for 27 characters and the terminating zero.
constexpr size_t kPortPathSize = 28;

}  // namespace

std::string usb_location_text(libusb_device* device, const libusb_device_descriptor& descriptor) {
    return string_printf("usb:%04x:%04x:%d:%d", descriptor.idVendor, descriptor.idProduct,
                         libusb_get_bus_number(device), libusb_get_device_address(device));
}

std::string usb_port_path(libusb_device* device) {
    uint8_t ports[kMaxPortNumbers] = {};
    int count = libusb_get_port_numbers(device, ports, kMaxPortNumbers);
    if (count == LIBUSB_ERROR_OVERFLOW) return "<error>";
    // Never trust a count beyond the array it filled.
    count = std::min(count, kMaxPortNumbers);
    char text[kPortPathSize] = {};
    size_t used = 0;
    for (int i = 0; i < count && used + 1 < sizeof(text); ++i) {
        int n = snprintf(text + used, sizeof(text) - used, i + 1 < count ? "%u." : "%u",
                         static_cast<unsigned>(ports[i]));
        if (n < 0) break;
        used = std::min(used + static_cast<size_t>(n), sizeof(text) - 1);
    }
    return text;
}
