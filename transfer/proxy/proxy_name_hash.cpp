/*
 * Hashes a byte range by mixing in its length, then its four-byte little-endian words, then one
 * word made of the bytes left over.
 */
#include "proxy/proxy_name_hash.h"

namespace {

uint32_t mix(uint32_t h, uint32_t w) {
    h = (h + w) * 1025u;
    return h ^ (h >> 6);
}

}  // namespace

uint32_t proxy_name_hash(uint32_t start, const void* bytes, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t h = mix(start, length);
    uint32_t i = 0;
    // i never passes length, so the subtraction cannot wrap, whereas i + 4 could near 2^32.
    for (; length - i >= 4; i += 4) {
        h = mix(h, uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 |
                       uint32_t(p[i + 3]) << 24);
    }
    if (i < length) {
        uint32_t w = 0;
        // The left-over text "abc" gives w = 0x636261.
        for (uint32_t k = 0; i + k < length; ++k) w |= uint32_t(p[i + k]) << (8 * k);
        h = mix(h, w);
    }
    return h;
}
