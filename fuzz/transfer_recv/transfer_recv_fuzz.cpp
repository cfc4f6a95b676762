// QV::TransferServer::recv on an arbitrary byte stream from the peer, with replies through
// send, over a transport that reads its frames from the fuzz input. Each input runs on a
// fresh server; what the server returns and writes is checked against the framing rules,
// and every pool block must be back once the input's buffers are gone.
//
// Input: one option byte, then frames. A frame is a header (the 32-byte transfer header,
// or with kFullBlocks a whole 1024-byte header block) followed by data_length payload
// bytes. A stream that ends inside a frame reads as a failed transport read.
#include <android/log.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "buffer_pool.h"
#include "log.h"
#include "one_device_link.h"
#include "transfer_header.h"
#include "transfer_interface.h"
#include "transfer_server.h"

namespace {

// Option bits.
constexpr uint8_t kChecksumFlag = 1;  // the device's own checksum switch
constexpr uint8_t kFullBlocks = 2;    // frames carry the whole 1024-byte header block
constexpr uint8_t kReply = 4;         // answer every message through send
constexpr uint8_t kEcho = 8;          // answer with the received buffer itself

// Bounds the work per input; a stream of empty frames could otherwise run long.
constexpr int kMaxMessages = 256;
constexpr int kDeviceType = PCIE;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Written {
    std::vector<uint8_t> header_block;
    std::vector<uint8_t> payload;
};

// The peer's side of one input.
struct Stream {
    const uint8_t* next;
    size_t left;
    bool full_blocks;
    bool checksum_flag;
    std::vector<Written> written;
};

Stream* stream = nullptr;

class StreamDevice : public TransferInterface {
  public:
    StreamDevice() : TransferInterface(kDeviceType) {
        setId("0");
        setName("fuzz");
        checksum_flag_ = stream->checksum_flag;
    }

    int open(const char*) override {
        opened_ = true;
        return 0;
    }
    int close() override {
        opened_ = false;
        return 0;
    }
    int reserved() override { return 0; }

    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override {
        QV::TransferBuffer& b = **buffer;
        Written w;
        auto* block = static_cast<const uint8_t*>(b.header());
        w.header_block.assign(block, block + QV::TransferBuffer::headerSize());
        auto* data = static_cast<const uint8_t*>(b.data());
        if (data) w.payload.assign(data, data + b.size());
        stream->written.push_back(std::move(w));
        return static_cast<int>(b.size());
    }

    int read(std::shared_ptr<QV::TransferBuffer>* out) override {
        size_t header_bytes =
            stream->full_blocks ? QV::TransferBuffer::headerSize() : sizeof(TransferHeader);
        if (stream->left < header_bytes) return TRANSFER_FAILED;
        auto buffer = QV::TransferBuffer::create(type(), 0);
        std::memcpy(buffer->header(), stream->next, header_bytes);
        take(header_bytes);
        TransferHeader header;
        std::memcpy(&header, buffer->header(), sizeof(header));
        if (header.data_length > stream->left) return TRANSFER_FAILED;
        if (header.data_length > 0) {
            if (buffer->alloc(header.data_length) != 0) return TRANSFER_NO_MEMORY;
            std::memcpy(buffer->data(), stream->next, header.data_length);
            take(header.data_length);
        }
        *out = std::move(buffer);
        return static_cast<int>(header.data_length);
    }

  private:
    static void take(size_t n) {
        stream->next += n;
        stream->left -= n;
    }
};

uint32_t byte_sum(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    return sum;
}

bool acceptable(const TransferHeader& header) {
    return header.magic == static_cast<uint32_t>(~header.command) &&
           header.peer_status == PEER_STATUS_READY;
}

// What the peer sees of one reply: the header the server filled and the payload.
void check_written(const Written& w, int handle, const std::vector<uint8_t>& payload,
                   bool checksums, const Written* previous, bool fresh_buffer) {
    TransferHeader h;
    std::memcpy(&h, w.header_block.data(), sizeof(h));
    check(h.command == TRANSFER_CMD_SEND && h.magic == ~TRANSFER_CMD_SEND);
    check(h.handle_id == handle && h.peer_status == PEER_STATUS_READY);
    check(h.data_length == payload.size() && w.payload == payload);
    check(h.data_check == (checksums ? byte_sum(payload) : 0));
    if (previous) {
        TransferHeader p;
        std::memcpy(&p, previous->header_block.data(), sizeof(p));
        check(h.seqnum == p.seqnum + 1);
    }
    // The core fills the first 32 bytes only: a fresh reply's block stays zero beyond.
    if (fresh_buffer) {
        for (size_t i = sizeof(TransferHeader); i < w.header_block.size(); ++i) {
            check(w.header_block[i] == 0);
        }
    }
}

void run(const uint8_t* data, size_t size) {
    uint8_t options = size > 0 ? data[0] : 0;
    Stream s{size > 0 ? data + 1 : data,
             size > 0 ? size - 1 : 0,
             (options & kFullBlocks) != 0,
             (options & kChecksumFlag) != 0,
             {}};
    stream = &s;

    auto server = QV::TransferServer::create();
    check(server->open(kDeviceType, nullptr) == 0);
    bool checksums = get_transfer_log_level() > 3 || s.checksum_flag;
    std::set<int> closed;

    for (int i = 0; i < kMaxMessages; ++i) {
        const uint8_t* frame = s.next;
        size_t before = s.left;
        QV::TransferMessage message{-7, nullptr};
        int r = server->recv(&message);
        if (r == TRANSFER_FAILED) break;  // the stream ended inside a frame

        TransferHeader header;
        std::memcpy(&header, frame, sizeof(header));
        if (!acceptable(header)) {
            check(r == TRANSFER_INVALID);
            continue;
        }
        check(message.first == header.handle_id && message.second != nullptr);
        check(message.second->header() != nullptr);
        if (header.data_length == 0) {
            check(r == 0);
            check(message.second->size() == 0 && message.second->data() == nullptr);
            closed.insert(header.handle_id);
        } else {
            size_t header_bytes = before - s.left - header.data_length;
            check(r == static_cast<int>(header.data_length));
            check(message.second->size() == header.data_length);
            check(std::memcmp(message.second->data(), frame + header_bytes, header.data_length) ==
                  0);
            check(message.second->type() == kDeviceType);
        }
        if (!(options & kReply)) continue;

        // Echo: the received buffer goes back with its header block overwritten in place.
        bool echo = (options & kEcho) != 0;
        std::vector<uint8_t> payload;
        std::shared_ptr<QV::TransferBuffer> reply = message.second;
        if (echo) {
            auto* p = static_cast<const uint8_t*>(reply->data());
            if (p) payload.assign(p, p + reply->size());
        } else {
            payload.assign({'a', 'c', 'k', static_cast<uint8_t>(i)});
            reply = QV::TransferBuffer::create(AUTO, 0);
            check(reply->setData(payload.data(), payload.size(), true) == 0);
        }
        size_t writes = s.written.size();
        QV::TransferMessage out{message.first, reply};
        int sent = server->send(&out);
        if (message.first < 0 || payload.empty()) {
            check(sent == TRANSFER_INVALID);
        } else if (closed.count(message.first)) {
            check(sent == 0);
        } else {
            check(sent == static_cast<int>(payload.size()));
            check(s.written.size() == writes + 1);
            check_written(s.written.back(), message.first, payload, checksums,
                          writes > 0 ? &s.written[writes - 1] : nullptr, !echo);
            continue;
        }
        check(s.written.size() == writes);
    }
    server.reset();
    stream = nullptr;
}

void discard(const __android_logger_data*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_logger(discard);
    qvtest::useOneDeviceLink<kDeviceType, StreamDevice>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size);
    // Every buffer of the input is gone: all their pool blocks are back.
    check(buffer_pool().used() == 0);
    return 0;
}
