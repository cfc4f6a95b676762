/*
 * Carries the endpoint calls of one message through the handle's current operations and turns
 * results into failures once the handle's session has moved on.
 */
#include "usb_device/usb_ffs_calls.h"

#include <errno.h>

#include <cstring>

#include "log.h"
#include "transfer_interface.h"

UsbFfsCalls::UsbFfsCalls(UsbFfsHandle* h) : h_(h), session_(h->session.load()) {}

bool UsbFfsCalls::closedMeanwhile() const {
    return h_->session.load() != session_;
}

int UsbFfsCalls::send(const void* data, int len) {
    int r = h_->write.load()(h_, data, len);
    // A 0-byte write sets no errno, so EIO stands in for the log.
    int error = r == 0 ? EIO : errno;
    // Tested before the result, so even a successful write fails after a close.
    if (closedMeanwhile()) return TRANSFER_FAILED;
    if (r > 0) return r;
    TLOGE("USB write failed: ret = %d: %s", r, strerror(error));
    return r < 0 ? r : TRANSFER_FAILED;
}

int UsbFfsCalls::receive(void* data, int len) {
    int r = h_->read.load()(h_, data, len);
    int error = errno;
    if (closedMeanwhile()) return TRANSFER_FAILED;
    if (r < 0) TLOGE("USB read failed: ret = %d: %s", r, strerror(error));
    return r;
}
