/*
 * Turns libusb's init, open and list calls into owners; a negative code gives an empty owner, so
 * nothing is released that was never obtained.
 */
#include "usb_host/libusb_owners.h"

LibusbContext make_libusb_context(int* result) {
    libusb_context* context = nullptr;
    *result = libusb_init(&context);
    if (*result < 0) return nullptr;
    return LibusbContext(context);
}

LibusbHandle open_libusb_handle(libusb_device* device, int* result) {
    libusb_device_handle* handle = nullptr;
    *result = libusb_open(device, &handle);
    if (*result < 0) return nullptr;
    return LibusbHandle(handle);
}

LibusbDeviceList::LibusbDeviceList(libusb_context* context) {
    count_ = libusb_get_device_list(context, &list_);
    if (count_ < 0) list_ = nullptr;
}

LibusbDeviceList::~LibusbDeviceList() {
    // The 1 also drops the list's reference on each device.
    if (list_) libusb_free_device_list(list_, 1);
}
