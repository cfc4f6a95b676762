/*
 * Lists the attached NTB devices by walking them on a short-lived libusb context and making one
 * USBHostDevice from each find.
 */
#include "log.h"
#include "usb_host/usb_device_names.h"
#include "usb_host/usb_host.h"

USBHostContext::USBHostContext() : QV::TransferContext(USB_HOST) {}

USBHostContext::~USBHostContext() = default;

std::vector<std::shared_ptr<TransferInterface>> USBHostContext::findDevices() {
    std::vector<std::shared_ptr<TransferInterface>> devices;
    // A context per enumeration: without a hot-plug daemon, libusb sees only the devices
    // that were attached when its context started.
    int result = 0;
    LibusbContext context = make_libusb_context(&result);
    if (!context) {
        TLOGE("USB Library can not be initialized: %s", libusb_strerror(result));
        return devices;
    }
    // The walk's result is not looked at: without a device list the caller gets an empty vector,
    // as when nothing is attached.
    walk_ntb_devices(
        context.get(), NtbScanLog::kEnumeration,
        [&](libusb_device* device, const NtbCandidate& candidate, const std::string& serial) {
            TLOGD("Found ntb interface at %s (interface %zu), device serial = %s",
                  candidate.location.c_str(), candidate.ntb.index, serial.c_str());
            // The device pointer is not handed on, since it belongs to the context that ends with
            // this call; open finds the device again by its serial.
            devices.push_back(
                std::make_shared<USBHostDevice>(candidate.ntb, serial, usb_port_path(device)));
            return true;
        });
    return devices;
}
