// The process-wide payload arena of the transfer layer: one 16 MiB block taken from the
// heap once, cut first-fit from an address-ordered free list, with neighbours merged again
// on free, so steady message traffic never reaches the heap.
//
// Inside the arena: a free block starts with its 64-bit length (the whole block) and the
// pointer to the next free block. An allocated block starts where its free block started;
// the 16 bytes just before the pointer handed out hold the block record (64-bit total
// length, then one byte: offset of the record from the block start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

class MemoryPool {
  public:
    explicit MemoryPool(size_t capacity);
    virtual ~MemoryPool();

    virtual void* alloc(size_t size, size_t align) = 0;
    virtual void free(void* ptr) = 0;
    virtual void reset() = 0;

    size_t capacity() const { return capacity_; }
    // Bytes handed out, block records included, and the highest value seen.
    size_t used() const;
    size_t peak() const;

    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

  protected:
    uint64_t capacity_;
    uint64_t used_;
    uint64_t peak_;
    mutable std::mutex mutex_;
};

class BufferPool : public MemoryPool {
  public:
    static constexpr size_t kDefaultCapacity = 16 * 1024 * 1024;
    static constexpr size_t kBlockRecordSize = 16;
    static constexpr size_t kMaxAlign = 256;

    explicit BufferPool(size_t capacity);
    ~BufferPool() override;

    // An `align`-aligned pointer to `size` bytes, or null when no free block is large
    // enough. `align` must be 1..256 (the record's offset byte holds the gap).
    void* alloc(size_t size, size_t align) override;
    // Gives back a pointer that alloc of this pool returned.
    void free(void* ptr) override;
    // Takes a fresh arena; every block handed out before becomes invalid. No lock: only
    // for a pool that nobody else uses at that moment.
    void reset() override;
    // The whole arena becomes the one free block. No lock.
    virtual void initFreeList();

    // True when `ptr` lies inside the arena.
    bool owns(const void* ptr) const;
    // The free list as (offset from the arena start, length) pairs, in list order.
    std::vector<std::pair<size_t, size_t>> freeBlocks() const;

  private:
    struct FreeBlock {
        uint64_t length;
        FreeBlock* next;
    };

    uint8_t* arena_;
    FreeBlock* free_list_;
};

// The one pool of the process (16 MiB), built by a static initialiser before main.
BufferPool& buffer_pool();
