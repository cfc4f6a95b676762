// Owners of the libusb objects the USB host transport holds: a context, a device list, a
// configuration descriptor, a device reference and an open handle each end with their
// owner, on every path out.
#pragma once

#include <libusb.h>
#include <sys/types.h>

#include <memory>

struct LibusbContextEnd {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
using LibusbContext = std::unique_ptr<libusb_context, LibusbContextEnd>;

// A context of its own; null with libusb's code in *result when it cannot start.
LibusbContext make_libusb_context(int* result);

struct LibusbHandleClose {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using LibusbHandle = std::unique_ptr<libusb_device_handle, LibusbHandleClose>;

// An open handle on `device`; null with libusb's code in *result when it does not open.
LibusbHandle open_libusb_handle(libusb_device* device, int* result);

struct LibusbDeviceUnref {
    void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
// A reference of our own to a device, so that it outlives the list it came from.
using LibusbDeviceRef = std::unique_ptr<libusb_device, LibusbDeviceUnref>;

struct LibusbConfigFree {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};
using LibusbConfig = std::unique_ptr<libusb_config_descriptor, LibusbConfigFree>;

// The devices attached when `context` started; freed with their list references dropped.
class LibusbDeviceList {
  public:
    explicit LibusbDeviceList(libusb_context* context);
    ~LibusbDeviceList();

    // The count of devices, or libusb's negative code when no list could be had.
    ssize_t result() const { return count_; }
    libusb_device* const* begin() const { return list_; }
    libusb_device* const* end() const { return list_ + (count_ > 0 ? count_ : 0); }

    LibusbDeviceList(const LibusbDeviceList&) = delete;
    LibusbDeviceList& operator=(const LibusbDeviceList&) = delete;

  private:
    libusb_device** list_ = nullptr;
    ssize_t count_ = 0;
};
