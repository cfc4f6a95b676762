/*
 * Searches the journal by event prefix and decides which simulated calls fail. Rules are kept per
 * call name, and one take() for a name advances all of its counted rules together.
 */
#include "sim_common.h"

namespace mipisim {

int SimJournal::find(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    }
    return -1;
}

void FailurePlan::failCall(const std::string& call, int nth, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero marks an every-call rule, so an nth below 1 is raised to 1.
    rules_.emplace(call, Rule{nth < 1 ? 1 : nth, error});
}

void FailurePlan::failEvery(const std::string& call, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.emplace(call, Rule{0, error});
}

void FailurePlan::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

// Rules with nth 1 and 2 make the first and second calls fail. If several fire at once the last
// one's error is reported; if none does, `error` is left untouched.
bool FailurePlan::take(const std::string& call, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool fails = false;
    auto range = rules_.equal_range(call);
    for (auto it = range.first; it != range.second;) {
        Rule& rule = it->second;
        if (rule.countdown == 0) {
            fails = true;
            *error = rule.error;
            ++it;
        } else if (--rule.countdown == 0) {
            fails = true;
            *error = rule.error;
            it = rules_.erase(it);
        } else {
            ++it;
        }
    }
    return fails;
}

}  // namespace mipisim
