// A fake of the part of libusb 1.0 that the USB host transport calls, for test programs
// only: a program that links this library gets its libusb_* functions in place of the real
// library's (the product itself always calls the real one). Devices are scripted on one
// process-wide bus: descriptors, hubs and port paths, serial numbers, failures of single
// calls, and bulk endpoints that behave as byte queues between the host (the code under
// test) and a board (the test).
//
// It holds the code under test to what the real library needs, or to something stricter:
//   - a context sees only the devices attached when it started (no hot-plug daemon);
//   - a device is used only while a reference to it is held, a handle only until it is
//     closed (handles are freed at close, so ASan also reports a late use), and no context
//     ends with a device reference or a handle still held;
//   - a handle is never closed while a transfer runs on it;
//   - no alternate setting is set on a device known to be gone (libusb 1.0.26 breaks the
//     handle's lock then, and libusb_close aborts);
//   - bulk transfers go only to endpoints of a claimed interface; the board's bytes come
//     in packets of the endpoint's size, so a short packet ends a transfer early and an
//     IN transfer that asks for less than a packet holds overflows, as on real hardware;
//   - a transfer that finds nothing to move waits for its timeout in real time and then
//     reports the bytes it moved before.
// A misuse ends the process with a line on standard error that names it.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fakeusb {

struct Endpoint {
    uint8_t address;
    uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK;
    uint16_t max_packet = 512;
};

struct AltSetting {
    uint8_t interface_class = 0x18;
    uint8_t interface_subclass = 0x08;
    uint8_t interface_protocol = 0x01;
    std::vector<Endpoint> endpoints;
};

struct Interface {
    uint8_t number = 0;  // bInterfaceNumber
    std::vector<AltSetting> alt_settings;
};

enum class SerialKind { kText, kEmpty, kUnreadable };

struct DeviceScript {
    uint16_t vendor_id = 0x2207;
    uint16_t product_id = 0x0018;
    uint8_t device_class = 0;  // 0: defined per interface
    uint8_t bus = 1;
    uint8_t address = 2;
    std::vector<uint8_t> ports{1};  // from the root hub down
    std::vector<Interface> interfaces;
    std::string serial;
    SerialKind serial_kind = SerialKind::kText;
    // Results of single calls; 0 lets the call do its work.
    int descriptor_result = 0;
    int config_result = 0;
    std::vector<int> open_results;  // one per libusb_open, in order; 0 after them
    int claim_result = 0;
    int alt_setting_result = 0;
    int clear_halt_result = 0;
    // What the board takes from the host's OUT transfers before they have to wait.
    size_t out_capacity = 4u << 20;
    // An IN transfer that finds nothing queued ends at once as if the board had been
    // unplugged, so a run needs no real timeout (fuzzing).
    bool gone_when_drained = false;
};

// The NTB function as the USB device transport presents it: interface 0, bulk OUT 0x01
// and bulk IN 0x81, 512-byte packets (high speed).
DeviceScript ntb_board(const std::string& serial, std::vector<uint8_t> ports = {1},
                       uint8_t address = 2);

struct DeviceState;

// A device on the bus, as the board and the test see it.
class Device {
  public:
    Device() = default;
    explicit Device(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

    // ---- the board's side of the bulk endpoints
    // Bytes for the host's IN transfers, in order, in packets of the endpoint's size: the
    // last one is short unless `length` is whole packets (the USB framing always is).
    void send(const void* data, size_t length);
    void send(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }
    // The IN transfer that reaches this point of the stream ends there with `code`; with
    // LIBUSB_ERROR_TIMEOUT it reports the bytes it moved, as libusb does.
    void sendBreak(int code);
    // Takes `length` bytes of what the host wrote, waiting up to `timeout_ms` for them;
    // false (nothing taken) when they did not come.
    bool receive(void* data, size_t length, int timeout_ms);
    // The OUT transfer running when `after` more bytes have been taken ends with `code`.
    void breakOutAfter(size_t after, int code);
    // Gone: transfers running and later calls end with LIBUSB_ERROR_NO_DEVICE, and a
    // context started later does not list it.
    void unplug();

    // ---- what the host did
    int opens() const;
    int closes() const;
    std::vector<int> claimed() const;       // interface numbers, in order
    std::vector<int> released() const;      // interface numbers, in order
    std::vector<int> altSettings() const;   // interfaces put back to alternate setting 0
    std::vector<int> haltsCleared() const;  // endpoint addresses, in order
    std::vector<int> inRequests() const;    // the length of every IN transfer
    std::vector<int> outRequests() const;   // the length of every OUT transfer
    int transfersRunning() const;
    // Waits until a host transfer in this direction waits with nothing to move.
    bool waitUntilBlocked(bool in, int timeout_ms) const;

    bool valid() const { return state_ != nullptr; }

  private:
    std::shared_ptr<DeviceState> state_;
};

// Attaches a device to the bus.
Device plug(const DeviceScript& script);

// The libusb objects that the code under test holds.
struct Held {
    int contexts = 0;
    int device_lists = 0;
    int device_refs = 0;  // references taken by lists, libusb_ref_device and open handles
    int handles = 0;
    int configs = 0;
};
Held held();
std::string describe(const Held& held);
bool nothing_held();

// Results of the next libusb_init / libusb_get_device_list calls, in order; 0 after them.
void set_init_results(std::vector<int> results);
void set_device_list_results(std::vector<int> results);

// An empty bus for one test: devices unplugged and scripts cleared at start and end.
class Bus {
  public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

}  // namespace fakeusb
