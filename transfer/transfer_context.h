// QV::TransferContext enumerates the devices of one transfer type; the factory
// create_transfer_context makes the context of a type, or runs the AUTO probe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transfer_interface.h"

namespace QV {

class TransferContext {
  public:
    explicit TransferContext(int type) : type_(type) {}
    virtual ~TransferContext() = default;

    // New device objects on every call, in the order the transport finds them; empty
    // when there are none.
    virtual std::vector<std::shared_ptr<TransferInterface>> findDevices() = 0;

    int type() const { return type_; }
    const char* typeName() const { return transfer_type_name(type_); }

  protected:
    int type_;
};

}  // namespace QV

// The context of `type` (AUTO runs the probe); null with an error line when the type has
// none. Ignores SIGPIPE process-wide from the first call on.
std::shared_ptr<QV::TransferContext> create_transfer_context(int type);
// PCIe, then the USB device side, then the USB host side: the first context whose
// enumeration finds a device; null when none does.
std::shared_ptr<QV::TransferContext> auto_create_transfer_context();

// PCIE, then USB_HOST: the types reported for "cmd:finddevs".
std::vector<int> list_transfer_types();
// The id of every device the context of `type` finds, in order; empty without a context.
std::vector<std::string> list_transfer_device_ids(int type);
bool proxy_supported();

// Test seam: makes the factory build the contexts of `type` (0..11) with `maker` instead of
// the transport registered for it; null restores the registered one. Tests only.
using TransferContextMaker = std::shared_ptr<QV::TransferContext> (*)();
void set_transfer_context_maker_for_test(int type, TransferContextMaker maker);
