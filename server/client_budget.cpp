#include "client_budget.h"

bool ClientBudget::take(int32_t client, uint64_t bytes) {
    if (bytes == 0) return true;
    uint64_t& held = held_[client];
    if (bytes > limit_ || held > limit_ - bytes) {
        if (held == 0) held_.erase(client);
        return false;
    }
    held += bytes;
    return true;
}

void ClientBudget::give(int32_t client, uint64_t bytes) {
    auto it = held_.find(client);
    if (it == held_.end()) return;
    it->second -= bytes < it->second ? bytes : it->second;
    // Clients come and go with ids never used again: keep only those holding something.
    if (it->second == 0) held_.erase(it);
}

uint64_t ClientBudget::held(int32_t client) const {
    auto it = held_.find(client);
    return it == held_.end() ? 0 : it->second;
}
