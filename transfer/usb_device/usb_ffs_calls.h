// The USB framing's calls on the gadget side: reads and writes of the bulk endpoints
// through the FunctionFS handle's operations, for one message. A failing call is logged
// here; a call after the handle was closed (or closed and opened again) since the message
// began fails quietly, so a transfer never runs on into the next session.
#pragma once

#include <cstdint>

#include "usb_device/usb_ffs_handle.h"
#include "usb_device/usb_framing.h"

class UsbFfsCalls : public UsbEndpointCalls {
  public:
    explicit UsbFfsCalls(UsbFfsHandle* h);

    // A write that moves nothing is a failure: the endpoint would take the same call again
    // and again.
    int send(const void* data, int len) override;
    // A 0-byte read is handed on, to be made again.
    int receive(void* data, int len) override;

    // The handle has been closed since this message began.
    bool closedMeanwhile() const;

  private:
    UsbFfsHandle* h_;
    uint64_t session_;
};
