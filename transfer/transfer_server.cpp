/*
 * Runs one link to a device: open picks a transport and the first of its devices that opens, recv
 * turns incoming frames into handle and buffer pairs, and send frames outgoing ones. Both
 * directions meet in handle_states_ under map_lock_: recv marks a handle closed on a message
 * without payload, and sends check that state first. send_lock_ covers a whole send and is marked
 * with the point it has reached, which sendInPlaceOf takes into account. An open must succeed
 * before recv or send can work.
 */
#include "transfer_server.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "log.h"
#include "pcie/pcie_device.h"
#include "usb_device/usb_gadget.h"

namespace QV {

namespace {

constexpr const char* kTransferVersion = "Transfer version 2.1.0 (2733290@2021-05-14T19:16:29)";

// Numbers every message sent by the process, across all handles.
std::atomic<uint64_t> next_seqnum{0};

bool exists(const char* path) {
    return access(path, F_OK) == 0;
}

// One existing path is enough to keep AUTO or USB_DEVICE; only when both are missing does the type
// change. Other types pass through without a look at the paths.
int resolve_type(int type) {
    // Without the USB device transport's FunctionFS function and the PCIe endpoint driver's
    // node, an AUTO (or USB_DEVICE) open uses the socket server.
    if ((type == AUTO || type == USB_DEVICE) && !exists(usb_ffs_function_path().c_str()) &&
        !exists(pcie_device_path().c_str())) {
        return SOCKET_SERVER;
    }
    return type;
}

}  // namespace

std::shared_ptr<TransferServer> TransferServer::create() {
    return std::make_shared<TransferServer>();
}

TransferServer::TransferServer() : opened_(false), fd_(-1), type_(0) {}

TransferServer::~TransferServer() {
    close();
}

int TransferServer::open(int type, const char* param) {
    // A second open keeps the current link, ignores its arguments and returns the same descriptor.
    if (opened_) return fd_;
    transfer_log_always(ANDROID_LOG_INFO, "Starting NPU Transfer Server, %s", kTransferVersion);

    type = resolve_type(type);
    std::shared_ptr<TransferContext> context = create_transfer_context(type);
    if (!context) return TRANSFER_NOT_OPENED;

    std::vector<std::shared_ptr<TransferInterface>> devices = context->findDevices();
    if (devices.empty()) {
        TLOGE("Transfer interface not found!, %s:%d", context->typeName(), context->type());
        return TRANSFER_NOT_OPENED;
    }

    int result = TRANSFER_NOT_OPENED;
    for (const auto& device : devices) {
        result = device->open(param);
        // A device that fails is skipped. If none opens, the caller gets the code of the last one
        // tried.
        if (result < 0) continue;
        TLOGD("Find device id = %s, name = %s", device->id(), device->name());
        TLOGD("Transfer interface successfully opened, fd = %d, id = %s, title = %s, name = %s",
              result, device->id(), device->title(), device->name());
        fd_ = result;
        // This is the type after resolve_type, so an AUTO open that was not redirected stores
        // AUTO, not the type the probe settled on.
        type_ = type;
        context_ = context;
        device_ = device;
        opened_ = true;
        return result;
    }
    const auto& last = devices.back();
    TLOGE("Transfer interface open failed!, %s: %s, name = %s", last->title(), last->id(),
          last->name());
    return result;
}

// Returns a shared owner, so the device object stays alive for the calling method after close
// resets device_.
std::shared_ptr<TransferInterface> TransferServer::currentDevice() {
    std::shared_ptr<TransferInterface> device = device_;
    if (!device) TLOGE("Please open transfer first!");
    return device;
}

int TransferServer::handleState(int handle, bool try_only) {
    std::unique_lock<std::mutex> lock(map_lock_, std::defer_lock);
    if (!try_only) {
        lock.lock();
    } else if (!lock.try_lock()) {
        // A holder stopped for good may keep the map, maybe half-changed: the message
        // goes out without the closed-handle check rather than not at all.
        return kHandleOpen;
    }
    // emplace adds an open entry for a new handle but leaves an existing one alone, so a handle
    // marked closed is not reopened by sending to it.
    return handle_states_.emplace(handle, kHandleOpen).first->second;
}

int TransferServer::recv(TransferMessage* out) {
    std::shared_ptr<TransferInterface> device = currentDevice();
    if (!device) return TRANSFER_NOT_OPENED;

    std::shared_ptr<TransferBuffer> buffer;
    int result = device->read(&buffer);
    // The transport's error codes go through unchanged, and out is left as it was.
    if (result < 0) return result;
    // A transport that claims success must hand over a buffer with its header block.
    if (!buffer || !buffer->header()) return TRANSFER_INVALID;
    if (check_transfer_header(buffer->header()) != 0) return TRANSFER_INVALID;

    TransferHeader header;
    std::memcpy(&header, buffer->header(), sizeof(header));
    if (header.data_length == 0) {
        {
            // The lock covers only the map update; the buffer for the caller is allocated after
            // its release.
            std::lock_guard<std::mutex> lock(map_lock_);
            handle_states_[header.handle_id] = kHandleClosed;
        }
        // A close reaches the caller as a message with an empty payload. Its header block is a
        // fresh zeroed one, not the block read from the wire.
        if (out)
            *out = TransferMessage(header.handle_id, TransferBuffer::create(device->type(), 0));
        return 0;
    }
    if (device->checksumEnabled()) {
        verify_recv_checksum(device.get(), header.seqnum, &buffer, header.data_check);
    }
    // The handle comes from the local header copy, so the buffer can be moved away here. With a
    // null out the message has still been read and is dropped.
    if (out) *out = TransferMessage(header.handle_id, std::move(buffer));
    return result;
}

int TransferServer::send(const TransferMessage* in) {
    std::shared_ptr<TransferInterface> device = currentDevice();
    if (!device) return TRANSFER_NOT_OPENED;
    int result = 0;
    {
        // Held from the parameter check to the end of the write, so frames of different threads
        // cannot mix on the link.
        std::lock_guard<SendLock> lock(send_lock_);
        result = sendHeld(device.get(), in, false);
    }
    // With the frame whole and the lock free, a handler of it can send what it wants.
    raise_held_back_signal();
    return result;
}

// Sends according to the point an unfinished send has reached. Outside a send it is a plain send;
// inside a frame it is refused, since a second header would land in the middle of the first
// message. At the other two points it goes ahead without taking send_lock_, and only tries
// map_lock_ if the map may be held.
int TransferServer::sendInPlaceOf(SendPoint point, const TransferMessage* in) {
    switch (point) {
        case SendPoint::kOutside:
            return send(in);
        case SendPoint::kInFrame:
            TLOGE("TransferServer send dropped: the link is inside a frame");
            return TRANSFER_FAILED;
        case SendPoint::kBetweenFrames:
        case SendPoint::kInHandleMap:
            break;
    }
    std::shared_ptr<TransferInterface> device = currentDevice();
    if (!device) return TRANSFER_NOT_OPENED;
    return sendHeld(device.get(), in, point == SendPoint::kInHandleMap);
}

// An empty payload is refused because data_length 0 tells the receiver that the handle was closed.
int TransferServer::sendHeld(TransferInterface* device, const TransferMessage* in,
                             bool map_may_be_held) {
    // data_length has 32 bits: a larger payload cannot be framed and is refused rather
    // than sent with a truncated length.
    if (!in || in->first < 0 || !in->second || in->second->size() == 0 ||
        in->second->size() > UINT32_MAX || !in->second->header()) {
        TLOGE("TransferServer send param invalid!");
        return TRANSFER_INVALID;
    }
    // The mark surrounds the map access so that sendInPlaceOf knows map_lock_ may be held and does
    // not block on it.
    send_lock_.mark(SendPoint::kInHandleMap);
    const int state = handleState(in->first, map_may_be_held);
    send_lock_.mark(SendPoint::kBetweenFrames);
    // A negative state ends the send with 0: nothing is written and no sequence number is used up.
    if (state < 0) return 0;

    std::shared_ptr<TransferBuffer> buffer = in->second;
    TransferHeader header{};
    header.command = TRANSFER_CMD_SEND;
    header.handle_id = in->first;
    header.peer_status = PEER_STATUS_READY;
    header.data_length = static_cast<uint32_t>(buffer->size());
    header.data_check = 0;
    header.magic = ~TRANSFER_CMD_SEND;
    // fetch_add returns the value before the increment, so the first message is number 0.
    header.seqnum = next_seqnum.fetch_add(1);
    if (device->checksumEnabled())
        header.data_check = send_checksum(device, header.seqnum, &buffer);
    // Overwrites the first 32 bytes of the caller's own header block, as buffer shares the object
    // with in. It has to follow the checksum, which is one of the copied fields.
    std::memcpy(buffer->header(), &header, sizeof(header));
    send_lock_.mark(SendPoint::kInFrame);
    const int result = device->write(&buffer);
    // Reached after a failed write too, so the mark does not stay at kInFrame.
    send_lock_.mark(SendPoint::kBetweenFrames);
    return result;
}

int TransferServer::close() {
    // Makes a repeated close harmless, including the one from the destructor.
    if (!opened_) return 0;
    TLOGD("Transfer server closed, fd = %d", fd_);
    device_->close();
    type_ = 0;
    fd_ = -1;
    context_.reset();
    device_.reset();
    opened_ = false;
    return 0;
}

}  // namespace QV
