/*
 * Validates, dumps and checksums the messages of the link. Header fields are read from a local
 * copy of the block's first 32 bytes. The sending and the receiving side both reduce a payload to
 * a 32-bit byte sum through buffer_checksum, so equal bytes give equal sums. Headers and payloads
 * are only read here, not changed.
 */
#include "transfer_header.h"

#include <cstring>

#include "log.h"

namespace {

// Copying with memcpy instead of casting the pointer works for any alignment of the block, which
// must have at least 32 readable bytes.
TransferHeader read_header(const void* block) {
    TransferHeader header;
    std::memcpy(&header, block, sizeof(header));
    return header;
}

// Sets *size even without a buffer, because the callers log it. A missing buffer or payload sums
// to 0.
uint32_t buffer_checksum(const std::shared_ptr<QV::TransferBuffer>* buffer, size_t* size) {
    QV::TransferBuffer* b = buffer ? buffer->get() : nullptr;
    *size = b ? b->size() : 0;
    if (!b || !b->data()) return 0;
    // The payload is below 4 GiB (data_length is 32 bits), so its length fits an int
    // whenever it fits the wire; longer buffers are summed in int-sized steps.
    const char* p = static_cast<const char*>(b->data());
    uint32_t sum = 0;
    for (size_t left = *size; left > 0;) {
        int step = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
        // Addition wraps modulo 2^32, so the steps add up to the same value as one pass: 3 GiB
        // takes three steps of 0x40000000 bytes.
        sum += payload_checksum(p, step);
        p += step;
        left -= static_cast<size_t>(step);
    }
    return sum;
}

}  // namespace

int check_transfer_header(const void* header_block) {
    if (!header_block) return -1;
    TransferHeader header = read_header(header_block);
    // For TRANSFER_CMD_SEND, 0x444E4553, the magic has to be 0xBBB1BAAC. An all-zero block is
    // refused, since ~0 is 0xFFFFFFFF.
    if (header.magic != static_cast<uint32_t>(~header.command)) {
        TLOGE("Magic invalid!, command = %#x, magic = %#x", header.command, header.magic);
        dump_transfer_header(header_block);
        return -1;
    }
    if (header.peer_status != PEER_STATUS_READY) {
        TLOGE("Peer transfer status is not ready!");
        return -1;
    }
    return 0;
}

void dump_transfer_header(const void* header_block) {
    if (!header_block || !transfer_log_enabled(ANDROID_LOG_DEBUG)) return;
    TransferHeader header = read_header(header_block);
    TLOGD("Transfer Header:");
    TLOGD("command     : %#x", header.command);
    TLOGD("handle_id   : %#x", static_cast<unsigned>(header.handle_id));
    TLOGD("peer_status : %#x", header.peer_status);
    TLOGD("data_length : %#x", header.data_length);
    TLOGD("data_check  : %#x", header.data_check);
    TLOGD("magic       : %#x", header.magic);
    TLOGD("seqnum      : %#lx", static_cast<unsigned long>(header.seqnum));
}

uint32_t payload_checksum(const char* p, int len) {
    if (!p || len <= 0) return 0;
    // A plain loop over unsigned bytes into a 32-bit sum: the compiler vectorises it.
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    uint32_t sum = 0;
    // Unsigned bytes make the sum independent of whether char is signed: the bytes FF 01 give 256
    // on every platform.
    for (int i = 0; i < len; ++i) sum += bytes[i];
    return sum;
}

uint32_t send_checksum(TransferInterface* /*device*/, uint64_t seqnum,
                       const std::shared_ptr<QV::TransferBuffer>* buffer) {
    size_t size = 0;
    uint32_t sum = buffer_checksum(buffer, &size);
    TLOGD("Send data checksum get, id = %lx, transfer size = %zu, checksum = [0x%08x]",
          static_cast<unsigned long>(seqnum), size, sum);
    return sum;
}

int verify_recv_checksum(TransferInterface* /*device*/, uint64_t seqnum,
                         const std::shared_ptr<QV::TransferBuffer>* buffer, uint32_t expected) {
    size_t size = 0;
    uint32_t sum = buffer_checksum(buffer, &size);
    if (sum == expected) {
        TLOGD("Recv data checksum pass!, id = %lx, transfer size = %zu, checksum = [0x%08x]",
              static_cast<unsigned long>(seqnum), size, sum);
        return 1;
    }
    TLOGE(
        "Recv data checksum error!, id = %lx, transfer size = %zu, local:remote = [0x%08x:0x%08x]",
        static_cast<unsigned long>(seqnum), size, sum, expected);
    return 0;
}
