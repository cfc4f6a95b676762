// The fake's libusb_* functions other than the bulk transfer: contexts, device lists and
// references, descriptors, handles, interfaces, error texts.
#include <algorithm>
#include <cstring>

#include "fake_bus.h"

namespace fakeusb {
namespace {

// Builds the tree that libusb_free_config_descriptor takes apart again: one interface array, under
// it one array of alternate settings per interface, under that one endpoint array per setting.
// Each level is its own new[], so a level added here needs its delete[] there. The braces after
// each new zero the fields that are not set below.
libusb_config_descriptor* build_config(const DeviceScript& script) {
    auto* config = new libusb_config_descriptor{};
    config->bLength = LIBUSB_DT_CONFIG_SIZE;
    config->bDescriptorType = LIBUSB_DT_CONFIG;
    config->bNumInterfaces = static_cast<uint8_t>(script.interfaces.size());
    config->bConfigurationValue = 1;
    config->bmAttributes = 0x80;
    config->MaxPower = 50;
    // An empty list still yields an array, of length zero, which delete[] accepts, so neither this
    // function nor the one that frees the tree needs a special case for it.
    auto* interfaces = new libusb_interface[script.interfaces.size()]{};
    for (size_t i = 0; i < script.interfaces.size(); ++i) {
        const Interface& interface = script.interfaces[i];
        auto* settings = new libusb_interface_descriptor[interface.alt_settings.size()]{};
        for (size_t a = 0; a < interface.alt_settings.size(); ++a) {
            const AltSetting& alt = interface.alt_settings[a];
            libusb_interface_descriptor& setting = settings[a];
            setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
            setting.bDescriptorType = LIBUSB_DT_INTERFACE;
            // The interface number comes from the script and may differ from the position i, while
            // the alternate setting's number is its position in the list. Code that takes the
            // array index for the interface number fails on a script whose interfaces are numbered
            // with gaps.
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
            // libusb declares these pointers as pointers to const, so each array is filled through
            // a local pointer first and hung into its parent when it is complete.
            setting.endpoint = endpoints;
        }
        interfaces[i].altsetting = settings;
        interfaces[i].num_altsetting = static_cast<int>(interface.alt_settings.size());
    }
    config->interface = interfaces;
    return config;
}

// One row per result code: the name goes out through libusb_error_name, the text through
// libusb_strerror.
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

// Looks for an exact match and returns a pointer into the static table, so the strings stay valid
// for the whole run and nobody frees them. A code without a row, such as a positive number, gives
// null, which both callers turn into "**UNKNOWN**".
const ErrorText* find_error(int code) {
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

}  // namespace
}  // namespace fakeusb

// ---- the libusb functions the transport calls -------------------------------------------

using fakeusb::bus;
using fakeusb::check_device;
using fakeusb::check_handle;

// Takes a snapshot of the bus: the new context gets its own libusb_device for every attached
// device, and a device plugged in later does not show up in it. The DeviceState behind it is
// shared, so an unplug or a queued byte is seen through every context.
int libusb_init(libusb_context** context) {
    if (!context) fakeusb::misuse("the default context is never used");
    std::lock_guard<std::mutex> lock(bus().mutex);
    int result = fakeusb::pop_result(&bus().init_results);
    // A scripted failure returns before anything is allocated or counted, and the caller's pointer
    // keeps its old value.
    if (result < 0) return result;
    auto* created = new libusb_context;
    for (auto& state : bus().attached) {
        // The count starts at 0 because the context's own pointer is not a reference. Whatever is
        // above 0 later belongs to the code under test, which is what libusb_exit relies on.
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
        // The context owns its devices and deletes them here, so a reference that outlived it
        // would point to freed memory. Ending the process at this place names the mistake where it
        // is made.
        if (device->refs > 0) {
            fakeusb::misuse("libusb_exit while a device is still referenced or open");
        }
        delete device;
    }
    bus().contexts.erase(context);
    --bus().held.contexts;
    delete context;
}

// Returns the number of devices, without the closing null. With two devices the array has three
// slots and the result is 2; with none it has one slot, holding null, which still has to be freed.
ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    fakeusb::check_context(context);
    int result = fakeusb::pop_result(&bus().list_results);
    if (result < 0) return result;
    size_t count = context->devices.size();
    auto** devices = new libusb_device*[count + 1];
    for (size_t i = 0; i < count; ++i) {
        devices[i] = context->devices[i];
        // Each entry carries a reference of its own, counted on the device and in the bus-wide
        // total. Both counts have to move together, since one guards libusb_exit and the other
        // feeds held().
        ++devices[i]->refs;
        ++bus().held.device_refs;
    }
    devices[count] = nullptr;
    ++bus().held.device_lists;
    *list = devices;
    return static_cast<ssize_t>(count);
}

// With unref_devices at 0 only the array goes away and the references taken by the list pass to
// the caller, who has to drop them one by one before libusb_exit.
void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    std::lock_guard<std::mutex> lock(bus().mutex);
    if (unref_devices) {
        // The walk ends at the null entry, so it has to run before the array is deleted.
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
    const fakeusb::DeviceScript& script = device->state->script;
    // A scripted failure leaves the caller's descriptor untouched.
    if (script.descriptor_result < 0) return script.descriptor_result;
    *descriptor = libusb_device_descriptor{};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    // The version fields are binary coded decimal: 0x0200 reads as USB 2.0, and 0x0100 below as
    // device release 1.00.
    descriptor->bcdUSB = 0x0200;
    descriptor->bDeviceClass = script.device_class;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = script.vendor_id;
    descriptor->idProduct = script.product_id;
    descriptor->bcdDevice = 0x0100;
    descriptor->iManufacturer = 1;
    descriptor->iProduct = 2;
    // Must be the index that libusb_get_string_descriptor_ascii answers. The manufacturer and
    // product indexes above are announced too, but reading them there ends in a pipe error.
    descriptor->iSerialNumber = fakeusb::kSerialIndex;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t libusb_get_bus_number(libusb_device* device) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    return device->state->script.bus;
}

uint8_t libusb_get_device_address(libusb_device* device) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    return device->state->script.address;
}

int libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int port_numbers_len) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    const std::vector<uint8_t>& ports = device->state->script.ports;
    if (port_numbers_len < 0 || (!port_numbers && port_numbers_len > 0)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // A path that does not fit is refused whole, not cut: ports {1, 4} with room for 1 gives
    // LIBUSB_ERROR_OVERFLOW and writes nothing, with room for 7 it writes both and returns 2.
    if (ports.size() > static_cast<size_t>(port_numbers_len)) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int libusb_get_active_config_descriptor(libusb_device* device, libusb_config_descriptor** config) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_device(device);
    const fakeusb::DeviceScript& script = device->state->script;
    if (script.config_result < 0) return script.config_result;
    *config = fakeusb::build_config(script);
    ++bus().held.configs;
    return LIBUSB_SUCCESS;
}

// Frees from the inside out, because each array is reached through the one above it. The tree
// belongs to the caller alone, so the bus is locked just for the counter at the end.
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
    // Tested before the script is consulted, so an attempt on an unplugged device does not use up
    // an entry of open_results.
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    int result = fakeusb::pop_result(&state.open_results);
    if (result < 0) return result;
    auto* opened = new libusb_device_handle{device, {}, 0};
    // The handle holds a reference of its own, so the caller may free the device list or drop its
    // own reference while the handle stays open.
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
    // A waiting transfer has released the mutex, so another thread can get here in the middle of
    // it. Deleting the handle then would leave that transfer working on freed memory.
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
    // Index 0 is refused as a parameter because USB keeps it for the table of languages, not for a
    // text.
    if (desc_index == 0 || !data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (desc_index != fakeusb::kSerialIndex) return LIBUSB_ERROR_PIPE;
    switch (state.script.serial_kind) {
        case fakeusb::SerialKind::kUnreadable:
            return LIBUSB_ERROR_PIPE;
        case fakeusb::SerialKind::kEmpty:
            // An empty serial number is a success of length 0, which the caller has to tell apart
            // from the pipe error of an unreadable one.
            data[0] = 0;
            return 0;
        case fakeusb::SerialKind::kText:
            break;
    }
    // One byte is kept for the terminator, and the returned length does not count it. Serial
    // "ABCDEF" with length 4 gives "ABC" and returns 3; with length 1 only the terminator is
    // written and the result is 0.
    size_t n = std::min(state.script.serial.size(), static_cast<size_t>(length - 1));
    memcpy(data, state.script.serial.data(), n);
    data[n] = 0;
    return static_cast<int>(n);
}

int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (state.script.claim_result < 0) return state.script.claim_result;
    if (!fakeusb::find_interface(state.script, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    // The handle keeps a set of what it holds now, the device a log of every successful claim.
    // Claiming interface 0 twice succeeds both times and leaves one entry on the handle and two in
    // the log, so one release gives it up.
    if (!fakeusb::is_claimed(handle, interface_number)) handle->claimed.push_back(interface_number);
    state.claimed.push_back(interface_number);
    bus().changed.notify_all();
    return LIBUSB_SUCCESS;
}

int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    fakeusb::DeviceState& state = *handle->device->state;
    // Logged before the check, so the test also sees a release of an interface that was not
    // claimed.
    state.released.push_back(interface_number);
    if (!fakeusb::is_claimed(handle, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    auto& claimed = handle->claimed;
    claimed.erase(std::remove(claimed.begin(), claimed.end(), interface_number), claimed.end());
    // On an unplugged device the claim is dropped all the same; only the result tells that the
    // device is gone.
    return state.unplugged ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    const fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (!fakeusb::find_interface(state.script, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    return 0;  // no kernel driver on the NTB interface
}

int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                     int alternate_setting) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    fakeusb::DeviceState& state = *handle->device->state;
    // libusb 1.0.26 answers this for a device it knows is gone by unlocking the handle's
    // lock without having taken it; libusb_close then aborts on that lock.
    if (state.unplugged) {
        fakeusb::misuse("libusb_set_interface_alt_setting on a device known to be gone");
    }
    // The claim is checked ahead of the scripted result, so a scripted failure shows only to a
    // caller that has claimed the interface.
    if (!fakeusb::is_claimed(handle, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    if (state.script.alt_setting_result < 0) return state.script.alt_setting_result;
    const fakeusb::Interface* interface = fakeusb::find_interface(state.script, interface_number);
    // Settings are counted from 0: with two of them, 0 and 1 pass and 2 is not found. The
    // interface pointer needs no null check, since a claim is accepted only for an interface in
    // the script, and the script is const.
    if (alternate_setting < 0 ||
        static_cast<size_t>(alternate_setting) >= interface->alt_settings.size()) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    state.alt_settings.push_back(interface_number);
    return LIBUSB_SUCCESS;
}

// Records the endpoint and leaves the byte queues and scripted breaks as they are. The scripted
// failure comes before the endpoint lookup, so it is reported even for an endpoint that is not
// claimed.
int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    std::lock_guard<std::mutex> lock(bus().mutex);
    check_handle(handle);
    fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (state.script.clear_halt_result < 0) return state.script.clear_halt_result;
    if (!fakeusb::claimed_endpoint(handle, endpoint)) return LIBUSB_ERROR_NOT_FOUND;
    state.halts.push_back(endpoint);
    return LIBUSB_SUCCESS;
}

const char* libusb_error_name(int errcode) {
    const fakeusb::ErrorText* e = fakeusb::find_error(errcode);
    return e ? e->name : "**UNKNOWN**";
}

const char* libusb_strerror(int errcode) {
    const fakeusb::ErrorText* e = fakeusb::find_error(errcode);
    return e ? e->text : "**UNKNOWN**";
}
