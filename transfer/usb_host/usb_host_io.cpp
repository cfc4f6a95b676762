#include "usb_device/usb_framing.h"
#include "usb_host/usb_host.h"

namespace {

// The USB framing's calls on the host side: every piece (at most 1 MiB) moves in one bulk
// loop, which waits out timeouts and logs its own failures.
class BulkCalls : public UsbEndpointCalls {
  public:
    explicit BulkCalls(USBHostDevice* device) : device_(device) {}
    int send(const void* data, int len) override { return device_->bulkWrite(data, len); }
    int receive(void* data, int len) override { return device_->bulkRead(data, len); }

  private:
    USBHostDevice* device_;
};

}  // namespace

int USBHostDevice::write(std::shared_ptr<QV::TransferBuffer>* buf) {
    if (!opened_.load() || !buf || !*buf) return TRANSFER_FAILED;
    BulkCalls calls(this);
    return usb_frame_send(calls, **buf);
}

int USBHostDevice::read(std::shared_ptr<QV::TransferBuffer>* out) {
    if (!opened_.load() || !out) return TRANSFER_FAILED;
    BulkCalls calls(this);
    return usb_frame_receive(calls, USB_HOST, out);
}
