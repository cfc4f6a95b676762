#include <algorithm>
#include <cstring>

#include "log.h"
#include "socket_utils.h"
#include "usb_host/usb_host.h"

namespace {

// Used when the enumeration found no endpoint addresses (a reopen of the same object).
constexpr int kForcedEndpointIn = 0x81;
constexpr int kForcedEndpointOut = 0x01;
constexpr unsigned int kForcedPacketSize = 512;
constexpr unsigned int kUnknownPacketSize = 1024;

}  // namespace

USBHostDevice::USBHostDevice(const NtbInterface& ntb, const std::string& serial,
                             const std::string& port_path)
    : TransferInterface(USB_HOST),
      interface_number(ntb.index),
      endpoint_in(ntb.endpoint_in),
      endpoint_out(ntb.endpoint_out),
      packet_size_in(ntb.packet_size),
      packet_size_out(ntb.packet_size) {
    setId(serial.c_str());
    setName(port_path.c_str());
    int result = 0;
    context = make_libusb_context(&result);
    // The device stays listed (its serial is known) but never opens; the process goes on.
    if (!context) TLOGE("USB Library can not be initialized: %s", libusb_strerror(result));
}

USBHostDevice::~USBHostDevice() {
    close();
}

int USBHostDevice::open(const char* spec) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opened_.load()) {
        TLOGW("USB host has been opened!");
        return 0;
    }
    std::string wanted = starts_with(spec, kUsbHostSpecPrefix)
                             ? std::string(spec + strlen(kUsbHostSpecPrefix))
                             : std::string(kUsbHostDefaultSerial);
    if (wanted != id_) return -1;
    if (!context) return -1;  // said at creation
    if (!findAttached(wanted)) return -1;

    int result = 0;
    handle = open_libusb_handle(device.get(), &result);
    if (!handle) {
        TLOGE("Cannot open device: %s", libusb_strerror(result));
        releaseDevice();
        return -1;
    }
    // The index within the configuration serves as the interface number: the gadget's
    // one interface has both 0.
    result = libusb_claim_interface(handle.get(), static_cast<int>(interface_number));
    if (result < 0) {
        TLOGE("Claiming interface %zu failed: %s", interface_number, libusb_strerror(result));
        releaseDevice();
        return -1;
    }
    if (endpoint_in == -1 || endpoint_out == -1) {
        endpoint_in = kForcedEndpointIn;
        endpoint_out = kForcedEndpointOut;
        packet_size_in = kForcedPacketSize;
        packet_size_out = kForcedPacketSize;
        TLOGW("Force set endpoint in = 0x%02x, out = 0x%02x, size in = %u, size out = %u",
              kForcedEndpointIn, kForcedEndpointOut, kForcedPacketSize, kForcedPacketSize);
    }
    opened_.store(true);
    return 0;
}

bool USBHostDevice::findAttached(const std::string& wanted) {
    walk_ntb_devices(
        context.get(), NtbScanLog::kOpen,
        [&](libusb_device* attached, const NtbCandidate& candidate, const std::string& serial) {
            if (serial == wanted) {
                takeDevice(attached, candidate.ntb);
                return false;
            }
            TLOGD("Find device_serial = %s, but need spec_serial = %s", serial.c_str(),
                  wanted.c_str());
            return true;
        });
    return device != nullptr;
}

void USBHostDevice::takeDevice(libusb_device* attached, const NtbInterface& found) {
    device.reset(libusb_ref_device(attached));
    if (found.index == interface_number) return;  // the endpoints stay as they are
    TLOGW("Find interface_num = %zu, but not match config interface_num = %zu", found.index,
          interface_number);
    interface_number = found.index;
    endpoint_in = found.endpoint_in;
    endpoint_out = found.endpoint_out;
}

int USBHostDevice::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_.load()) return 0;
    // From here no transfer starts, and the one still running ends within its timeout.
    transfers_.closeAndDrain(opened_);
    if (handle) resetInterface();
    releaseDevice();
    interface_number = 0;
    endpoint_in = -1;
    endpoint_out = -1;
    packet_size_in = kUnknownPacketSize;
    packet_size_out = kUnknownPacketSize;
    return 0;
}

void USBHostDevice::resetInterface() {
    int interface = static_cast<int>(interface_number);
    // Asked for an alternate setting on a device it already knows is gone (a pulled cable
    // under traffic), libusb 1.0.26 unlocks the handle's lock without having taken it,
    // and libusb_close then aborts the process on that lock. A query that takes no lock
    // tells first, and the close logs the answer libusb would have given.
    int result = libusb_kernel_driver_active(handle.get(), interface);
    if (result != LIBUSB_ERROR_NO_DEVICE) {
        result = libusb_set_interface_alt_setting(handle.get(), interface, 0);
    }
    if (result < 0) {
        TLOGW("Failed to set interface alt setting for device '%s': %s", id(),
              libusb_error_name(result));
    }
    for (int endpoint : {endpoint_in, endpoint_out}) {
        result = libusb_clear_halt(handle.get(), static_cast<unsigned char>(endpoint));
        if (result < 0) {
            TLOGW("Failed to clear halt on device '%s' endpoint 0x%x: %s", id(), endpoint,
                  libusb_error_name(result));
        }
    }
    libusb_release_interface(handle.get(), interface);
}

void USBHostDevice::releaseDevice() {
    handle.reset();
    device.reset();
}

int USBHostDevice::bulkRead(void* data, int len) {
    return bulkTransfer(true, static_cast<unsigned char*>(data), len, "read");
}

int USBHostDevice::bulkWrite(const void* data, int len) {
    // libusb takes one pointer for both directions; an OUT transfer only reads from it.
    return bulkTransfer(false, static_cast<unsigned char*>(const_cast<void*>(data)), len, "write");
}

int USBHostDevice::bulkTransfer(bool in, unsigned char* data, int len, const char* direction) {
    int remaining = len;
    while (remaining > 0) {
        int chunk = std::min(remaining, kUsbHostChunkMax);
        int transferred = 0;
        if (!transfers_.enter(opened_)) return -1;
        // Read only while counted in: close changes neither before the count is back to 0.
        unsigned char endpoint = static_cast<unsigned char>(in ? endpoint_in : endpoint_out);
        int result = libusb_bulk_transfer(handle.get(), endpoint, data, chunk, &transferred,
                                          static_cast<unsigned int>(kUsbHostTimeoutMs));
        if (!transfers_.leave(opened_)) return -1;
        if (result == LIBUSB_ERROR_TIMEOUT) {
            TLOGD("usb %s timeout!, timeout = %dms", direction, kUsbHostTimeoutMs);
        } else if (result < 0) {
            TLOGE("usb %s failed: ret = %d: %s", direction, result, libusb_error_name(result));
            return result;
        }
        // A count beyond the request would move the position off the caller's buffer.
        transferred = std::max(0, std::min(transferred, chunk));
        data += transferred;
        remaining -= transferred;
    }
    return len;
}
