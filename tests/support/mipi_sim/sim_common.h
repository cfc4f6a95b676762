// What the display and capture simulators share: a journal of the calls that matter for
// ordering (both simulators write into one, so a test sees whether capture stopped before
// the display buffers went), and failures injected per call.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mipisim {

// What `read` gives while `mutex` is held: the simulators' state as a test sees it.
template <typename Read>
auto locked(std::mutex& mutex, Read read) {
    std::lock_guard<std::mutex> lock(mutex);
    return read();
}

class SimJournal {
  public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Position of the first event starting with `prefix`, or -1.
    int find(const std::string& prefix) const;
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Calls named by the simulators ("drmModeGetResources", "VIDIOC_QBUF", ...) that are to
// fail: the nth call from now, or every call.
class FailurePlan {
  public:
    void failCall(const std::string& call, int nth, int error);
    void failEvery(const std::string& call, int error);
    void clear();
    // True (with the errno to report) when this call of `call` is to fail.
    bool take(const std::string& call, int* error);

  private:
    struct Rule {
        int countdown;  // 0: every call
        int error;
    };
    std::mutex mutex_;
    std::multimap<std::string, Rule> rules_;
};

}  // namespace mipisim
