// Waits on a condition that another thread or process brings about, with a generous bound,
// so that a broken test fails instead of hanging and a loaded machine does not fail it.
#pragma once

#include <chrono>
#include <thread>

namespace qvtest {

constexpr int kWaitBoundMs = 20000;

// Looks at `done` every millisecond until it holds (true) or `ms` have passed (false).
template <class Pred>
bool wait_until(Pred done, int ms = kWaitBoundMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qvtest
