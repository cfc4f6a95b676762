// What one local client may cost the link and the server: the bytes it may have in flight
// (a message it sends, its requests waiting in the server's queue, its replies it has not
// read yet, the size of one reply it asks for) and how long it may make no progress at all
// in a message it is sending or reading before it loses its connection.
//
// Settings, read from the environment on first use:
//   TRANSFER_CLIENT_MAX_BYTES  bytes in flight per client (default 1 GiB)
//   TRANSFER_CLIENT_STALL_MS   milliseconds without progress (default 10000)
// A value that is unset, empty, not a whole positive number, or out of range keeps the
// default.
#pragma once

#include <cstdint>

constexpr uint64_t kDefaultClientMaxBytes = uint64_t(1) << 30;
constexpr int kDefaultClientStallMs = 10000;

struct ClientLimits {
    uint64_t max_bytes = kDefaultClientMaxBytes;
    int stall_ms = kDefaultClientStallMs;
};

const ClientLimits& client_limits();
