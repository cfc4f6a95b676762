#include "buffer_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The block record: 64-bit total (bytes from the block start to its end, record and gap
// included), then one byte, the record's offset from the block start. With an odd
// alignment the record need not be aligned, so it is read and written bytewise.
void write_record(uint8_t* record, uint64_t total, uint8_t offset) {
    std::memcpy(record, &total, sizeof(total));
    record[sizeof(total)] = offset;
}

uint64_t record_total(const uint8_t* record) {
    uint64_t total;
    std::memcpy(&total, record, sizeof(total));
    return total;
}

uint8_t record_offset(const uint8_t* record) {
    return record[sizeof(uint64_t)];
}

// Free blocks start on this granule so that their length and link fields are aligned.
constexpr size_t kBlockGranule = 16;

}  // namespace

MemoryPool::MemoryPool(size_t capacity) : capacity_(capacity), used_(0), peak_(0) {}

MemoryPool::~MemoryPool() {
    capacity_ = 0;
}

size_t MemoryPool::used() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

size_t MemoryPool::peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

BufferPool::BufferPool(size_t capacity)
    : MemoryPool(capacity),
      arena_(static_cast<uint8_t*>(std::malloc(capacity))),
      free_list_(nullptr) {
    BufferPool::initFreeList();
}

BufferPool::~BufferPool() {
    std::free(arena_);
    arena_ = nullptr;
    free_list_ = nullptr;
}

void BufferPool::initFreeList() {
    used_ = 0;
    peak_ = 0;
    free_list_ = nullptr;
    // A pool whose arena could not be had simply fails every alloc. An arena too small
    // for a free block's own fields cannot hold an allocation either.
    if (!arena_ || capacity_ < sizeof(FreeBlock)) return;
    free_list_ = reinterpret_cast<FreeBlock*>(arena_);
    free_list_->length = capacity_;
    free_list_->next = nullptr;
}

void BufferPool::reset() {
    std::free(arena_);
    arena_ = static_cast<uint8_t*>(std::malloc(capacity_));
    initFreeList();
}

bool BufferPool::owns(const void* ptr) const {
    auto* p = static_cast<const uint8_t*>(ptr);
    return arena_ && p >= arena_ && p < arena_ + capacity_;
}

void* BufferPool::alloc(size_t size, size_t align) {
    if (align == 0 || align > kMaxAlign) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    FreeBlock** link = &free_list_;
    for (FreeBlock* block = free_list_; block; link = &block->next, block = block->next) {
        auto start = reinterpret_cast<uintptr_t>(block);
        size_t pad = align - start % align;
        if (pad < kBlockRecordSize) pad += (kBlockRecordSize - pad + align - 1) / align * align;
        if (size > block->length || pad > block->length - size) continue;
        size_t total = pad + size;
        total += (kBlockGranule - total % kBlockGranule) % kBlockGranule;
        if (total > block->length) total = block->length;
        size_t rest = block->length - total;
        // A remainder too short to carry a free block's own fields goes out with the
        // block (its record's total covers it), so every free block stays writable.
        if (rest < sizeof(FreeBlock)) {
            total = block->length;
            *link = block->next;
        } else {
            auto* tail = reinterpret_cast<FreeBlock*>(reinterpret_cast<uint8_t*>(block) + total);
            tail->length = rest;
            tail->next = block->next;
            *link = tail;
        }
        write_record(reinterpret_cast<uint8_t*>(block) + pad - kBlockRecordSize, total,
                     static_cast<uint8_t>(pad - kBlockRecordSize));
        used_ += total;
        if (used_ > peak_) peak_ = used_;
        return reinterpret_cast<uint8_t*>(block) + pad;
    }
    return nullptr;
}

void BufferPool::free(void* ptr) {
    // Storage that is not ours (null, heap) is left alone rather than threaded into the
    // list.
    if (!owns(ptr)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t* record = static_cast<uint8_t*>(ptr) - kBlockRecordSize;
    uint64_t total = record_total(record);
    auto* block =
        reinterpret_cast<FreeBlock*>(const_cast<uint8_t*>(record) - record_offset(record));
    used_ -= total;
    block->length = total;

    FreeBlock* prev = nullptr;
    FreeBlock* next = free_list_;
    while (next && next < block) {
        prev = next;
        next = next->next;
    }
    block->next = next;
    if (prev) {
        prev->next = block;
    } else {
        free_list_ = block;
    }
    auto end_of = [](FreeBlock* b) { return reinterpret_cast<uint8_t*>(b) + b->length; };
    if (next && end_of(block) == reinterpret_cast<uint8_t*>(next)) {
        block->length += next->length;
        block->next = next->next;
    }
    if (prev && end_of(prev) == reinterpret_cast<uint8_t*>(block)) {
        prev->length += block->length;
        prev->next = block->next;
    }
}

std::vector<std::pair<size_t, size_t>> BufferPool::freeBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<size_t, size_t>> blocks;
    for (FreeBlock* block = free_list_; block; block = block->next) {
        blocks.emplace_back(reinterpret_cast<uint8_t*>(block) - arena_, block->length);
    }
    return blocks;
}

BufferPool& buffer_pool() {
    // Built once and never destroyed: buffers released by static destructors of other
    // files, or by threads still running while the process exits, must still find the
    // pool and its arena.
    alignas(BufferPool) static unsigned char storage[sizeof(BufferPool)];
    static BufferPool* pool = new (storage) BufferPool(BufferPool::kDefaultCapacity);
    return *pool;
}

namespace {
// Builds the pool before main.
BufferPool& pool_at_start = buffer_pool();
}  // namespace
