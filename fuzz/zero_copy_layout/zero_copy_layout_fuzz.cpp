// The zero-copy runtime's output conversions on arbitrary attributes and native memory:
// whatever the library's attributes and the client's slot say, nothing is read outside the
// native memory or written outside the destination (both are allocated to their exact
// size, so the sanitizer sees any stray byte), and what is written is what was reported.
//
// Input: a 24-byte head, then the native memory.
//   0 native fmt   1 native type   2 native n_dims   3 required fmt   4 required type
//   5 required n_dims   6-10 native dims   11-14 required dims (a dim byte of 0xFF means
//   0xFFFFFFFF)   15-16 native size_with_stride   17-18 required size_with_stride
//   19-20 destination size   21 type_bytes of a direct call   22-23 unused
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor_layout.h"

namespace {

constexpr size_t kHead = 24;

uint32_t dim(uint8_t b) {
    return b == 0xFF ? 0xFFFFFFFFu : b;
}

uint16_t u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

TensorAttr attr(uint8_t fmt, uint8_t type, uint8_t n_dims, const uint8_t* dims, size_t count,
                uint16_t size_with_stride) {
    TensorAttr a;
    std::memset(&a, 0, sizeof(a));
    // Mostly the four layouts, sometimes a code outside them.
    a.fmt = fmt < 0xF0 ? fmt % 4 : fmt;
    a.type = type % 12;
    a.n_dims = n_dims % 18;
    for (size_t i = 0; i < count; ++i) a.dims[i] = dim(dims[i]);
    a.size_with_stride = size_with_stride;
    return a;
}

void check(int ret, uint64_t written, uint64_t room) {
    if (written > room || (ret != 0 && written != 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHead) return 0;
    const TensorAttr native = attr(data[0], data[1], data[2], data + 6, 5, u16(data + 15));
    const TensorAttr required = attr(data[3], data[4], data[5], data + 11, 4, u16(data + 17));
    const std::vector<uint8_t> memory(data + kHead, data + size);
    std::vector<uint8_t> destination(u16(data + 19));
    const ConstBytes source{memory.data(), memory.size()};
    const Bytes dest{destination.data(), destination.size()};

    uint64_t written = 0;
    int ret = convertOutput(native, required, source, dest, &written);
    check(ret, written, dest.size);

    // The conversions alone, with an element size of the input's choosing.
    const uint32_t type_bytes = data[21] % 10;
    const uint32_t r1 = required.dims[1], r2 = required.dims[2], r3 = required.dims[3];
    ret = nc1hwc2ToNchw(source, dest, native, r1, r2, r3, type_bytes, &written);
    check(ret, written, dest.size);
    ret = nc1hwc2ToNhwc(source, dest, native, r3, r1, r2, type_bytes, &written);
    check(ret, written, dest.size);
    return 0;
}
