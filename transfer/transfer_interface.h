// The frame every transport fits: transfer types with their name and peer tables, the
// layer's result codes, and TransferInterface, the per-device transport that a
// QV::TransferContext finds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "transfer_buffer.h"

// MAX is also the number of named types (USB_HOST .. CASCADE_DEVICE).
enum TransferType : int32_t {
    USB_HOST = 0,
    USB_DEVICE = 1,
    BT1120_VI = 2,
    BT1120_VO = 3,
    MIPI_RX = 4,
    MIPI_TX = 5,
    SPI = 6,
    PCIE = 7,
    SOCKET_CLIENT = 8,
    SOCKET_SERVER = 9,
    SOCKET_PAIR = 10,
    CASCADE_DEVICE = 11,
    MAX = 12,
    AUTO = 255,
};

// Results: 0 or a positive count, descriptor or length on success; these on failure.
constexpr int TRANSFER_FAILED = -1;
constexpr int TRANSFER_INVALID = -2;
constexpr int TRANSFER_NOT_OPENED = -4;
constexpr int TRANSFER_PEER_CLOSED = -9;
constexpr int TRANSFER_NO_MEMORY = -11;
constexpr int TRANSFER_UNSUPPORTED = -12;

// Name of 0..11 ("USB_HOST" ...); "" for any other value.
const char* transfer_type_name(int type);
// Peer type of 0..11 (USB_HOST/USB_DEVICE, BT1120_VI/BT1120_VO and MIPI_RX/MIPI_TX swap,
// the rest map to themselves); 0 for any other value.
int peer_transfer_type(int type);
// transfer_type_name of the peer type for 0..11; "" otherwise.
const char* peer_transfer_type_name(int type);

class TransferInterface {
  public:
    explicit TransferInterface(int type);
    virtual ~TransferInterface();

    // Opens the device; `spec` may be null (the transport then uses its name or a
    // default). >= 0 on success (a descriptor or 0), negative on failure.
    virtual int open(const char* spec) = 0;
    virtual int close() = 0;
    // 0 in every transport; nothing calls it.
    virtual int reserved() = 0;
    // Sends the 1024-byte header block, then `size` payload bytes (padded as the transport
    // needs). The payload size when the whole message went out, 0 for a message without
    // payload, negative on failure.
    virtual int write(std::shared_ptr<QV::TransferBuffer>* buffer) = 0;
    // Makes a buffer (QV::TransferBuffer::create with this type), fills its header block
    // from the wire, then data_length payload bytes. The payload size, 0 for a header-only
    // message, negative on failure; at 0 or more `*out` holds the received buffer.
    // TRANSFER_NO_MEMORY means this one message could not be allocated: the transport has
    // read past it, `*out` holds its header block, and the next read gets the next one.
    virtual int read(std::shared_ptr<QV::TransferBuffer>* out) = 0;
    // Waits at most `wait_ms` until the message numbered `seqnum` that was written to
    // `handle` has reached that handle's end: 1 when it has, 0 when it cannot now (gone,
    // or still on its way). A transport whose write puts the message on the wire has
    // delivered it once the write returned: 1 at once.
    virtual int waitDelivered(int handle, uint64_t seqnum, int wait_ms);

    const char* id() const { return id_.c_str(); }
    const char* name() const { return name_.c_str(); }
    void setId(const char* id);
    void setName(const char* name);
    int type() const { return type_; }
    // The peer's type name: a USB_DEVICE interface is titled "USB_HOST".
    const char* title() const { return peer_transfer_type_name(type_); }
    // Level above 3, or the device's own switch.
    bool checksumEnabled() const;
    bool isOpened() const { return opened_.load(); }

    TransferInterface(const TransferInterface&) = delete;
    TransferInterface& operator=(const TransferInterface&) = delete;

  protected:
    // Read by reader and writer threads while another thread's close may clear it.
    std::atomic<bool> opened_;
    bool checksum_flag_;
    int type_;
    std::string id_;
    std::string name_;
    std::mutex mutex_;
};
