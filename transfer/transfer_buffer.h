// QV::TransferBuffer: one message of the link layer, a 1024-byte header block plus the
// payload. Payload storage comes from the process-wide BufferPool first and from the heap
// when the pool has no block large enough; capacities are whole 1024-byte blocks so that
// the USB transports can send them without copying the tail. Buffers are shared between
// threads as std::shared_ptr<QV::TransferBuffer> and have no lock of their own: one
// thread fills a buffer before it is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace QV {

class TransferBuffer {
  public:
    static constexpr size_t kHeaderSize = 1024;
    static constexpr size_t kCapacityGranule = 1024;
    static constexpr size_t kPoolAlignment = 8;

    // Header block of 1024 zero bytes (the process aborts when it cannot be allocated),
    // then a payload of `size` bytes when it can be had; `size` 0 gives no payload.
    TransferBuffer(int type, size_t size);
    static std::shared_ptr<TransferBuffer> create(int type, size_t size);

    virtual ~TransferBuffer();

    // Fresh owned storage for `n` bytes (capacity rounded up to 1024), replacing any
    // payload; the storage is not cleared. 0 on success; -1 for n == 0 (nothing changed)
    // or when neither the pool nor the heap has the memory (no payload then).
    virtual int alloc(size_t n);
    // Releases the payload; -1 when there is none. `capacity` keeps its old value.
    virtual int free();
    // copy false: adopts `src` (the caller keeps it alive and frees it); copy true: copies
    // it into owned storage. -1 with nothing changed for a null `src` or `len` 0.
    virtual int setData(const void* src, size_t len, bool copy);
    // Moves payload, flags and header block into a new heap object that the caller owns;
    // this one is left without payload and without header block.
    virtual TransferBuffer* detach();
    virtual void* data();
    // Brings the payload up to date with its backing store; nothing to do here.
    virtual int sync();

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    // True when the storage is whole 1024-byte blocks.
    bool isAligned() const { return capacity_ != 0; }
    static constexpr size_t headerSize() { return kHeaderSize; }
    static constexpr int headerSizeInt() { return static_cast<int>(kHeaderSize); }
    int type() const { return type_; }
    // The header block; null only after detach moved it away.
    void* header() const { return header_; }
    // Copies 1024 bytes into the header block; -1 for a null `src` or a detached buffer.
    int setHeader(const void* src);

    bool ownsData() const { return owns_data_ != 0; }
    bool fromPool() const { return from_pool_ != 0; }

    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;

  protected:
    struct WithoutHeader {};
    // For subclasses whose payload lives elsewhere and that carry no header block.
    TransferBuffer(int type, WithoutHeader);

    int type_;
    void* data_;
    uint64_t size_;
    uint64_t capacity_;
    uint8_t owns_data_;
    uint8_t from_pool_;
    uint8_t* header_;

  private:
    TransferBuffer(int type, uint8_t* header);
    void releasePayload();
};

}  // namespace QV
