// One local client's messages as the listener takes them off its non-blocking socket: a
// 32-bit signed length, then that many bytes. A message may come in over many passes of
// the listener; nothing here waits, so a client that sends slowly, or stops half-way,
// holds up nobody but itself.
#pragma once

#include <cstdint>
#include <memory>

#include "transfer_buffer.h"

// Results of ClientReader::readSome.
constexpr int kClientMessage = 0;    // *out holds one whole message
constexpr int kClientMore = 1;       // nothing whole yet
constexpr int kClientDropped = 2;    // a message's storage could not be had: it is read
                                     // past and dropped, the client goes on
constexpr int kClientEnded = -1;     // closed, a read error, or a length of 0 or less
constexpr int kClientTooLarge = -3;  // a length beyond what the client may hold

class ClientReader {
  public:
    ClientReader();
    virtual ~ClientReader() = default;

    // Takes what the socket has toward the next message, at most about one chunk
    // (SOCKET_CHUNK_MAX) per call, so that one fast sender cannot keep the listener from
    // the others. A message, with its header block, may hold at most `max_bytes`.
    int readSome(int fd, uint64_t max_bytes, std::shared_ptr<QV::TransferBuffer>* out);

    // A message has been started and not finished.
    bool inMessage() const { return stage_ != Stage::kLength || length_got_ > 0; }
    // When the last byte came (monotonic_ms), or when the reader was made.
    int64_t lastProgressMs() const { return last_progress_ms_; }
    // The length of the message in hand, or of the last one read.
    int32_t length() const { return length_; }

  protected:
    // Storage for a message of `size` bytes; a buffer without payload when none can be had.
    // Overridable so that the want of memory can be shown.
    virtual std::shared_ptr<QV::TransferBuffer> makeBuffer(size_t size);

  private:
    enum class Stage { kLength, kPayload, kDiscard };

    // The payload's first step once the length is whole.
    int startPayload(uint64_t max_bytes);

    Stage stage_ = Stage::kLength;
    uint8_t length_bytes_[4] = {};
    size_t length_got_ = 0;
    int32_t length_ = 0;
    std::shared_ptr<QV::TransferBuffer> buffer_;
    size_t got_ = 0;
    uint64_t discard_left_ = 0;
    int64_t last_progress_ms_;
};
