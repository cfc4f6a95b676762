// Inside the fake libusb: the state of its bus and devices, and the checks that every
// libusb_* function makes. One mutex guards the whole bus; a transfer that has to wait
// releases it on the bus's condition variable, which every change of a queue, a claim or
// a plug state wakes. Only the fake's own files include this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "fake_libusb.h"

namespace fakeusb {

// The string descriptor index of every fake device's serial number.
constexpr uint8_t kSerialIndex = 3;

struct DeviceState {
    explicit DeviceState(const DeviceScript& s)
        : script(s), open_results(s.open_results.begin(), s.open_results.end()) {}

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

    const DeviceScript script;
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

// The one bus of the process; never destroyed, so that a call from a static destructor or
// a late thread stays safe.
BusState& bus();

// Ends the process with a line that names what the code under test did wrong.
[[noreturn]] void misuse(const char* what);

// The checks every call makes before it touches an object, with the bus locked.
void check_context(const libusb_context* context);
void check_device(const libusb_device* device);
void check_handle(const libusb_device_handle* handle);

// The next scripted result, 0 when none is left.
int pop_result(std::deque<int>* results);
void unref_locked(libusb_device* device);
bool is_claimed(const libusb_device_handle* handle, int interface_number);
const Interface* find_interface(const DeviceScript& script, int number);
// The endpoint `address` on a claimed interface of the handle (first alternate setting).
const Endpoint* claimed_endpoint(const libusb_device_handle* handle, unsigned char address);

}  // namespace fakeusb
