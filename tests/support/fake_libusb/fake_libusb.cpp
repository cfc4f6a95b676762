// The fake's bus and its libusb_* functions. One mutex guards the whole bus; a transfer
// that has to wait releases it on the bus's condition variable, which every change of a
// queue, a claim or a plug state wakes.
#include "fake_libusb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

namespace fakeusb {

// The string descriptor index of every fake device's serial number.
constexpr uint8_t kSerialIndex = 3;

struct DeviceState {
    explicit DeviceState(const DeviceSpec& s)
        : spec(s), open_results(s.open_results.begin(), s.open_results.end()) {}

    size_t outQueued() const { return out.size() - out_head; }

    struct InItem {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        int code = 0;  // not 0: a break in the stream, no bytes
    };
    struct OutBreak {
        uint64_t at;  // position in the OUT stream
        int code;
    };

    const DeviceSpec spec;
    std::deque<int> open_results;
    std::deque<InItem> in;
    // Taken from the host's OUT transfers and not yet received by the board: out[out_head..].
    std::vector<uint8_t> out;
    size_t out_head = 0;
    uint64_t out_taken = 0;
    std::deque<OutBreak> out_breaks;
    bool unplugged = false;

    int opens = 0;
    int closes = 0;
    std::vector<int> claimed;
    std::vector<int> released;
    std::vector<int> alt_settings;
    std::vector<int> halts;
    std::vector<int> in_requests;
    std::vector<int> out_requests;
    int running = 0;
    int blocked_in = 0;
    int blocked_out = 0;
};

}  // namespace fakeusb

// The library's opaque types, as the fake keeps them.
struct libusb_context {
    std::vector<libusb_device*> devices;  // those attached when the context started
};

struct libusb_device {
    libusb_context* context;
    std::shared_ptr<fakeusb::DeviceState> state;
    int refs;  // lists, libusb_ref_device and open handles
};

struct libusb_device_handle {
    libusb_device* device;
    std::vector<int> claimed;
    int running;  // transfers inside libusb_bulk_transfer on this handle
};

namespace fakeusb {
namespace {

using Clock = std::chrono::steady_clock;

struct BusState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<DeviceState>> attached;
    std::deque<int> init_results;
    std::deque<int> list_results;
    std::set<const libusb_context*> contexts;
    std::set<const libusb_device_handle*> handles;
    Held held;
};

// Never destroyed, so that a call from a static destructor or a late thread stays safe.
BusState& bus() {
    static BusState* state = new BusState;
    return *state;
}

[[noreturn]] void misuse(const char* what) {
    fprintf(stderr, "fake libusb: %s\n", what);
    fflush(stderr);
    abort();
}

void check_context(const libusb_context* context) {
    if (!context) misuse("the default context is never used");
    if (!bus().contexts.count(context)) misuse("context used after libusb_exit");
}

void check_device(const libusb_device* device) {
    if (!device) misuse("null device");
    check_context(device->context);
    if (device->refs <= 0) misuse("device used without a reference");
}

void check_handle(const libusb_device_handle* handle) {
    if (!bus().handles.count(handle)) misuse("handle used after libusb_close");
}

int pop_result(std::deque<int>* results) {
    if (results->empty()) return 0;
    int result = results->front();
    results->pop_front();
    return result;
}

void unref_locked(libusb_device* device) {
    if (device->refs <= 0) misuse("libusb_unref_device without a reference");
    --device->refs;
    --bus().held.device_refs;
}

bool is_claimed(const libusb_device_handle* handle, int interface_number) {
    return std::find(handle->claimed.begin(), handle->claimed.end(), interface_number) !=
           handle->claimed.end();
}

const Interface* find_interface(const DeviceSpec& spec, int number) {
    for (const Interface& interface : spec.interfaces) {
        if (interface.number == number) return &interface;
    }
    return nullptr;
}

// The endpoint `address` on a claimed interface of the handle (first alternate setting).
const Endpoint* claimed_endpoint(const libusb_device_handle* handle, unsigned char address) {
    for (int number : handle->claimed) {
        const Interface* interface = find_interface(handle->device->state->spec, number);
        if (!interface || interface->alt_settings.empty()) continue;
        for (const Endpoint& endpoint : interface->alt_settings[0].endpoints) {
            if (endpoint.address == address) return &endpoint;
        }
    }
    return nullptr;
}

// Waits until `ready` holds or the transfer's timeout (0: none) has passed; false when
// the time ran out.
template <class Ready>
bool wait_for_transfer(std::unique_lock<std::mutex>& lock, unsigned int timeout_ms,
                       Clock::time_point deadline, Ready ready) {
    if (timeout_ms == 0) {
        bus().changed.wait(lock, ready);
        return true;
    }
    return bus().changed.wait_until(lock, deadline, ready);
}

// The board's bytes go out in packets of the endpoint's size, cut from each send() on its
// own, so its last packet is short when the send was not whole packets. A short packet ends
// the transfer it lands in; a packet larger than the room left overflows.
int transfer_in(std::unique_lock<std::mutex>& lock, DeviceState& s, const Endpoint& endpoint,
                unsigned char* data, int length, unsigned int timeout_ms, int* moved) {
    s.in_requests.push_back(length);
    const size_t packet_size = std::max<size_t>(endpoint.max_packet, 1);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (s.unplugged) return LIBUSB_ERROR_NO_DEVICE;
        if (*moved == length) return LIBUSB_SUCCESS;
        if (!s.in.empty()) {
            DeviceState::InItem& item = s.in.front();
            if (item.code != 0) {
                int code = item.code;
                s.in.pop_front();
                return code;
            }
            size_t packet = std::min(packet_size, item.bytes.size() - item.offset);
            bool overflow = packet > static_cast<size_t>(length - *moved);
            if (!overflow) memcpy(data + *moved, item.bytes.data() + item.offset, packet);
            item.offset += packet;
            if (item.offset == item.bytes.size()) s.in.pop_front();
            if (overflow) return LIBUSB_ERROR_OVERFLOW;
            *moved += static_cast<int>(packet);
            if (packet < packet_size) return LIBUSB_SUCCESS;
            continue;
        }
        if (s.spec.gone_when_drained) {
            s.unplugged = true;
            return LIBUSB_ERROR_NO_DEVICE;
        }
        ++s.blocked_in;
        bus().changed.notify_all();
        bool ready = wait_for_transfer(lock, timeout_ms, deadline,
                                       [&] { return s.unplugged || !s.in.empty(); });
        --s.blocked_in;
        if (!ready) return LIBUSB_ERROR_TIMEOUT;
    }
}

int transfer_out(std::unique_lock<std::mutex>& lock, DeviceState& s, const unsigned char* data,
                 int length, unsigned int timeout_ms, int* moved) {
    s.out_requests.push_back(length);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (s.unplugged) return LIBUSB_ERROR_NO_DEVICE;
        if (*moved == length) return LIBUSB_SUCCESS;
        if (!s.out_breaks.empty() && s.out_breaks.front().at <= s.out_taken) {
            int code = s.out_breaks.front().code;
            s.out_breaks.pop_front();
            return code;
        }
        size_t room = s.spec.out_capacity - std::min(s.spec.out_capacity, s.outQueued());
        if (room > 0) {
            size_t n = std::min(static_cast<size_t>(length - *moved), room);
            if (!s.out_breaks.empty()) {
                n = std::min(n, static_cast<size_t>(s.out_breaks.front().at - s.out_taken));
            }
            s.out.insert(s.out.end(), data + *moved, data + *moved + n);
            *moved += static_cast<int>(n);
            s.out_taken += n;
            bus().changed.notify_all();
            continue;
        }
        ++s.blocked_out;
        bus().changed.notify_all();
        bool ready = wait_for_transfer(lock, timeout_ms, deadline, [&] {
            return s.unplugged || s.outQueued() < s.spec.out_capacity;
        });
        --s.blocked_out;
        if (!ready) return LIBUSB_ERROR_TIMEOUT;
    }
}

libusb_config_descriptor* build_config(const DeviceSpec& spec) {
    auto* config = new libusb_config_descriptor{};
    config->bLength = LIBUSB_DT_CONFIG_SIZE;
    config->bDescriptorType = LIBUSB_DT_CONFIG;
    config->bNumInterfaces = static_cast<uint8_t>(spec.interfaces.size());
    config->bConfigurationValue = 1;
    config->bmAttributes = 0x80;
    config->MaxPower = 50;
    auto* interfaces = new libusb_interface[spec.interfaces.size()]{};
    for (size_t i = 0; i < spec.interfaces.size(); ++i) {
        const Interface& interface = spec.interfaces[i];
        auto* settings = new libusb_interface_descriptor[interface.alt_settings.size()]{};
        for (size_t a = 0; a < interface.alt_settings.size(); ++a) {
            const AltSetting& alt = interface.alt_settings[a];
            libusb_interface_descriptor& setting = settings[a];
            setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
            setting.bDescriptorType = LIBUSB_DT_INTERFACE;
            setting.bInterfaceNumber = interface.number;
            setting.bAlternateSetting = static_cast<uint8_t>(a);
            setting.bNumEndpoints = static_cast<uint8_t>(alt.endpoints.size());
            setting.bInterfaceClass = alt.interface_class;
            setting.bInterfaceSubClass = alt.interface_subclass;
            setting.bInterfaceProtocol = alt.interface_protocol;
            auto* endpoints = new libusb_endpoint_descriptor[alt.endpoints.size()]{};
            for (size_t e = 0; e < alt.endpoints.size(); ++e) {
                endpoints[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
                endpoints[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
                endpoints[e].bEndpointAddress = alt.endpoints[e].address;
                endpoints[e].bmAttributes = alt.endpoints[e].attributes;
                endpoints[e].wMaxPacketSize = alt.endpoints[e].max_packet;
            }
            setting.endpoint = endpoints;
        }
        interfaces[i].altsetting = settings;
        interfaces[i].num_altsetting = static_cast<int>(interface.alt_settings.size());
    }
    config->interface = interfaces;
    return config;
}

struct ErrorText {
    int code;
    const char* name;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE",
     "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED",
     "System call interrupted (perhaps due to signal)"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED",
     "Operation not supported or unimplemented on this platform"},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
};

const ErrorText* find_error(int code) {
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

}  // namespace

// ---- the scripting side ---------------------------------------------------------------

DeviceSpec ntb_board(const std::string& serial, std::vector<uint8_t> ports, uint8_t address) {
    DeviceSpec spec;
    spec.serial = serial;
    spec.ports = std::move(ports);
    spec.address = address;
    AltSetting ntb;
    ntb.endpoints = {{0x01}, {0x81}};
    spec.interfaces = {Interface{0, {ntb}}};
    return spec;
}

void Device::send(const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    const auto* bytes = static_cast<const uint8_t*>(data);
    state_->in.push_back(DeviceState::InItem{std::vector<uint8_t>(bytes, bytes + length), 0, 0});
    bus().changed.notify_all();
}

void Device::sendBreak(int code) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    state_->in.push_back(DeviceState::InItem{{}, 0, code});
    bus().changed.notify_all();
}

bool Device::receive(void* data, size_t length, int timeout_ms) {
    std::unique_lock<std::mutex> lock(bus().mutex);
    DeviceState& s = *state_;
    auto* into = static_cast<uint8_t*>(data);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t taken = 0;
    while (taken < length) {
        if (!bus().changed.wait_until(lock, deadline, [&] { return s.outQueued() > 0; })) {
            return false;
        }
        size_t n = std::min(length - taken, s.outQueued());
        memcpy(into + taken, s.out.data() + s.out_head, n);
        taken += n;
        s.out_head += n;
        if (s.out_head == s.out.size()) {
            s.out.clear();
            s.out_head = 0;
        }
        bus().changed.notify_all();
    }
    return true;
}

void Device::breakOutAfter(size_t after, int code) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    state_->out_breaks.push_back(DeviceState::OutBreak{state_->out_taken + after, code});
    bus().changed.notify_all();
}

void Device::unplug() {
    std::lock_guard<std::mutex> lock(bus().mutex);
    state_->unplugged = true;
    auto& attached = bus().attached;
    attached.erase(std::remove(attached.begin(), attached.end(), state_), attached.end());
    bus().changed.notify_all();
}

#define FAKEUSB_READ(field)                        \
    std::lock_guard<std::mutex> lock(bus().mutex); \
    return state_->field

int Device::opens() const {
    FAKEUSB_READ(opens);
}
int Device::closes() const {
    FAKEUSB_READ(closes);
}
std::vector<int> Device::claimed() const {
    FAKEUSB_READ(claimed);
}
std::vector<int> Device::released() const {
    FAKEUSB_READ(released);
}
std::vector<int> Device::altSettings() const {
    FAKEUSB_READ(alt_settings);
}
std::vector<int> Device::haltsCleared() const {
    FAKEUSB_READ(halts);
}
std::vector<int> Device::inRequests() const {
    FAKEUSB_READ(in_requests);
}
std::vector<int> Device::outRequests() const {
    FAKEUSB_READ(out_requests);
}
int Device::transfersRunning() const {
    FAKEUSB_READ(running);
}

#undef FAKEUSB_READ

bool Device::waitUntilBlocked(bool in, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(bus().mutex);
    const DeviceState& s = *state_;
    return bus().changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return (in ? s.blocked_in : s.blocked_out) > 0; });
}

Device plug(const DeviceSpec& spec) {
    auto state = std::make_shared<DeviceState>(spec);
    std::lock_guard<std::mutex> lock(bus().mutex);
    bus().attached.push_back(state);
    return Device(state);
}

Held held() {
    std::lock_guard<std::mutex> lock(bus().mutex);
    return bus().held;
}

std::string describe(const Held& h) {
    return "contexts " + std::to_string(h.contexts) + ", device lists " +
           std::to_string(h.device_lists) + ", device references " + std::to_string(h.device_refs) +
           ", handles " + std::to_string(h.handles) + ", configurations " +
           std::to_string(h.configs);
}

bool nothing_held() {
    Held h = held();
    return h.contexts == 0 && h.device_lists == 0 && h.device_refs == 0 && h.handles == 0 &&
           h.configs == 0;
}

void set_init_results(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    bus().init_results.assign(results.begin(), results.end());
}

void set_device_list_results(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    bus().list_results.assign(results.begin(), results.end());
}

namespace {

void clear_bus() {
    std::lock_guard<std::mutex> lock(bus().mutex);
    for (auto& state : bus().attached) state->unplugged = true;
    bus().attached.clear();
    bus().init_results.clear();
    bus().list_results.clear();
    bus().changed.notify_all();
}

}  // namespace

Bus::Bus() {
    clear_bus();
}

Bus::~Bus() {
    clear_bus();
}

}  // namespace fakeusb

// ---- the libusb functions the transport calls -------------------------------------------

using fakeusb::bus;
using fakeusb::check_device;
using fakeusb::check_handle;

int libusb_init(libusb_context** context) {
    if (!context) fakeusb::misuse("the default context is never used");
    std::lock_guard<std::mutex> lock(bus().mutex);
    int result = fakeusb::pop_result(&bus().init_results);
    if (result < 0) return result;
    auto* created = new libusb_context;
    for (auto& state : bus().attached) {
        created->devices.push_back(new libusb_device{created, state, 0});
    }
    bus().contexts.insert(created);
    ++bus().held.contexts;
    *context = created;
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* context) {
    if (!context) return;
    std::lock_guard<std::mutex> lock(bus().mutex);
    fakeusb::check_context(context);
    for (libusb_device* device : context->devices) {
        if (device->refs > 0) {
            fakeusb::misuse("libusb_exit while a device is still referenced or open");
        }
        delete device;
    }
    bus().contexts.erase(context);
    --bus().held.contexts;
    delete context;
}

ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    fakeusb::check_context(context);
    int result = fakeusb::pop_result(&bus().list_results);
    if (result < 0) return result;
    size_t count = context->devices.size();
    auto** devices = new libusb_device*[count + 1];
    for (size_t i = 0; i < count; ++i) {
        devices[i] = context->devices[i];
        ++devices[i]->refs;
        ++bus().held.device_refs;
    }
    devices[count] = nullptr;
    ++bus().held.device_lists;
    *list = devices;
    return static_cast<ssize_t>(count);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    std::lock_guard<std::mutex> lock(bus().mutex);
    if (unref_devices) {
        for (libusb_device** device = list; *device; ++device) fakeusb::unref_locked(*device);
    }
    delete[] list;
    --bus().held.device_lists;
}

libusb_device* libusb_ref_device(libusb_device* device) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    ++device->refs;
    ++bus().held.device_refs;
    return device;
}

void libusb_unref_device(libusb_device* device) {
    if (!device) return;
    std::lock_guard<std::mutex> lock(bus().mutex);
    fakeusb::unref_locked(device);
}

int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    const fakeusb::DeviceSpec& spec = device->state->spec;
    if (spec.descriptor_result < 0) return spec.descriptor_result;
    *descriptor = libusb_device_descriptor{};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->bDeviceClass = spec.device_class;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = spec.vendor_id;
    descriptor->idProduct = spec.product_id;
    descriptor->bcdDevice = 0x0100;
    descriptor->iManufacturer = 1;
    descriptor->iProduct = 2;
    descriptor->iSerialNumber = fakeusb::kSerialIndex;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t libusb_get_bus_number(libusb_device* device) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    return device->state->spec.bus;
}

uint8_t libusb_get_device_address(libusb_device* device) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    return device->state->spec.address;
}

int libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int port_numbers_len) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    const std::vector<uint8_t>& ports = device->state->spec.ports;
    if (port_numbers_len < 0 || (!port_numbers && port_numbers_len > 0)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (ports.size() > static_cast<size_t>(port_numbers_len)) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int libusb_get_active_config_descriptor(libusb_device* device, libusb_config_descriptor** config) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    const fakeusb::DeviceSpec& spec = device->state->spec;
    if (spec.config_result < 0) return spec.config_result;
    *config = fakeusb::build_config(spec);
    ++bus().held.configs;
    return LIBUSB_SUCCESS;
}

void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    if (!config) return;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            delete[] interface.altsetting[a].endpoint;
        }
        delete[] interface.altsetting;
    }
    delete[] config->interface;
    delete config;
    std::lock_guard<std::mutex> lock(bus().mutex);
    --bus().held.configs;
}

int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    fakeusb::DeviceState& state = *device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    int result = fakeusb::pop_result(&state.open_results);
    if (result < 0) return result;
    auto* opened = new libusb_device_handle{device, {}, 0};
    ++device->refs;
    ++bus().held.device_refs;
    ++bus().held.handles;
    bus().handles.insert(opened);
    ++state.opens;
    *handle = opened;
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    if (handle->running > 0) fakeusb::misuse("libusb_close while a transfer runs on the handle");
    fakeusb::unref_locked(handle->device);
    --bus().held.handles;
    bus().handles.erase(handle);
    ++handle->device->state->closes;
    delete handle;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                       unsigned char* data, int length) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    const fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (desc_index == 0 || !data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (desc_index != fakeusb::kSerialIndex) return LIBUSB_ERROR_PIPE;
    switch (state.spec.serial_kind) {
        case fakeusb::SerialKind::kUnreadable:
            return LIBUSB_ERROR_PIPE;
        case fakeusb::SerialKind::kEmpty:
            data[0] = 0;
            return 0;
        case fakeusb::SerialKind::kText:
            break;
    }
    size_t n = std::min(state.spec.serial.size(), static_cast<size_t>(length - 1));
    memcpy(data, state.spec.serial.data(), n);
    data[n] = 0;
    return static_cast<int>(n);
}

int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (state.spec.claim_result < 0) return state.spec.claim_result;
    if (!fakeusb::find_interface(state.spec, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    if (!fakeusb::is_claimed(handle, interface_number)) handle->claimed.push_back(interface_number);
    state.claimed.push_back(interface_number);
    bus().changed.notify_all();
    return LIBUSB_SUCCESS;
}

int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    fakeusb::DeviceState& state = *handle->device->state;
    state.released.push_back(interface_number);
    if (!fakeusb::is_claimed(handle, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    auto& claimed = handle->claimed;
    claimed.erase(std::remove(claimed.begin(), claimed.end(), interface_number), claimed.end());
    return state.unplugged ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                     int alternate_setting) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (!fakeusb::is_claimed(handle, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    if (state.spec.alt_setting_result < 0) return state.spec.alt_setting_result;
    const fakeusb::Interface* interface = fakeusb::find_interface(state.spec, interface_number);
    if (alternate_setting < 0 ||
        static_cast<size_t>(alternate_setting) >= interface->alt_settings.size()) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    state.alt_settings.push_back(interface_number);
    return LIBUSB_SUCCESS;
}

int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (state.spec.clear_halt_result < 0) return state.spec.clear_halt_result;
    if (!fakeusb::claimed_endpoint(handle, endpoint)) return LIBUSB_ERROR_NOT_FOUND;
    state.halts.push_back(endpoint);
    return LIBUSB_SUCCESS;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
    std::unique_lock<std::mutex> lock(bus().mutex);
    check_handle(handle);
    if (transferred) *transferred = 0;
    if (length < 0 || (!data && length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
    fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    const fakeusb::Endpoint* found = fakeusb::claimed_endpoint(handle, endpoint);
    if (!found || (found->attributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) {
        return LIBUSB_ERROR_IO;
    }
    ++handle->running;
    ++state.running;
    int moved = 0;
    int result = (endpoint & LIBUSB_ENDPOINT_IN)
                     ? fakeusb::transfer_in(lock, state, *found, data, length, timeout, &moved)
                     : fakeusb::transfer_out(lock, state, data, length, timeout, &moved);
    --handle->running;
    --state.running;
    bus().changed.notify_all();
    if (transferred) *transferred = moved;
    return result;
}

const char* libusb_error_name(int errcode) {
    const fakeusb::ErrorText* e = fakeusb::find_error(errcode);
    return e ? e->name : "**UNKNOWN**";
}

const char* libusb_strerror(int errcode) {
    const fakeusb::ErrorText* e = fakeusb::find_error(errcode);
    return e ? e->text : "**UNKNOWN**";
}
