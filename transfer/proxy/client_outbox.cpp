/*
 * Queues records under one mutex and charges each against a byte count from push until done or
 * clear takes it off. A record that pop has handed out is no longer in the queue, so clear leaves
 * its bytes to the one done call that must follow.
 */
#include "proxy/client_outbox.h"

uint64_t ClientOutbox::heldBytes(const BufferRecord& record) {
    return QV::TransferBuffer::kHeaderSize + (record.second ? record.second->size() : 0);
}

bool ClientOutbox::push(const BufferRecord& record, uint64_t limit) {
    const uint64_t held = heldBytes(record);
    std::lock_guard<std::mutex> lock(mutex_);
    // Subtracting avoids a sum that could wrap, and the first test keeps limit - held from going
    // below zero. With limit 1000 and held 300, bytes_ may be at most 700.
    if (held > limit || bytes_ > limit - held) return false;
    records_.push_back(record);
    bytes_ += held;
    return true;
}

bool ClientOutbox::pop(BufferRecord* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.empty()) return false;
    *out = std::move(records_.front());
    records_.pop_front();
    return true;
}

void ClientOutbox::done(const BufferRecord& record) {
    const uint64_t held = heldBytes(record);
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ -= held;
}

void ClientOutbox::clear() {
    std::deque<BufferRecord> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& record : records_) bytes_ -= heldBytes(record);
        dropped.swap(records_);
    }
    // The buffers go back to the pool outside the lock.
}

uint64_t ClientOutbox::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}
