/*
 * Maps transfer types to names and peers through two tables indexed by the TransferType value, and
 * holds the state that device interfaces share: id, name, open flag and checksum switch.
 */
#include "transfer_interface.h"

#include "log.h"

namespace {

const char* const kTypeNames[MAX] = {
    "USB_HOST", "USB_DEVICE", "BT1120_VI",     "BT1120_VO",     "MIPI_RX",     "MIPI_TX",
    "SPI",      "PCIE",       "SOCKET_CLIENT", "SOCKET_SERVER", "SOCKET_PAIR", "CASCADE_DEVICE",
};

// Kept symmetric, so the peer of a peer is the type itself: 0 maps to 1 and 1 maps to 0.
const int kPeerTypes[MAX] = {
    USB_DEVICE, USB_HOST, BT1120_VO,     BT1120_VI,     MIPI_TX,     MIPI_RX,
    SPI,        PCIE,     SOCKET_CLIENT, SOCKET_SERVER, SOCKET_PAIR, CASCADE_DEVICE,
};

bool is_named(int type) {
    return type >= 0 && type < MAX;
}

}  // namespace

const char* transfer_type_name(int type) {
    return is_named(type) ? kTypeNames[type] : "";
}

int peer_transfer_type(int type) {
    return is_named(type) ? kPeerTypes[type] : 0;
}

const char* peer_transfer_type_name(int type) {
    // The range is tested here too, because peer_transfer_type answers 0 for an unknown type and 0
    // would be named "USB_HOST".
    return is_named(type) ? transfer_type_name(peer_transfer_type(type)) : "";
}

TransferInterface::TransferInterface(int type)
    : opened_(false), checksum_flag_(false), type_(type) {}

TransferInterface::~TransferInterface() = default;

void TransferInterface::setId(const char* id) {
    id_ = id ? id : "";
}

void TransferInterface::setName(const char* name) {
    name_ = name ? name : "";
}

int TransferInterface::waitDelivered(int /*handle*/, uint64_t /*seqnum*/, int /*wait_ms*/) {
    return 1;
}

bool TransferInterface::checksumEnabled() const {
    return get_transfer_log_level() > 3 || checksum_flag_;
}
