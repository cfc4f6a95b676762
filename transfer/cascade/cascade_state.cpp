/*
 * Switches each side between away and connected, and lets a stop cut the threads' waits short.
 */
#include "cascade/cascade_state.h"

#include <chrono>

void CascadeState::Side::connect(const std::shared_ptr<TransferInterface>& opened) {
    // The pointer goes in first, so a thread that sees the flag set finds the transport behind it.
    std::atomic_store(&device, opened);
    connected.store(true);
}

void CascadeState::Side::dropIf(const std::shared_ptr<TransferInterface>& failed) {
    std::shared_ptr<TransferInterface> expected = failed;
    if (std::atomic_compare_exchange_strong(&device, &expected,
                                            std::shared_ptr<TransferInterface>())) {
        connected.store(false);
    }
}

void CascadeState::Side::drop() {
    std::atomic_store(&device, std::shared_ptr<TransferInterface>());
    connected.store(false);
}

void CascadeState::allowRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
}

void CascadeState::stop() {
    // Setting the flag under the mutex keeps a pause from missing the wake-up between its check
    // and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

bool CascadeState::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}
