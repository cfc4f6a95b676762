/*
 * Reads the per-client limits from the environment once and gives all callers the same constant
 * copy.
 */
#include "client_limits.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// A whole positive decimal number up to `max`, or `fallback`.
uint64_t setting(const char* name, uint64_t fallback, uint64_t max) {
    const char* text = getenv(name);
    // strtoull alone would skip leading spaces and accept a sign, turning "-1" into a huge number.
    if (text == nullptr || *text < '0' || *text > '9') return fallback;
    // Overflow shows only in errno, which strtoull does not clear on success.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > max) return fallback;
    return value;
}

ClientLimits read_limits() {
    ClientLimits limits;
    limits.max_bytes = setting("TRANSFER_CLIENT_MAX_BYTES", kDefaultClientMaxBytes, UINT64_MAX);
    limits.stall_ms =
        static_cast<int>(setting("TRANSFER_CLIENT_STALL_MS", kDefaultClientStallMs, INT_MAX));
    return limits;
}

}  // namespace

const ClientLimits& client_limits() {
    static const ClientLimits limits = read_limits();
    return limits;
}
