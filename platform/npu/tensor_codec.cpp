/*
 * Converts single elements between their stored types and FP32, with double as the intermediate
 * form. Decoding reads the plain number and then undoes the quantisation; encoding applies the
 * quantisation and then rounds and clamps while storing. The two directions must stay mirror
 * images, since requantise chains them to show what precision survives.
 */
#include "tensor_codec.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "qvnn_api.h"

namespace qvnn {

namespace {

// Copying through memcpy lets tensors start at any address and avoids aliasing trouble.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

template <typename T>
T saturate(double v) {
    // Compared in double before the cast: a float-to-integer cast out of range is UB.
    if (std::isnan(v)) return 0;
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    v = std::round(v);
    if (v <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // The comparison includes equality because the INT64 maximum becomes 2^63 as a double, one
    // more than the type can hold; casting that value would overflow.
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

double readPlain(const uint8_t* p, uint32_t type) {
    switch (type) {
        case QVNN_TENSOR_FLOAT32:
            return load<float>(p);
        case QVNN_TENSOR_FLOAT16:
            return halfToFloat(load<uint16_t>(p));
        case QVNN_TENSOR_INT8:
            return load<int8_t>(p);
        case QVNN_TENSOR_UINT8:
            return load<uint8_t>(p);
        case QVNN_TENSOR_INT16:
            return load<int16_t>(p);
        case QVNN_TENSOR_UINT16:
            return load<uint16_t>(p);
        case QVNN_TENSOR_INT32:
            return load<int32_t>(p);
        case QVNN_TENSOR_UINT32:
            return load<uint32_t>(p);
        case QVNN_TENSOR_INT64:
            // Magnitudes above 2^53 may lose their low bits here.
            return static_cast<double>(load<int64_t>(p));
        case QVNN_TENSOR_BOOL:
            return load<uint8_t>(p) != 0 ? 1.0 : 0.0;
    }
    return 0.0;
}

void writePlain(uint8_t* p, uint32_t type, double v) {
    switch (type) {
        case QVNN_TENSOR_FLOAT32:
            store<float>(p, static_cast<float>(v));
            break;
        case QVNN_TENSOR_FLOAT16:
            store<uint16_t>(p, floatToHalf(static_cast<float>(v)));
            break;
        case QVNN_TENSOR_INT8:
            store<int8_t>(p, saturate<int8_t>(v));
            break;
        case QVNN_TENSOR_UINT8:
            store<uint8_t>(p, saturate<uint8_t>(v));
            break;
        case QVNN_TENSOR_INT16:
            store<int16_t>(p, saturate<int16_t>(v));
            break;
        case QVNN_TENSOR_UINT16:
            store<uint16_t>(p, saturate<uint16_t>(v));
            break;
        case QVNN_TENSOR_INT32:
            store<int32_t>(p, saturate<int32_t>(v));
            break;
        case QVNN_TENSOR_UINT32:
            store<uint32_t>(p, saturate<uint32_t>(v));
            break;
        case QVNN_TENSOR_INT64:
            store<int64_t>(p, saturate<int64_t>(v));
            break;
        case QVNN_TENSOR_BOOL:
            store<uint8_t>(p, v != 0.0 && !std::isnan(v) ? 1 : 0);
            break;
    }
}

// DFP with fl 5 maps a stored 64 to 2.0; affine with zp 128 and scale 0.5 maps 138 to 5.0. The
// zero point is subtracted in double, so it cannot overflow an integer.
double toReal(double stored, const Quant* q) {
    if (!q) return stored;
    switch (q->qnt_type) {
        case QVNN_TENSOR_QNT_DFP:
            return std::ldexp(stored, -q->fl);
        case QVNN_TENSOR_QNT_AFFINE:
            return (stored - q->zp) * q->scale;
    }
    return stored;
}

double toStored(double real, const Quant* q) {
    if (!q) return real;
    switch (q->qnt_type) {
        case QVNN_TENSOR_QNT_DFP:
            return std::ldexp(real, q->fl);
        case QVNN_TENSOR_QNT_AFFINE:
            // Rounding comes before the zero point is added, which matters for ties: -2.5 at scale
            // 1 and zp 3 gives -3 + 3 = 0, whereas rounding the sum 0.5 would give 1.
            return std::round(real / q->scale) + q->zp;
    }
    return real;
}

}  // namespace

uint32_t typeBytes(uint32_t type) {
    // Indexed by the data type code, so the order must follow the QVNN_TENSOR type constants.
    static constexpr uint32_t kBytes[] = {4, 2, 1, 1, 2, 2, 4, 4, 8, 1};
    return type < sizeof(kBytes) / sizeof(kBytes[0]) ? kBytes[type] : 0;
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0x1f) {
        // Infinity has a zero mantissa; a NaN keeps its payload bits.
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        // 112 is the difference between the exponent biases, 127 - 15. For 0x3c00 the exponent 15
        // becomes 127, which is 1.0.
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into a float.
        uint32_t e = 113;
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mant & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

uint16_t floatToHalf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exp = (bits >> 23) & 0xffu;
    const uint32_t mant = bits & 0x7fffffu;
    // A NaN stays a NaN, but its payload is replaced by a single mantissa bit.
    if (exp == 0xff) return sign | 0x7c00u | (mant ? 0x200u : 0u);
    const int e = int(exp) - 127 + 15;
    if (e >= 0x1f) return sign | 0x7c00u;
    if (e <= 0) {
        // Below 2^-25, half the smallest subnormal, everything rounds to a zero that keeps its
        // sign.
        if (e < -10) return sign;
        // Subnormal half, rounded to nearest even.
        const uint32_t m = mant | 0x800000u;
        // At e = 0 the implicit bit moves from position 23 to 9, just below the half's exponent
        // field; each lower e shifts one further. Rounding up may carry into that field, which
        // correctly gives the smallest normal half.
        const int shift = 14 - e;
        uint32_t half = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1);
        const uint32_t mid = 1u << (shift - 1);
        if (rest > mid || (rest == mid && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = (uint32_t(e) << 10) | (mant >> 13);
    const uint32_t rest = mant & 0x1fffu;
    // The 13 dropped bits are compared with their midpoint, and a tie goes to the even result.
    // 65520 lies midway above the largest half, 0x7bff, which is odd, so it becomes 0x7c00,
    // infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into inf
    return static_cast<uint16_t>(sign | half);
}

void decodeElements(const uint8_t* src, uint32_t type, const Quant* q, size_t n, float* dst) {
    const uint32_t tb = typeBytes(type);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = static_cast<float>(toReal(readPlain(src + i * tb, type), q));
    }
}

void encodeElements(const float* src, size_t n, uint32_t type, const Quant* q, uint8_t* dst) {
    const uint32_t tb = typeBytes(type);
    for (size_t i = 0; i < n; ++i) writePlain(dst + i * tb, type, toStored(src[i], q));
}

float requantise(float v, uint32_t type, const Quant* q) {
    // Eight bytes hold the widest element, INT64. As INT8 with affine scale 0.5 and zp 0, 1.3 is
    // stored as 3 and returns as 1.5, while 1000 saturates at 127 and returns as 63.5.
    uint8_t buf[8];
    encodeElements(&v, 1, type, q, buf);
    float out;
    decodeElements(buf, type, q, 1, &out);
    return out;
}

}  // namespace qvnn
