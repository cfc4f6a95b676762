// The USB host transport (USB_HOST): this board is the USB host of a peer that presents the
// NTB function (interface class 0x18, subclass 0x08, protocol 0x01, a bulk IN and a bulk
// OUT endpoint), and carries the USB framing over synchronous libusb bulk transfers.
//
// USBHostContext lists every attached device with such an interface and a serial number;
// the serial is the device's id and its port path ("1.4.2") its name. USBHostDevice opens
// the device whose serial is asked for ("devid:" + serial; anything else asks for the
// default serial), claims the interface and moves messages in transfers of at most 1 MiB
// and 500 ms each, so that a close from another thread ends a waiting transfer loop
// within one of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "transfer_context.h"
#include "transfer_interface.h"
#include "usb_host/libusb_owners.h"
#include "usb_host/ntb_scan.h"
#include "usb_host/transfer_gate.h"

// The serial a spec without "devid:" (or no spec) asks for.
constexpr const char* kUsbHostDefaultSerial = "3486003256BAEEDC";
constexpr const char* kUsbHostSpecPrefix = "devid:";
// Every bulk transfer call moves at most this much and waits at most this long.
constexpr int kUsbHostChunkMax = 0x100000;
constexpr int kUsbHostTimeoutMs = 500;

class USBHostContext : public QV::TransferContext {
  public:
    USBHostContext();
    ~USBHostContext() override;
    // One new USBHostDevice per attached device with a usable NTB interface and a serial,
    // in libusb's list order; each enumeration runs on a libusb context of its own.
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override;
};

class USBHostDevice : public TransferInterface {
  public:
    // A closed device for what the enumeration found: the interface and its endpoints,
    // the serial (id) and the port path (name). Starts the device's own libusb context; a
    // device whose context does not start stays listed, with an error line, and never
    // opens.
    USBHostDevice(const NtbInterface& ntb, const std::string& serial, const std::string& port_path);
    // Closes an open device, then ends its context.
    ~USBHostDevice() override;

    // 0 on success and when open already; -1 when the spec asks for another serial, no
    // attached device has this serial, or the device cannot be opened or claimed.
    int open(const char* spec) override;
    // Ends the transfer loops, waits for a transfer call still running, puts the interface
    // back to alternate setting 0, clears both halts, releases the interface and the
    // handle. Always 0.
    int close() override;
    int reserved() override { return 0; }
    // The USB framing: the payload size, 0 for a message without payload, -1 when not open
    // or closed meanwhile, else the libusb code of the failing transfer.
    int write(std::shared_ptr<QV::TransferBuffer>* buf) override;
    // The payload length, 0 for an empty message, -1 when not open or closed meanwhile, -11
    // when the payload cannot be had, else the libusb code of the failing transfer.
    int read(std::shared_ptr<QV::TransferBuffer>* out) override;

    // Exactly `len` bytes in transfers of at most 1 MiB and 500 ms; a timeout keeps the
    // bytes it moved and the loop goes on. `len`, -1 once the device is closed, or the
    // libusb code of a failed transfer.
    int bulkRead(void* data, int len);
    int bulkWrite(const void* data, int len);

  private:
    // `in`: from the peer on the IN endpoint, else to it on the OUT endpoint.
    int bulkTransfer(bool in, unsigned char* data, int len, const char* direction);
    // Finds the device with `serial` on this device's context and takes a reference to it;
    // false when none matches.
    bool findAttached(const std::string& serial);
    // References `attached` as `device`; an interface found at another index than the
    // enumeration's replaces the interface and endpoints.
    void takeDevice(libusb_device* attached, const NtbInterface& found);
    // Puts the claimed interface back as close does and releases it.
    void resetInterface();
    // Closes the handle and drops the device reference, both when held.
    void releaseDevice();

    // Fields in the order of the transport's record.
    LibusbContext context;
    size_t interface_number = 0;
    LibusbDeviceRef device;
    LibusbHandle handle;
    int endpoint_in = -1;
    int endpoint_out = -1;
    // Recorded from the enumeration; nothing reads them.
    unsigned int packet_size_in = 1024;
    unsigned int packet_size_out = 1024;

    TransferGate transfers_;
};
