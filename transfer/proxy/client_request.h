// Wire records of the local client protocol of the transfer client proxy. A client sends one
// ClientRequest when it connects; a "cmd:finddevs" request is answered with a count and that
// many DeviceRecords. Integers are little-endian (the machine's own order).
#pragma once

#include <cstddef>
#include <cstdint>

// The request text that asks for the device list instead of a client slot.
#define PROXY_CMD_FINDDEVS "cmd:finddevs"

struct ClientRequest {
    int32_t id;        // ignored on receipt; the proxy stores the client id here
    int32_t fd;        // ignored on receipt; the proxy stores the client's socket here
    int32_t type;      // transfer type to open in stand-alone mode
    int32_t reserved;  // kept, not read
    char spec[32];     // NUL-terminated when it fits; a peer may fill all 32 bytes
};

struct DeviceRecord {
    int32_t reserved;  // always 0
    int32_t type;      // PCIE or USB_HOST
    char id[32];       // device id, at most 31 characters, NUL-filled
};

static_assert(sizeof(ClientRequest) == 48, "ClientRequest is 48 bytes on the wire");
static_assert(offsetof(ClientRequest, id) == 0, "ClientRequest.id");
static_assert(offsetof(ClientRequest, fd) == 4, "ClientRequest.fd");
static_assert(offsetof(ClientRequest, type) == 8, "ClientRequest.type");
static_assert(offsetof(ClientRequest, reserved) == 12, "ClientRequest.reserved");
static_assert(offsetof(ClientRequest, spec) == 16, "ClientRequest.spec");
static_assert(sizeof(DeviceRecord) == 40, "DeviceRecord is 40 bytes on the wire");
static_assert(offsetof(DeviceRecord, reserved) == 0, "DeviceRecord.reserved");
static_assert(offsetof(DeviceRecord, type) == 4, "DeviceRecord.type");
static_assert(offsetof(DeviceRecord, id) == 8, "DeviceRecord.id");
