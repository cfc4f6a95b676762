#include <pthread.h>

#include <system_error>
#include <utility>

#include "cascade/cascade.h"
#include "log.h"

namespace {

// Looks for one side while it is away, until the state is stopped. Holds the state, never
// the device, so the device may go at any time.
void reconnect(std::shared_ptr<CascadeState> state, bool host, int poll_ms) {
    pthread_setname_np(pthread_self(), host ? "cascade host" : "cascade device");
    CascadeState::Side side = host ? state->host() : state->device();
    while (state->pause(poll_ms)) {
        if (side.connected.load()) continue;
        std::shared_ptr<TransferInterface> found = open_first_device(host ? USB_HOST : USB_DEVICE);
        if (found) side.connect(found);
    }
}

// One call on a side: -1 while closed or while the side is away; a failed call drops the
// side, which then goes once the last reference does.
template <class Call>
int throughSide(const std::atomic<bool>& opened, CascadeState::Side side, Call call) {
    if (!opened.load() || !side.connected.load()) return -1;
    // Held for the call, so a close meanwhile only drops the state's reference.
    std::shared_ptr<TransferInterface> device = side.get();
    if (!device) return -1;
    int result = call(*device);
    if (result < 0) side.dropIf(device);
    return result;
}

}  // namespace

CascadeContext::CascadeContext() : QV::TransferContext(CASCADE_DEVICE) {}

CascadeContext::~CascadeContext() = default;

std::vector<std::shared_ptr<TransferInterface>> CascadeContext::findDevices() {
    return {std::make_shared<CascadeDevice>()};
}

std::shared_ptr<TransferInterface> open_first_device(int type) {
    std::shared_ptr<QV::TransferContext> context = create_transfer_context(type);
    if (!context) return nullptr;
    std::vector<std::shared_ptr<TransferInterface>> devices = context->findDevices();
    if (devices.empty()) return nullptr;
    for (const auto& device : devices) {
        if (device->open(nullptr) >= 0) {
            TLOGD("Find device id = %s, name = %s", device->id(), device->name());
            return device;
        }
    }
    const auto& last = devices.back();
    TLOGE("Transfer interface open failed!, %s: %s, name = %s", last->title(), last->id(),
          last->name());
    return nullptr;
}

CascadeDevice::CascadeDevice()
    : TransferInterface(CASCADE_DEVICE), state_(std::make_shared<CascadeState>()) {
    setId("0");
    setName("cascade-device");
}

CascadeDevice::~CascadeDevice() {
    close();
}

int CascadeDevice::open(const char*) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (opened_.load()) {
            TLOGW("Cascade device has been opened!");
            return 0;
        }
        opened_.store(true);
        state_->allowRunning();
        try {
            host_reconnect_ = std::thread(reconnect, state_, true, timing_.reconnect_poll_ms);
            device_reconnect_ = std::thread(reconnect, state_, false, timing_.reconnect_poll_ms);
        } catch (const std::system_error& e) {
            // Without both threads the cascade would never find a side: it stays closed.
            TLOGE("Cascade reconnect thread cannot be created: %s", e.what());
            stopReconnecting();
            opened_.store(false);
            return -1;
        }
    }
    // Either side may or may not have come by then.
    state_->pause(timing_.open_wait_ms);
    return 0;
}

int CascadeDevice::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.store(false);
    stopReconnecting();
    // No thread can store a side any more.
    state_->host().drop();
    state_->device().drop();
    return 0;
}

void CascadeDevice::stopReconnecting() {
    state_->stop();
    if (host_reconnect_.joinable()) host_reconnect_.join();
    if (device_reconnect_.joinable()) device_reconnect_.join();
}

int CascadeDevice::write(std::shared_ptr<QV::TransferBuffer>* buf) {
    return throughSide(opened_, state_->host(),
                       [buf](TransferInterface& host) { return host.write(buf); });
}

int CascadeDevice::read(std::shared_ptr<QV::TransferBuffer>* out) {
    return throughSide(opened_, state_->device(),
                       [out](TransferInterface& device) { return device.read(out); });
}
