// BufferRing: the lock-free four-slot hand-off of (id, buffer) records from one producer
// thread to its consumers, without allocation. At most three records are held at once, so
// it is also a back-pressure point: a producer that finds it full waits or drops, as each
// user decides.
//
// A slot keeps its buffer reference after the record was popped, until a later push
// overwrites the slot or the ring is destroyed: do not rely on the ring releasing a popped
// buffer.
//
// Calling rules: push from one thread per ring; pop, isFull and drain from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "transfer_buffer.h"

using BufferRecord = std::pair<int, std::shared_ptr<QV::TransferBuffer>>;

class RingQueue {
  public:
    static constexpr uint32_t kSlots = 4;
    static constexpr uint32_t kMask = kSlots - 1;

    RingQueue() : RingQueue(0) {}
    // Both indices start at `start`; lets a test cross the 2^32 wrap without 2^32 passes.
    explicit RingQueue(uint32_t start) : write_index(toIndex(start)), read_index(toIndex(start)) {
        for (uint32_t i = 0; i < kSlots; ++i) {
            uint32_t position = start + i;
            released_[position & kMask].store(position, std::memory_order_relaxed);
        }
    }

    virtual ~RingQueue() {
        for (uint32_t i = kSlots; i-- > 0;) entries[i].second.reset();
    }

    // Stores a copy of `record`; false (nothing changed) when the ring is full.
    bool push(const BufferRecord& record) {
        uint32_t w = load(write_index);
        if (isFullAt(w)) return false;
        entries[w & kMask].first = record.first;
        entries[w & kMask].second = record.second;
        write_index.fetch_add(1);
        return true;
    }

    // Copies the oldest record into *out and takes it off the ring; false (out unchanged)
    // when the ring is empty.
    bool pop(BufferRecord* out) {
        for (;;) {
            uint32_t r = load(read_index);
            uint32_t w = load(write_index);
            if ((r & kMask) == (w & kMask)) return false;
            // Claim first, copy after: once claimed, the slot is this consumer's alone
            // until it hands it back below, so a producer never rewrites a slot that a
            // slow consumer is still copying.
            int32_t expected = toIndex(r);
            if (!read_index.compare_exchange_strong(expected, toIndex(r + 1))) continue;
            out->first = entries[r & kMask].first;
            out->second = entries[r & kMask].second;
            released_[r & kMask].store(r + kSlots);
            return true;
        }
    }

    bool isFull() const { return isFullAt(load(write_index)); }

    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

  private:
    static uint32_t load(const std::atomic<int32_t>& index) {
        return static_cast<uint32_t>(index.load());
    }
    static int32_t toIndex(uint32_t value) { return static_cast<int32_t>(value); }

    // Full when the slot after the write slot is the read slot, or when the write slot is
    // still being copied by a consumer that claimed it one lap ago (possible only with
    // two consumers). A false result stays true for the one producer until its next push:
    // consumers only free slots.
    bool isFullAt(uint32_t w) const {
        uint32_t r = load(read_index);
        if (((w + 1) & kMask) == (r & kMask)) return true;
        return released_[w & kMask].load() != w;
    }

    BufferRecord entries[kSlots];
    std::atomic<int32_t> write_index;
    std::atomic<int32_t> read_index;
    // Per slot: the push position for which the slot is free again (its last record has
    // been copied out by the consumer that claimed it).
    std::atomic<uint32_t> released_[kSlots];
};

class BufferRing {
  public:
    BufferRing() = default;
    explicit BufferRing(uint32_t start) : queue(start) {}
    virtual ~BufferRing() = default;

    bool push(const BufferRecord& record) { return queue.push(record); }
    bool pop(BufferRecord* out) { return queue.pop(out); }
    bool isFull() const { return queue.isFull(); }
    // Pops until the ring is empty and discards what it popped.
    void drain() {
        BufferRecord record{0, nullptr};
        while (pop(&record)) {
        }
        record.second.reset();
    }

  private:
    RingQueue queue;
};
