/*
 * Finds the board's FunctionFS function and moves framed messages over its endpoints. findDevices
 * yields a device named by the function's folder; open builds the three endpoint paths from that
 * name, runs usb_init on the process-wide handle and records the device as its owner. write and
 * read put a UsbFfsCalls session around the handle and leave the framing to usb_frame_send and
 * usb_frame_receive. open and close change the handle under its own lock.
 */
#include "usb_device/usb_gadget.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "log.h"
#include "socket_utils.h"
#include "usb_device/usb_ffs_calls.h"
#include "usb_device/usb_framing.h"

namespace {

// Some filesystems report DT_UNKNOWN; only then does stat decide, and a failing stat counts as no
// directory.
bool is_directory(const dirent* entry, const std::string& path) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string usb_ffs_function_path() {
    return string_printf("%s/%s", USB_FFS_DIR, USB_FFS_FUNCTION);
}

USBGadgetContext::USBGadgetContext() : QV::TransferContext(USB_DEVICE) {}

USBGadgetContext::~USBGadgetContext() = default;

std::vector<std::shared_ptr<TransferInterface>> USBGadgetContext::findDevices() {
    std::vector<std::shared_ptr<TransferInterface>> devices;
    DIR* dir = opendir(USB_FFS_DIR);
    if (!dir) {
        TLOGW("Could not open %s directory", USB_FFS_DIR);
        return devices;
    }
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, USB_FFS_FUNCTION) != 0) continue;
        std::string path = string_printf("%s/%s", USB_FFS_DIR, entry->d_name);
        if (!is_directory(entry, path)) continue;
        // ep0 exists once FunctionFS is mounted, whereas ep1 and ep2 appear only after the
        // descriptors are written, so ep0 is the one to probe.
        if (access(string_printf("%s/ep0", path.c_str()).c_str(), R_OK) != 0) continue;
        devices.push_back(std::make_shared<USBGadgetDevice>(path.c_str()));
        break;
    }
    closedir(dir);
    return devices;
}

USBGadgetDevice::USBGadgetDevice(const char* name) : TransferInterface(USB_DEVICE) {
    setId("0");
    setName(name);
}

USBGadgetDevice::~USBGadgetDevice() {
    // ffs_ is set only by this object's own successful open, so a device that never opened leaves
    // another owner's handle alone.
    if (ffs_.load()) close();
}

int USBGadgetDevice::open(const char*) {
    if (opened_) {
        TLOGW("USB device has been opened!");
        return 0;
    }
    UsbFfsHandle& h = usb_ffs_handle();
    std::lock_guard<std::mutex> lock(h.lock);
    // The handle's descriptors are the owner's: another device would read its messages
    // and close its endpoints.
    if (h.owner) {
        TLOGE("USB function is held by another device, name = %s", name());
        return -1;
    }
    h.ep0_path = name_ + "/ep0";
    h.ep1_path = name_ + "/ep1";
    h.ep2_path = name_ + "/ep2";
    // A failure returns before owner and ffs_ are set, so the handle stays free for a later open.
    if (usb_init(&h) == -1) return -1;
    h.owner = this;
    ffs_.store(&h);
    opened_ = true;
    return 0;
}

int USBGadgetDevice::close() {
    UsbFfsHandle* h = ffs_.load();
    if (!h) return -1;
    std::lock_guard<std::mutex> lock(h->lock);
    // Cleared before the endpoints close, so that a transfer starting now is turned away by its
    // own check. The owner goes last, still under the lock: no other device can take the handle
    // half closed.
    opened_ = false;
    h->close.load()(h);
    ffs_.store(nullptr);
    h->owner = nullptr;
    return 0;
}

int USBGadgetDevice::write(std::shared_ptr<QV::TransferBuffer>* buffer) {
    UsbFfsHandle* h = ffs_.load();
    if (!h || !buffer || !*buffer) return TRANSFER_FAILED;
    // The session is taken before the open flag is looked at: a close after this point
    // ends the transfer at its next call.
    UsbFfsCalls calls(h);
    if (!opened_) return TRANSFER_FAILED;
    return usb_frame_send(calls, **buffer);
}

int USBGadgetDevice::read(std::shared_ptr<QV::TransferBuffer>* out) {
    UsbFfsHandle* h = ffs_.load();
    if (!h || !out) return TRANSFER_FAILED;
    UsbFfsCalls calls(h);
    if (!opened_) return TRANSFER_FAILED;
    return usb_frame_receive(calls, USB_DEVICE, out);
}
