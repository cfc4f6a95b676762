// The fake's bus: its checks, and the side that tests script devices and boards on.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_bus.h"

namespace fakeusb {

// The state is allocated once and never deleted, so it can still be used by threads or static
// destructors that run late in process exit.
BusState& bus() {
    static BusState* state = new BusState;
    return *state;
}

// Ends the process at the wrong call, so the stack shows who made it. Being noreturn, it lets the
// checks below go on without an else branch.
[[noreturn]] void misuse(const char* what) {
    fprintf(stderr, "fake libusb: %s\n", what);
    fflush(stderr);
    abort();
}

// Looks the pointer up without dereferencing it, so a context that was already freed can still be
// reported. Like the other helpers here it takes no lock, although it reads shared bus state; the
// caller must hold bus().mutex.
void check_context(const libusb_context* context) {
    if (!context) misuse("the default context is never used");
    if (!bus().contexts.count(context)) misuse("context used after libusb_exit");
}

// The null test must come first, since the later checks read the record.
void check_device(const libusb_device* device) {
    if (!device) misuse("null device");
    check_context(device->context);
    if (device->refs <= 0) misuse("device used without a reference");
}

void check_handle(const libusb_device_handle* handle) {
    if (!bus().handles.count(handle)) misuse("handle used after libusb_close");
}

// Takes the next scripted result, or 0, which is success in libusb, once the script is used up.
// With {-1, 0} queued, the first call gives -1 and every later one 0.
int pop_result(std::deque<int>* results) {
    if (results->empty()) return 0;
    int result = results->front();
    results->pop_front();
    return result;
}

// Lowers the device's own count and the bus total together; held() reports the total, so the two
// must change in step. The record is not freed here.
void unref_locked(libusb_device* device) {
    if (device->refs <= 0) misuse("libusb_unref_device without a reference");
    --device->refs;
    --bus().held.device_refs;
}

bool is_claimed(const libusb_device_handle* handle, int interface_number) {
    return std::find(handle->claimed.begin(), handle->claimed.end(), interface_number) !=
           handle->claimed.end();
}

// Searches by interface number, not by position in the list. The result points into the script and
// is valid only while its interface list is unchanged.
const Interface* find_interface(const DeviceScript& script, int number) {
    for (const Interface& interface : script.interfaces) {
        if (interface.number == number) return &interface;
    }
    return nullptr;
}

// Finds an endpoint only through interfaces the handle has claimed, so an address on an unclaimed
// interface gives null. Only the first alternate setting of each interface is searched, whichever
// one was selected.
const Endpoint* claimed_endpoint(const libusb_device_handle* handle, unsigned char address) {
    for (int number : handle->claimed) {
        const Interface* interface = find_interface(handle->device->state->script, number);
        if (!interface || interface->alt_settings.empty()) continue;
        for (const Endpoint& endpoint : interface->alt_settings[0].endpoints) {
            if (endpoint.address == address) return &endpoint;
        }
    }
    return nullptr;
}

// ---- the scripting side ---------------------------------------------------------------

DeviceScript ntb_board(const std::string& serial, std::vector<uint8_t> ports, uint8_t address) {
    DeviceScript script;
    script.serial = serial;
    script.ports = std::move(ports);
    script.address = address;
    AltSetting ntb;
    // One endpoint each way: in USB the top bit of the address marks IN, so 0x01 carries host to
    // board and 0x81 board to host.
    ntb.endpoints = {{0x01}, {0x81}};
    script.interfaces = {Interface{0, {ntb}}};
    return script;
}

void Device::send(const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied, so the caller may reuse its buffer at once. The last field is the
    // break code, 0 for plain data.
    state_->in.push_back(DeviceState::InItem{std::vector<uint8_t>(bytes, bytes + length), 0, 0});
    bus().changed.notify_all();
}

void Device::sendBreak(int code) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    // Shares the queue with data, so the break keeps its place behind what was sent before it.
    state_->in.push_back(DeviceState::InItem{{}, 0, code});
    bus().changed.notify_all();
}

// Fills the whole buffer or returns false. Bytes may arrive in pieces: asked for 1024 with 512
// queued, it takes 512 and waits for the rest. On a timeout the bytes already taken are gone from
// the queue, so a second call does not start again at the beginning. A length of 0 succeeds at
// once.
bool Device::receive(void* data, size_t length, int timeout_ms) {
    std::unique_lock<std::mutex> lock(bus().mutex);
    DeviceState& s = *state_;
    auto* into = static_cast<uint8_t*>(data);
    // Set once before the loop, so the timeout limits the whole read and not each piece.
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
        // Taken bytes go once they are a good part of the buffer, so that a board that
        // never quite catches up does not grow it without end.
        if (s.out_head == s.out.size() || s.out_head >= s.script.out_capacity) {
            s.out.erase(s.out.begin(), s.out.begin() + static_cast<std::ptrdiff_t>(s.out_head));
            s.out_head = 0;
        }
        bus().changed.notify_all();
    }
    return true;
}

void Device::breakOutAfter(size_t after, int code) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    // Stored as an absolute position: with out_taken at 2048 and after at 1024, the break is at
    // 3072 and stays there as out_taken grows.
    state_->out_breaks.push_back(DeviceState::OutBreak{state_->out_taken + after, code});
    bus().changed.notify_all();
}

void Device::unplug() {
    std::lock_guard<std::mutex> lock(bus().mutex);
    state_->unplugged = true;
    auto& attached = bus().attached;
    // Drops only the bus's pointer; this Device keeps the state alive, so its counters can still
    // be read after unplugging.
    attached.erase(std::remove(attached.begin(), attached.end(), state_), attached.end());
    bus().changed.notify_all();
}

// Body of the getters below. They return by value, so the field is copied before the lock is
// released. The macro omits the last semicolon, which each use supplies.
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

// Waits until at least one transfer is blocked in the chosen direction; false means the time ran
// out. The answer describes the moment of the check, since the lock is released on return.
bool Device::waitUntilBlocked(bool in, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(bus().mutex);
    const DeviceState& s = *state_;
    return bus().changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return (in ? s.blocked_in : s.blocked_out) > 0; });
}

Device plug(const DeviceScript& script) {
    // Each call makes a separate state, so one script can be plugged several times as independent
    // devices.
    auto state = std::make_shared<DeviceState>(script);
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
    // One snapshot, so all five counts belong to the same moment. held() locks the bus, so calling
    // this with the mutex already held would deadlock.
    Held h = held();
    return h.contexts == 0 && h.device_lists == 0 && h.device_refs == 0 && h.handles == 0 &&
           h.configs == 0;
}

void set_init_results(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    // Replaces results left from an earlier call instead of adding to them.
    bus().init_results.assign(results.begin(), results.end());
}

void set_device_list_results(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    bus().list_results.assign(results.begin(), results.end());
}

namespace {

// Marks each device before dropping it, because a Device kept by a test shares that state and must
// see it as unplugged. Contexts, handles and the held counts are not reset, so something left open
// still shows in nothing_held() afterwards.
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
    // Clearing at both ends gives a test an empty bus at the start and leaves no devices or
    // scripted results behind.
    clear_bus();
}

Bus::~Bus() {
    clear_bus();
}

}  // namespace fakeusb
