/*
 * Assembles length-prefixed messages from whatever bytes the socket yields, keeping the stage and
 * counts in the object so that a later call resumes in mid-length or mid-payload. readSome picks
 * the destination for the current stage, reads once, books the bytes and moves on; startPayload
 * turns a whole length into a buffer, a discard or a refusal. After kClientEnded or
 * kClientTooLarge the reader has no message boundary to go on from, so the caller must end the
 * client.
 */
#include "proxy/client_reader.h"

#include <algorithm>
#include <cstring>

#include "proxy/client_io.h"
#include "socket_utils.h"

ClientReader::ClientReader() : last_progress_ms_(monotonic_ms()) {}

std::shared_ptr<QV::TransferBuffer> ClientReader::makeBuffer(size_t size) {
    return QV::TransferBuffer::create(0, size);
}

int ClientReader::startPayload(uint64_t max_bytes) {
    std::memcpy(&length_, length_bytes_, sizeof(length_));
    length_got_ = 0;
    // A length of 0 or less ends the client; it never reaches the allocator.
    if (length_ <= 0) return kClientEnded;
    // The bound counts the header block the message travels with.
    const uint64_t room =
        max_bytes - std::min<uint64_t>(max_bytes, QV::TransferBuffer::kHeaderSize);
    // The min above makes room 0, not a huge wrapped number, when max_bytes is smaller than the
    // header block.
    if (static_cast<uint64_t>(length_) > room) return kClientTooLarge;
    buffer_ = makeBuffer(static_cast<size_t>(length_));
    got_ = 0;
    if (!buffer_ || buffer_->size() == 0) {
        buffer_.reset();
        // The client sends this payload regardless; unless its bytes are consumed, they would be
        // taken for the next length.
        discard_left_ = static_cast<uint64_t>(length_);
        stage_ = Stage::kDiscard;
        return kClientDropped;
    }
    stage_ = Stage::kPayload;
    return kClientMore;
}

int ClientReader::readSome(int fd, uint64_t max_bytes, std::shared_ptr<QV::TransferBuffer>* out) {
    char scratch[64 * 1024];
    size_t budget = SOCKET_CHUNK_MAX;
    while (budget > 0) {
        void* into = nullptr;
        size_t want = 0;
        // Each stage is left as soon as its count is full, so want is at least 1 here. It also
        // never exceeds what the stage lacks, which leaves the next message's bytes in the socket.
        switch (stage_) {
            case Stage::kLength:
                into = length_bytes_ + length_got_;
                want = sizeof(length_bytes_) - length_got_;
                break;
            case Stage::kPayload:
                into = static_cast<uint8_t*>(buffer_->data()) + got_;
                want = buffer_->size() - got_;
                break;
            case Stage::kDiscard:
                into = scratch;
                want = static_cast<size_t>(std::min<uint64_t>(discard_left_, sizeof(scratch)));
                break;
        }
        const int n = read_available(fd, into, std::min(want, budget));
        if (n == kReadNothing) return kClientMore;
        if (n <= 0) return kClientEnded;
        last_progress_ms_ = monotonic_ms();
        budget -= static_cast<size_t>(n);
        switch (stage_) {
            case Stage::kLength:
                length_got_ += static_cast<size_t>(n);
                if (length_got_ < sizeof(length_bytes_)) break;
                if (int r = startPayload(max_bytes); r != kClientMore) return r;
                break;
            case Stage::kPayload:
                got_ += static_cast<size_t>(n);
                if (got_ < buffer_->size()) break;
                *out = std::move(buffer_);
                stage_ = Stage::kLength;
                // Returns even with budget left, since out has room for one message; further bytes
                // wait in the socket for the next call.
                return kClientMessage;
            case Stage::kDiscard:
                discard_left_ -= static_cast<uint64_t>(n);
                if (discard_left_ == 0) stage_ = Stage::kLength;
                break;
        }
    }
    return kClientMore;
}
