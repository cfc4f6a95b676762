#include "transfer_context.h"

#include <atomic>
#include <csignal>

#include "cascade/cascade.h"
#include "log.h"
#include "mipi/mipi_tx_device.h"
#include "pcie/pcie_device.h"
#include "socket/socket_client.h"
#include "socket/socket_server.h"
#include "usb_device/usb_gadget.h"
#include "usb_host/usb_host.h"

// Transports: one include here and one line in registered_context below.

namespace {

// The transport registered for each type. Until a transport is built, its type has no
// context and is refused like SOCKET_PAIR.
std::shared_ptr<QV::TransferContext> registered_context(int type) {
    switch (type) {
        case USB_HOST:
            return std::make_shared<USBHostContext>();
        case USB_DEVICE:
            return std::make_shared<USBGadgetContext>();
        case MIPI_TX:
            return std::make_shared<MIPITXContext>();
        case PCIE:
            return std::make_shared<PCIeContext>();
        case SOCKET_CLIENT:
            return std::make_shared<SocketClientContext>();
        case SOCKET_SERVER:
            return std::make_shared<SocketServerContext>();
        case CASCADE_DEVICE:
            return std::make_shared<CascadeContext>();
        default:
            return nullptr;
    }
}

std::atomic<TransferContextMaker> test_makers[MAX];

bool is_named(int type) {
    return type >= 0 && type < MAX;
}

bool has_context(int type) {
    switch (type) {
        case USB_HOST:
        case USB_DEVICE:
        case MIPI_TX:
        case PCIE:
        case SOCKET_CLIENT:
        case SOCKET_SERVER:
        case CASCADE_DEVICE:
            return true;
        default:
            return false;
    }
}

bool currently_unsupported(int type) {
    return type == BT1120_VI || type == BT1120_VO || type == MIPI_RX || type == SPI;
}

// The context of a type that has one, or null when its transport is not there.
std::shared_ptr<QV::TransferContext> make_context(int type) {
    if (!is_named(type) || !has_context(type)) return nullptr;
    if (TransferContextMaker maker = test_makers[type].load()) return maker();
    return registered_context(type);
}

void ignore_sigpipe() {
    // A write to a closed socket or pipe then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool finds_devices(const std::shared_ptr<QV::TransferContext>& context) {
    return context && !context->findDevices().empty();
}

}  // namespace

void set_transfer_context_maker_for_test(int type, TransferContextMaker maker) {
    if (is_named(type)) test_makers[type].store(maker);
}

std::shared_ptr<QV::TransferContext> create_transfer_context(int type) {
    ignore_sigpipe();
    if (currently_unsupported(type)) {
        TLOGE("Create transfer context failed, type:%d currently not supported!", type);
        return nullptr;
    }
    if (type == AUTO) {
        std::shared_ptr<QV::TransferContext> context = auto_create_transfer_context();
        if (!context) TLOGE("Auto create transfer failed!");
        return context;
    }
    std::shared_ptr<QV::TransferContext> context = make_context(type);
    if (!context) TLOGE("Transfer Type:%d is not supported!", type);
    return context;
}

std::shared_ptr<QV::TransferContext> auto_create_transfer_context() {
    ignore_sigpipe();
    // The device lists made here are dropped; open enumerates the chosen context again.
    std::shared_ptr<QV::TransferContext> context = make_context(PCIE);
    if (finds_devices(context)) return context;
    for (int type : {USB_DEVICE, USB_HOST}) {
        context = create_transfer_context(type);
        if (finds_devices(context)) return context;
    }
    return nullptr;
}

std::vector<int> list_transfer_types() {
    return {PCIE, USB_HOST};
}

std::vector<std::string> list_transfer_device_ids(int type) {
    std::vector<std::string> ids;
    std::shared_ptr<QV::TransferContext> context = create_transfer_context(type);
    if (!context) return ids;
    for (const auto& device : context->findDevices()) ids.emplace_back(device->id());
    return ids;
}

bool proxy_supported() {
    return true;
}
