// The process-wide FunctionFS state of the gadget function: its endpoint descriptors, the
// operations through which a device reaches them, and the set-up that writes the
// descriptors and strings into ep0, binds the gadget to the controller and opens the two
// bulk endpoints. One device at a time owns it (USBGadgetDevice takes `lock` around open
// and close); the functions below expect the caller to hold `lock`, except the read and
// write operations, which readers and writers call without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct UsbFfsHandle {
    // Set by kick, cleared by usb_ffs_close; nothing reads it.
    std::atomic<bool> kicked{false};
    std::atomic<int (*)(UsbFfsHandle* h, const void* data, int len)> write{nullptr};
    std::atomic<int (*)(UsbFfsHandle* h, void* data, int len)> read{nullptr};
    std::atomic<void (*)(UsbFfsHandle* h)> kick{nullptr};
    std::atomic<void (*)(UsbFfsHandle* h)> close{nullptr};
    // ep0, read-write; stays open from the first full set-up on, so descriptors, strings
    // and the controller binding are written once per process.
    int control = -1;
    std::atomic<int> bulk_out{-1};  // ep1, read-only: data from the host
    std::atomic<int> bulk_in{-1};   // ep2, write-only: data to the host
    // The bulk endpoints opened last have carried bytes: from then on a call on an
    // endpoint that the host has disabled fails instead of waiting for the host.
    std::atomic<bool> link_up{false};
    std::string ep0_path;
    std::string ep1_path;
    std::string ep2_path;

    // Open and close of any device.
    std::mutex lock;
    // The open device that holds the handle; another device's open is refused meanwhile.
    const void* owner = nullptr;
    // Grows at every close: a transfer that began before ends at its next call.
    std::atomic<uint64_t> session{0};
    // Calls of the read and write operations now running.
    std::atomic<int> calls_in_flight{0};
    // Numbers of closed bulk endpoints, kept on /dev/null until no call can still be
    // about to use them, so that no other file takes a number under a late reader.
    std::vector<int> parked;
};

// The one handle of the process.
UsbFfsHandle& usb_ffs_handle();

// Opens /dev/null for kick and closing, stores the operations, then sets the function up
// as TRANSFER_USB_DEVICE_CONFIG_BYPASS and TRANSFER_USB_DEVICE_UDC_SET_BYPASS (read at
// every call) say. 0, or -1 with every endpoint closed.
int usb_init(UsbFfsHandle* h);
// Writes descriptors and strings into ep0 and binds the controller (with `set_udc`) unless
// ep0 is open already, then opens the bulk endpoints (with `open_bulk`) in up to 3 tries
// with the binding, 5 without, a second apart.
bool init_functionfs(UsbFfsHandle* h, bool set_udc, bool open_bulk);
// The bulk endpoints of a function that someone else set up: one try, ep0 untouched.
bool open_bulk_endpoints(UsbFfsHandle* h);
// Closes all three endpoints (the bulk ones by parking their numbers).
void close_endpoints(UsbFfsHandle* h);

// The handle's operations.
int usb_ffs_read(UsbFfsHandle* h, void* data, int len);
int usb_ffs_write(UsbFfsHandle* h, const void* data, int len);
// Closes the bulk endpoints; ep0 stays open.
void usb_ffs_close(UsbFfsHandle* h);
// Clears the halt of both bulk endpoints and puts /dev/null in their place, so a reader
// or writer of them fails at its next call.
void kick(UsbFfsHandle* h);

// Test seams. Production writes ep0 with fd_write and pauses a second between tries of
// the bulk endpoints; null puts those back.
using UsbEp0Write = int (*)(int fd, const void* data, size_t len);
void set_usb_ep0_write_for_test(UsbEp0Write write);
using UsbRetryPause = void (*)();
void set_usb_retry_pause_for_test(UsbRetryPause pause);
