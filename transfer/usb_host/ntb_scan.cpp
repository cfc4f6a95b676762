/*
 * Turns libusb's device list into NTB candidates with serial numbers and offers them to a visitor.
 * walk_ntb_devices passes each device first to find_ntb_interface, which needs only descriptors
 * and no open handle, then to read_ntb_serial, which opens the device for one string request. A
 * device that fails either step is skipped and the walk goes on, so one unreadable device does not
 * hide the rest.
 */
#include "usb_host/ntb_scan.h"

#include <algorithm>
#include <cstring>

#include "log.h"
#include "usb_host/libusb_owners.h"
#include "usb_host/usb_device_names.h"

namespace {

// The serial number is read as ASCII into this many bytes.
constexpr size_t kSerialBufferSize = 255;

bool is_ntb(const libusb_interface_descriptor& setting) {
    return setting.bInterfaceClass == kNtbInterfaceClass &&
           setting.bInterfaceSubClass == kNtbInterfaceSubclass &&
           setting.bInterfaceProtocol == kNtbInterfaceProtocol;
}

// The first bulk IN and the first bulk OUT endpoint of `setting` into *ntb (-1 for a
// missing one). The first bulk endpoint of the device's whole scan gives the packet size.
void find_bulk_endpoints(const libusb_interface_descriptor& setting, bool* packet_size_known,
                         NtbInterface* ntb) {
    // Both are cleared for each interface, so a lone IN endpoint on one interface cannot pair up
    // with a lone OUT endpoint on the next.
    ntb->endpoint_in = -1;
    ntb->endpoint_out = -1;
    // A null endpoint array counts as empty, whatever bNumEndpoints says.
    size_t endpoints = setting.endpoint ? setting.bNumEndpoints : 0;
    for (size_t e = 0; e < endpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) {
            continue;
        }
        // The flag lives in the caller and outlasts a rejected interface: if that one's first bulk
        // endpoint has 512 and the accepted one's has 1024, packet_size stays 512.
        if (!*packet_size_known) {
            ntb->packet_size = endpoint.wMaxPacketSize;
            *packet_size_known = true;
        }
        // The top bit of the address is the direction: 0x81 goes to endpoint_in, 0x01 to
        // endpoint_out. The slot keeps the whole address, direction bit included, as libusb's
        // transfer calls expect it.
        int* slot = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? &ntb->endpoint_in
                                                                     : &ntb->endpoint_out;
        if (*slot < 0) *slot = endpoint.bEndpointAddress;
    }
}

}  // namespace

// *out is written only just before the return of true, so a false leaves the caller's candidate
// untouched.
bool find_ntb_interface(libusb_device* device, NtbScanLog log, NtbCandidate* out) {
    libusb_device_descriptor descriptor{};
    int result = libusb_get_device_descriptor(device, &descriptor);
    if (result < 0) {
        TLOGW("Unable to get USB device descriptor: %s", libusb_strerror(result));
        return false;
    }
    std::string location = usb_location_text(device, descriptor);
    // Only a device whose class is defined per interface can carry the function.
    if (descriptor.bDeviceClass != LIBUSB_CLASS_PER_INTERFACE) return false;

    libusb_config_descriptor* raw_config = nullptr;
    result = libusb_get_active_config_descriptor(device, &raw_config);
    if (result < 0) {
        TLOGW("Failed to get active config descriptor for device at %s: %s", location.c_str(),
              libusb_error_name(result));
        return false;
    }
    // Owned from here on, so each return below frees the descriptor. What goes into *out is
    // copied, and nothing there points into it.
    LibusbConfig config(raw_config);

    NtbInterface ntb;
    bool packet_size_known = false;
    size_t interfaces = config->interface ? config->bNumInterfaces : 0;
    for (size_t i = 0; i < interfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        // An interface with several alternate settings is passed over without a log line, so
        // setting 0 is the only one there is to look at.
        if (interface.num_altsetting != 1 || !interface.altsetting) continue;
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        if (!is_ntb(setting)) {
            if (log == NtbScanLog::kEnumeration) {
                TLOGD("Skipping non-ntb interface at %s (interface %zu)", location.c_str(), i);
            }
            continue;
        }
        find_bulk_endpoints(setting, &packet_size_known, &ntb);
        if (ntb.endpoint_in < 0 || ntb.endpoint_out < 0) {
            TLOGD(
                "Rejecting potential ntb interface at %s(interface %zu): missing bulk endpoints "
                "(found_in = %d, found_out = %d)",
                location.c_str(), i, ntb.endpoint_in >= 0 ? 1 : 0, ntb.endpoint_out >= 0 ? 1 : 0);
            continue;
        }
        // This is the position in the configuration's array, not bInterfaceNumber; USBHostDevice
        // later claims the interface by it.
        ntb.index = i;
        out->serial_index = descriptor.iSerialNumber;
        out->location = location;
        out->ntb = ntb;
        return true;
    }
    return false;
}

bool read_ntb_serial(libusb_device* device, const NtbCandidate& candidate, std::string* serial) {
    int result = 0;
    // The handle closes on return, so the device is not kept open between the scan and a later
    // open.
    LibusbHandle handle = open_libusb_handle(device, &result);
    if (!handle) {
        TLOGW("Failed to open device at %s: %s", candidate.location.c_str(),
              libusb_strerror(result));
        return false;
    }
    unsigned char text[kSerialBufferSize] = {};
    int count = libusb_get_string_descriptor_ascii(handle.get(), candidate.serial_index, text,
                                                   static_cast<int>(sizeof(text)));
    // A device without a serial number has string index 0, which libusb refuses with a negative
    // code, so it is passed over here.
    if (count < 0) {
        TLOGW("Failed to get serial from device at %s", candidate.location.c_str());
        return false;
    }
    // Never past the buffer, whatever the count says; a zero byte ends the text.
    size_t length = strnlen(reinterpret_cast<const char*>(text),
                            std::min(static_cast<size_t>(count), sizeof(text)));
    // Reached with a count of 0 and also when the first byte is zero.
    if (length == 0) {
        TLOGW("Received empty serial from device at %s", candidate.location.c_str());
        return false;
    }
    serial->assign(reinterpret_cast<const char*>(text), length);
    return true;
}

bool walk_ntb_devices(libusb_context* context, NtbScanLog log, const NtbVisit& visit) {
    LibusbDeviceList list(context);
    if (list.result() < 0) {
        TLOGE("Unable to get USB device list: %s",
              libusb_strerror(static_cast<int>(list.result())));
        return false;
    }
    for (libusb_device* device : list) {
        NtbCandidate candidate;
        if (!find_ntb_interface(device, log, &candidate)) continue;
        std::string serial;
        // A serial that cannot be read is passed over: never listed, never a match.
        if (!read_ntb_serial(device, candidate, &serial)) continue;
        if (!visit(device, candidate, serial)) break;
    }
    // True says that a list was had, not that a device matched; a caller looking for one must note
    // the match in its visitor.
    return true;
}
