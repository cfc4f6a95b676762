#include "usb_host/usb_host.h"

// The messages move in the USB framing, which the USB device transport brings; until it is
// here the device moves none.
int USBHostDevice::write(std::shared_ptr<QV::TransferBuffer>*) {
    return TRANSFER_FAILED;
}

int USBHostDevice::read(std::shared_ptr<QV::TransferBuffer>*) {
    return TRANSFER_FAILED;
}
