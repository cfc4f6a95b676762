// Element codecs and layout changes of the reference runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "layout.h"
#include "qvnn_api.h"
#include "tensor_codec.h"

namespace qvnn {
namespace {

TEST(TensorCodec, HalfFloatKnownValues) {
    struct Case {
        float f;
        uint16_t h;
    };
    // Besides ordinary values these are the range ends: 65504 is the largest finite half, 2^-14
    // the smallest normal one and 2^-24 the smallest subnormal one.
    const Case cases[] = {{1.0f, 0x3c00},
                          {-2.0f, 0xc000},
                          {65504.0f, 0x7bff},
                          {0.0f, 0x0000},
                          {-0.0f, 0x8000},
                          {std::ldexp(1.0f, -24), 0x0001},
                          {std::ldexp(1.0f, -14), 0x0400},
                          {0.5f, 0x3800}};
    for (const Case& c : cases) {
        EXPECT_EQ(floatToHalf(c.f), c.h) << c.f;
        // -0.0f equals 0.0f in this comparison, so the sign of zero is checked only by the bits
        // compared just before.
        EXPECT_EQ(halfToFloat(c.h), c.f) << c.h;
    }
    EXPECT_EQ(floatToHalf(65520.0f), 0x7c00);  // rounds up to infinity
    EXPECT_EQ(floatToHalf(0.1f), 0x2e66);
    EXPECT_EQ(floatToHalf(1.0f + std::ldexp(1.0f, -11)), 0x3c00);  // tie to even
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::nanf("")))));
}

TEST(TensorCodec, EveryHalfSurvivesARoundTrip) {
    // The counter is wider than 16 bits, since a uint16_t would wrap after 65535 and never end the
    // loop. NaN patterns are skipped, so their payload bits may change.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float f = halfToFloat(static_cast<uint16_t>(h));
        if (std::isnan(f)) continue;
        ASSERT_EQ(floatToHalf(f), h) << std::hex << h;
    }
}

TEST(TensorCodec, IntegersRoundAndSaturate) {
    // 2.5 and -2.5 show that ties round away from zero, NaN becomes 0, and 1e30 is clamped to the
    // type's maximum.
    const float values[] = {200.0f, -200.0f, 2.5f, -2.5f, std::nanf(""), 1e30f};
    int8_t i8[6];
    encodeElements(values, 6, QVNN_TENSOR_INT8, nullptr, reinterpret_cast<uint8_t*>(i8));
    EXPECT_EQ(i8[0], 127);
    EXPECT_EQ(i8[1], -128);
    EXPECT_EQ(i8[2], 3);
    EXPECT_EQ(i8[3], -3);
    EXPECT_EQ(i8[4], 0);
    EXPECT_EQ(i8[5], 127);
    uint8_t u8[6];
    encodeElements(values, 6, QVNN_TENSOR_UINT8, nullptr, u8);
    EXPECT_EQ(u8[1], 0);
    int64_t i64[6];
    encodeElements(values, 6, QVNN_TENSOR_INT64, nullptr, reinterpret_cast<uint8_t*>(i64));
    EXPECT_EQ(i64[5], std::numeric_limits<int64_t>::max());
    uint8_t b[6];
    encodeElements(values, 6, QVNN_TENSOR_BOOL, nullptr, b);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[4], 0);
}

TEST(TensorCodec, QuantisationSchemes) {
    Quant affine;
    affine.qnt_type = QVNN_TENSOR_QNT_AFFINE;
    affine.scale = 0.5f;
    affine.zp = 10;
    const float v[] = {1.0f, -3.0f, 100.0f};
    uint8_t q[3];
    encodeElements(v, 3, QVNN_TENSOR_UINT8, &affine, q);
    // The stored value is v / scale + zp: 1 / 0.5 + 10 = 12, -3 / 0.5 + 10 = 4 and 100 / 0.5 + 10
    // = 210. Decoding reverses it: (12 - 10) * 0.5 = 1.
    EXPECT_EQ(q[0], 12);
    EXPECT_EQ(q[1], 4);
    EXPECT_EQ(q[2], 210);
    float back[3];
    decodeElements(q, QVNN_TENSOR_UINT8, &affine, 3, back);
    EXPECT_FLOAT_EQ(back[0], 1.0f);
    EXPECT_FLOAT_EQ(back[1], -3.0f);

    Quant dfp;
    dfp.qnt_type = QVNN_TENSOR_QNT_DFP;
    dfp.fl = 2;
    int16_t d[1];
    const float x = 1.25f;
    encodeElements(&x, 1, QVNN_TENSOR_INT16, &dfp, reinterpret_cast<uint8_t*>(d));
    // fl counts fraction bits, so 1.25 * 2^2 = 5. In the next check 1.3 * 4 = 5.2 rounds to 5, and
    // 5 / 4 gives 1.25.
    EXPECT_EQ(d[0], 5);
    EXPECT_FLOAT_EQ(requantise(1.3f, QVNN_TENSOR_INT16, &dfp), 1.25f);
    EXPECT_EQ(typeBytes(QVNN_TENSOR_INT64), 8u);
    EXPECT_EQ(typeBytes(10), 0u);
}

// The native layout as a reader of NC1HWC2 addresses it: channel c of position k in batch
// n lies at n*C1*HW*C2 + (c/C2)*HW*C2 + k*C2 + c%C2.
size_t nativeIndex(size_t n, size_t c, size_t k, size_t c1, size_t hw, size_t c2) {
    // With hw 6 and c2 16, channel 17 at position 2 of batch 0 lies at 96 + 32 + 1 = 129: second
    // block, third position, lane 1.
    return n * c1 * hw * c2 + (c / c2) * hw * c2 + k * c2 + c % c2;
}

TEST(Layout, Nc1hwc2PackingMatchesTheNativeAddressing) {
    const uint32_t n = 3, c = 20, h = 2, w = 3, c2 = 16, c1 = 2;
    const size_t hw = h * w;
    std::vector<uint8_t> dense(n * c * hw);
    std::iota(dense.begin(), dense.end(), uint8_t(1));
    for (bool nchw : {true, false}) {
        const uint32_t d[4] = {n, nchw ? c : h, nchw ? h : w, nchw ? w : c};
        // Filled with 0xee first, so the zero checked below proves that packing writes the padding
        // lanes.
        std::vector<uint8_t> native(n * c1 * hw * c2, 0xee);
        packNc1hwc2(dense.data(), native.data(), d, nchw, c2, 1);
        for (size_t b = 0; b < n; ++b)
            for (size_t ch = 0; ch < c; ++ch)
                for (size_t k = 0; k < hw; ++k) {
                    const size_t from = nchw ? (b * c + ch) * hw + k : (b * hw + k) * c + ch;
                    ASSERT_EQ(native[nativeIndex(b, ch, k, c1, hw, c2)], dense[from])
                        << nchw << " " << b << " " << ch << " " << k;
                }
        // Lanes 4..15 of the second block are padding.
        EXPECT_EQ(native[nativeIndex(0, 16, 0, c1, hw, c2) + 4], 0);
    }
}

TEST(Layout, Nc1hwc2KeepsTwoByteElementsWhole) {
    const uint32_t d[4] = {1, 2, 1, 3};  // NHWC: H 2, W 1, C 3
    const uint16_t dense[6] = {0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c};
    // One block of 2 positions with 8 lanes each: position 1 starts at element 8 with the fourth
    // input value, and lane 3 is the first padding lane.
    uint16_t native[2 * 8];
    packNc1hwc2(reinterpret_cast<const uint8_t*>(dense), reinterpret_cast<uint8_t*>(native), d,
                false, 8, 2);
    EXPECT_EQ(native[0], 0x0102);
    EXPECT_EQ(native[2], 0x0506);
    EXPECT_EQ(native[8], 0x0708);
    EXPECT_EQ(native[3], 0);
}

TEST(Layout, PermuteAndUnpad) {
    const uint32_t nchw[4] = {1, 2, 2, 3};
    std::vector<float> src(12), nhwc(12), back(12);
    std::iota(src.begin(), src.end(), 0.0f);
    permute4(src.data(), nhwc.data(), nchw, true);
    EXPECT_EQ(nhwc[1], 6.0f);  // (h 0, w 0, c 1) = channel 1's first value
    // The sizes describe the source of the call, now in the order N, H, W, C, and the false flag
    // turns the direction round.
    const uint32_t as_nhwc[4] = {1, 2, 3, 2};
    permute4(nhwc.data(), back.data(), as_nhwc, false);
    EXPECT_EQ(back, src);

    const uint32_t d[4] = {1, 2, 2, 3};  // NHWC rows of 2 x 3 bytes, stride 4 positions
    uint8_t padded[2 * 4 * 3];
    for (size_t i = 0; i < sizeof(padded); ++i) padded[i] = uint8_t(i);
    uint8_t dense[12];
    unpadRows(padded, dense, d, 4, 1);
    // A padded row takes 4 * 3 = 12 bytes but only its first 6 are kept, so dense byte 6 comes
    // from padded byte 12 and padded bytes 6 to 11 are dropped.
    EXPECT_EQ(dense[5], 5);
    EXPECT_EQ(dense[6], 12);
}

}  // namespace
}  // namespace qvnn
