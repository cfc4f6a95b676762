// The bytes of requests that each client has waiting in the message queue, against the
// bound of what one client may hold (client_limits()): a client that floods the server
// with more than that loses its connection instead of filling the server's memory.
// No lock of its own: used under the queue's mutex.
#pragma once

#include <cstdint>
#include <map>

class ClientBudget {
  public:
    explicit ClientBudget(uint64_t limit) : limit_(limit) {}

    // Counts `bytes` more for `client`; false, with nothing counted, when that would take
    // it past the bound.
    bool take(int32_t client, uint64_t bytes);
    void give(int32_t client, uint64_t bytes);
    uint64_t held(int32_t client) const;
    uint64_t limit() const { return limit_; }

  private:
    uint64_t limit_;
    std::map<int32_t, uint64_t> held_;
};
