/*
 * Manages a message's header block and its payload, which is either owned (pool or heap) or
 * borrowed from the caller. The flags owns_data_ and from_pool_ record where data_ came from, and
 * releasePayload reads them to pick the matching release. alloc and setData drop the old payload
 * before installing a new one; detach hands everything to a new object and empties this one.
 */
#include "transfer_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "buffer_pool.h"
#include "log.h"

namespace QV {

namespace {

uint8_t* new_header_block() {
    auto* block = static_cast<uint8_t*>(std::calloc(1, TransferBuffer::kHeaderSize));
    if (!block) {
        TLOGE("Alloc buffer header failed!");
        std::abort();
    }
    return block;
}

}  // namespace

TransferBuffer::TransferBuffer(int type, uint8_t* header)
    : type_(type),
      data_(nullptr),
      size_(0),
      capacity_(0),
      owns_data_(0),
      from_pool_(0),
      header_(header) {}

TransferBuffer::TransferBuffer(int type, size_t size) : TransferBuffer(type, new_header_block()) {
    // This class's alloc, whatever a subclass overrides; a failure leaves no payload.
    (void)TransferBuffer::alloc(size);
}

TransferBuffer::TransferBuffer(int type, WithoutHeader) : TransferBuffer(type, nullptr) {}

std::shared_ptr<TransferBuffer> TransferBuffer::create(int type, size_t size) {
    return std::make_shared<TransferBuffer>(type, size);
}

TransferBuffer::~TransferBuffer() {
    std::free(header_);
    header_ = nullptr;
    (void)TransferBuffer::sync();
    releasePayload();
}

// Borrowed storage is only forgotten, not freed. Clearing data_ turns a repeated call into a
// no-op.
void TransferBuffer::releasePayload() {
    if (!data_) return;
    if (owns_data_) {
        if (from_pool_) {
            buffer_pool().free(data_);
        } else {
            std::free(data_);
        }
    }
    data_ = nullptr;
    size_ = 0;
    owns_data_ = 0;
    from_pool_ = 0;
}

int TransferBuffer::alloc(size_t n) {
    if (n == 0) return -1;
    if (data_) free();
    // A request within one granule of the largest size cannot be rounded up; it is
    // refused like a failed allocation.
    if (n > SIZE_MAX - (kCapacityGranule - 1)) {
        TLOGE("Alloc buffer failed!, size = %zu", n);
        return -1;
    }
    // Rounds up to whole granules: n = 1500 gives 2523 / 1024 * 1024 = 2048, while 1024 stays
    // 1024. size_ keeps the exact n.
    size_t rounded = (n + kCapacityGranule - 1) / kCapacityGranule * kCapacityGranule;
    void* storage = buffer_pool().alloc(rounded, kPoolAlignment);
    uint8_t pooled = storage ? 1 : 0;
    if (!storage) storage = std::malloc(rounded);
    if (!storage) {
        TLOGE("Alloc buffer failed!, size = %zu", rounded);
        return -1;
    }
    data_ = storage;
    from_pool_ = pooled;
    size_ = n;
    capacity_ = rounded;
    owns_data_ = 1;
    return 0;
}

int TransferBuffer::free() {
    if (!data_) return -1;
    releasePayload();
    return 0;
}

int TransferBuffer::setData(const void* src, size_t len, bool copy) {
    if (!src || len == 0) return -1;
    free();
    if (!copy) {
        data_ = const_cast<void*>(src);
        size_ = len;
        // Nothing is known about the room behind adopted memory, so only whole granules count as
        // capacity: 2048 stays 2048, 1500 gives 0 and isAligned() is false.
        capacity_ = len % kCapacityGranule == 0 ? len : 0;
        owns_data_ = 0;
        return 0;
    }
    // The old payload is already released here, so a failed allocation leaves the buffer without
    // one.
    if (alloc(len) != 0) return -1;
    std::memcpy(data_, src, len);
    return 0;
}

TransferBuffer* TransferBuffer::detach() {
    // The new object takes over the same header pointer; header_ must be nulled below, or both
    // destructors would free one block.
    auto* moved = new TransferBuffer(type_, header_);
    moved->data_ = data_;
    moved->size_ = size_;
    moved->capacity_ = capacity_;
    moved->owns_data_ = owns_data_;
    moved->from_pool_ = from_pool_;
    header_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    owns_data_ = 0;
    from_pool_ = 0;
    return moved;
}

void* TransferBuffer::data() {
    return data_;
}

int TransferBuffer::sync() {
    return 0;
}

int TransferBuffer::setHeader(const void* src) {
    if (!src || !header_) return -1;
    std::memcpy(header_, src, kHeaderSize);
    return 0;
}

}  // namespace QV
