// The walk over one attached device that both the enumeration and USBHostDevice::open
// make: its descriptor, its class, its active configuration and, in it, the first
// interface that is an NTB function with a bulk IN and a bulk OUT endpoint; then, on a
// handle opened for a moment, its serial number.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The interface that the USB device transport presents on the other board.
constexpr uint8_t kNtbInterfaceClass = 0x18;
constexpr uint8_t kNtbInterfaceSubclass = 0x08;
constexpr uint8_t kNtbInterfaceProtocol = 0x01;

struct NtbInterface {
    size_t index = 0;  // within the active configuration
    int endpoint_in = -1;
    int endpoint_out = -1;
    // Of the first bulk endpoint met in the device's scan, whatever interface it is on.
    unsigned int packet_size = 0;
};

struct NtbCandidate {
    uint8_t serial_index = 0;  // of the serial number string
    std::string location;      // "usb:vid:pid:bus:address", for log lines
    NtbInterface ntb;
};

// Only the enumeration names the interfaces of another class that it passes over.
enum class NtbScanLog { kEnumeration, kOpen };

// True with *out when `device` has a usable NTB interface; false (with the warning or
// debug line that says why, if any) when the device is passed over.
bool find_ntb_interface(libusb_device* device, NtbScanLog log, NtbCandidate* out);

// Opens `device` briefly and reads its serial number. True with *serial when it has one of
// at least one character; false after the warning that says why not.
bool read_ntb_serial(libusb_device* device, const NtbCandidate& candidate, std::string* serial);

// Called for each attached device with a usable NTB interface and a serial, while the
// device list still holds the device; false ends the walk.
using NtbVisit = std::function<bool(libusb_device* device, const NtbCandidate& candidate,
                                    const std::string& serial)>;

// Walks the devices attached when `context` started, in list order, as the enumeration
// and USBHostDevice::open do. False, after the error line, when there is no device list.
bool walk_ntb_devices(libusb_context* context, NtbScanLog log, const NtbVisit& visit);
