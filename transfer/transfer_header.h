// The transfer header: the first 32 bytes of every 1024-byte header block, little-endian.
// Bytes 32..1023 of the block are zero as allocated and the core never writes them.
#pragma once

#include <cstdint>
#include <memory>

#include "transfer_buffer.h"

class TransferInterface;

constexpr uint32_t TRANSFER_CMD_SEND = 0x444E4553;  // "SEND" in memory order
constexpr uint32_t PEER_STATUS_READY = 0x000CAFFE;

struct TransferHeader {
    uint32_t command;      // TRANSFER_CMD_SEND on every message sent
    int32_t handle_id;     // chosen by the sender; replies carry the request's id
    uint32_t peer_status;  // PEER_STATUS_READY on every message sent
    uint32_t data_length;  // payload bytes after the block; 0 = the handle was closed
    uint32_t data_check;   // payload_checksum when the sender has checksums on, else 0
    uint32_t magic;        // ~command
    uint64_t seqnum;       // sender's message counter
};

static_assert(sizeof(TransferHeader) == 32, "the transfer header is 32 bytes");

// 0 when the block's header is acceptable (magic == ~command, peer status ready), -1
// otherwise (also for null). The command itself, seqnum and data_length are not judged.
int check_transfer_header(const void* header_block);
// Debug dump of the seven fields.
void dump_transfer_header(const void* header_block);

// Byte sum in wrapping 32-bit arithmetic; 0 when len <= 0.
uint32_t payload_checksum(const char* p, int len);
// payload_checksum of the buffer's payload, logged at debug.
uint32_t send_checksum(TransferInterface* device, uint64_t seqnum,
                       const std::shared_ptr<QV::TransferBuffer>* buffer);
// 1 when the payload sums to `expected`, else 0 with an error line.
int verify_recv_checksum(TransferInterface* device, uint64_t seqnum,
                         const std::shared_ptr<QV::TransferBuffer>* buffer, uint32_t expected);
