// The USB device transport (USB_DEVICE): the board is a USB gadget whose FunctionFS
// function "ntb" carries the link. Its ep0 takes the function's descriptors and strings,
// ep1 (bulk OUT) brings the host's messages and ep2 (bulk IN) takes ours, in the USB
// framing (usb_framing.h). The FunctionFS mount, the configfs gadget g1 and its link to
// the function are set up outside this system.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "transfer_context.h"
#include "transfer_interface.h"
#include "usb_device/usb_ffs_handle.h"

// Where FunctionFS functions are mounted, and the one this transport serves.
constexpr const char* USB_FFS_DIR = "/dev/usb-ffs";
constexpr const char* USB_FFS_FUNCTION = "ntb";
// "/dev/usb-ffs/ntb": its presence makes an AUTO open look for a USB function.
std::string usb_ffs_function_path();

class USBGadgetContext : public QV::TransferContext {
  public:
    USBGadgetContext();
    ~USBGadgetContext() override;

    // At most one device: the "ntb" folder of USB_FFS_DIR when its ep0 is readable.
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override;
};

class USBGadgetDevice : public TransferInterface {
  public:
    // Id "0"; `name` is the function's folder.
    explicit USBGadgetDevice(const char* name);
    ~USBGadgetDevice() override;

    // Sets the function up (usb_init) and takes the process-wide handle: 0, also when
    // already open; -1 when set-up fails or another device holds the handle.
    int open(const char* spec) override;
    // Closes the bulk endpoints (ep0 stays open) and gives the handle back; -1 when not
    // open.
    int close() override;
    int reserved() override { return 0; }
    // The USB framing over ep2: the payload size, 0 without payload, -1 when not open,
    // else the failing call's result.
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override;
    // The USB framing over ep1: the payload size, 0 for an empty message, -1 when not
    // open or when the payload cannot be had, else the failing call's result.
    int read(std::shared_ptr<QV::TransferBuffer>* out) override;

  private:
    // The process-wide handle while open; null while closed.
    std::atomic<UsbFfsHandle*> ffs_{nullptr};
};
