#include "nn_runtime.h"

#include <cstring>

#include "server_log.h"
#include "transfer_buffer.h"

const char* OwnedBytes::assign(const char* src, uint64_t src_length) {
    reset();
    // A length with no room for the terminator cannot be a text of this process.
    if (src == nullptr || src_length == UINT64_MAX) return nullptr;
    data.reset(new char[src_length + 1]);
    memcpy(data.get(), src, src_length);
    data[src_length] = '\0';
    length = src_length;
    return data.get();
}

void RunLock::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return !taken_; });
    taken_ = true;
}

void RunLock::release() {
    // Notified with the mutex held: once the giver lets go of the mutex it touches the
    // lock no more, so a waiter may destroy the context (and this lock) right away.
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = false;
    cond_.notify_one();
}

bool RunLock::try_acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_) return false;
    taken_ = true;
    return true;
}

NNRuntime::NNRuntime() = default;

NNRuntime::NNRuntime(bool outputs_in_place) : outputs_in_place(outputs_in_place) {}

NNRuntime::~NNRuntime() {
    // Kept request buffers go back to the pool the way the dispatcher hands back the
    // ones it does not keep: synced first.
    for (std::shared_ptr<QV::TransferBuffer>& buffer : input_buffers) {
        if (buffer) buffer->sync();
        buffer.reset();
    }
}

int32_t tensorTypeBytes(uint32_t type) {
    static constexpr int32_t kSizes[] = {4, 2, 1, 1, 2, 2, 4, 4, 8, 1};
    if (type >= sizeof(kSizes) / sizeof(kSizes[0])) return -1;
    return kSizes[type];
}

int32_t NNRuntime::typeSize(uint32_t type) {
    return tensorTypeBytes(type);
}
