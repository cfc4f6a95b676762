// Hash that names a re-executed main proxy after the device serial it serves.
#pragma once

#include <cstddef>
#include <cstdint>

// Unsigned 32-bit arithmetic modulo 2^32; no final mixing step. With start value 0 the text
// "abc" gives 0x8c25c86e and the empty text gives 0.
uint32_t proxy_name_hash(uint32_t start, const void* bytes, uint32_t length);
