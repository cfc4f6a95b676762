// A link of one scripted device for tests and fuzz targets that drive the transfer server
// in process: a context that finds one new device each time it enumerates, registered
// for a transfer type through the factory's test seam, and a device that takes every
// write whole and never has anything to read.
#pragma once

#include <memory>
#include <vector>

#include "transfer_context.h"
#include "transfer_interface.h"

namespace qvtest {

// Finds one default-constructed Device per enumeration.
template <int Type, typename Device>
class OneDeviceContext : public QV::TransferContext {
  public:
    OneDeviceContext() : QV::TransferContext(Type) {}
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override {
        return {std::make_shared<Device>()};
    }
};

template <int Type, typename Device>
std::shared_ptr<QV::TransferContext> makeOneDeviceContext() {
    return std::make_shared<OneDeviceContext<Type, Device>>();
}

// From now on, a link opened as `Type` talks to one new Device.
template <int Type, typename Device>
void useOneDeviceLink() {
    set_transfer_context_maker_for_test(Type, makeOneDeviceContext<Type, Device>);
}

// Every write goes out whole; a read fails, as on a link whose peer never speaks.
template <int Type>
class SinkDevice : public TransferInterface {
  public:
    SinkDevice() : TransferInterface(Type) {}
    int open(const char*) override { return 0; }
    int close() override { return 0; }
    int reserved() override { return 0; }
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override {
        return static_cast<int>((*buffer)->size());
    }
    int read(std::shared_ptr<QV::TransferBuffer>*) override { return TRANSFER_FAILED; }
};

}  // namespace qvtest
