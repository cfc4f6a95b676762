// The output conversions of the zero-copy runtime, as a table: native attribute and
// memory, the attribute asked for, and where each destination element must come from,
// worked out by hand from the NC1HWC2 layout (channel c in block c / C2 at lane c mod C2,
// blocks of H' x W' positions, batches of C1 blocks).
#include "tensor_layout.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "server_log_capture.h"

namespace {

constexpr uint32_t kNchw = QVNN_TENSOR_NCHW;
constexpr uint32_t kNhwc = QVNN_TENSOR_NHWC;
constexpr uint32_t kBlocked = QVNN_TENSOR_NC1HWC2;
constexpr uint32_t kUndefined = QVNN_TENSOR_UNDEFINED;
constexpr uint32_t kInt8 = QVNN_TENSOR_INT8;
constexpr uint32_t kInt16 = QVNN_TENSOR_INT16;
constexpr uint32_t kFp16 = QVNN_TENSOR_FLOAT16;
constexpr uint32_t kFp32 = QVNN_TENSOR_FLOAT32;
constexpr uint8_t kUntouched = 0xEE;
constexpr int64_t kRefused = -1;

TensorAttr attr(uint32_t fmt, uint32_t type, std::vector<uint32_t> dims,
                uint32_t size_with_stride = 0) {
    TensorAttr a{};
    a.fmt = fmt;
    a.type = type;
    a.n_dims = static_cast<uint32_t>(dims.size());
    for (size_t i = 0; i < dims.size(); ++i) a.dims[i] = dims[i];
    a.size_with_stride = size_with_stride;
    return a;
}

struct Case {
    const char* name;
    TensorAttr native;
    TensorAttr required;
    uint64_t source_bytes;
    uint64_t destination_bytes;
    int64_t written;  // bytes, or kRefused
    // Destination element <- source element, in elements of the native type.
    std::vector<std::pair<uint64_t, uint64_t>> from;
};

// Element e of the source holds e in its two low bytes (one byte: e mixed with its high
// bits) and 0xA0 + tb above, so a misplaced element and a cut one both show.
std::vector<uint8_t> source(uint64_t bytes, uint32_t tb) {
    std::vector<uint8_t> s(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        const uint64_t e = i / tb, k = i % tb;
        if (tb == 1) {
            s[i] = static_cast<uint8_t>(e ^ (e >> 8) * 0x5B);
        } else {
            s[i] = k == 0 ? uint8_t(e) : k == 1 ? uint8_t(e >> 8) : uint8_t(0xA0 + tb);
        }
    }
    return s;
}

std::vector<std::pair<uint64_t, uint64_t>> sequence(uint64_t n, uint64_t first_src = 0) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (uint64_t i = 0; i < n; ++i) v.emplace_back(i, first_src + i);
    return v;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // N 1, C1 1, H' = H = 2, W' = W = 2, C2 16, C 3: NCHW byte c x 4 + k is source
        // byte k x 16 + c; NHWC byte k x 3 + c.
        {"int8 to NCHW",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}),
         attr(kNchw, kInt8, {1, 3, 2, 2}),
         64,
         12,
         12,
         {{0, 0},
          {1, 16},
          {2, 32},
          {3, 48},
          {4, 1},
          {5, 17},
          {6, 33},
          {7, 49},
          {8, 2},
          {9, 18},
          {10, 34},
          {11, 50}}},
        {"int8 to NHWC",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}),
         attr(kNhwc, kInt8, {1, 2, 2, 3}),
         64,
         12,
         12,
         {{0, 0},
          {1, 1},
          {2, 2},
          {3, 16},
          {4, 17},
          {5, 18},
          {6, 32},
          {7, 33},
          {8, 34},
          {9, 48},
          {10, 49},
          {11, 50}}},
        // Two-byte lanes: C2 8, two positions.
        {"int16 to NCHW",
         attr(kBlocked, kInt16, {1, 1, 1, 2, 8}),
         attr(kNchw, kInt16, {1, 3, 1, 2}),
         32,
         12,
         12,
         {{0, 0}, {1, 8}, {2, 1}, {3, 9}, {4, 2}, {5, 10}}},
        {"fp16 to NHWC",
         attr(kBlocked, kFp16, {1, 1, 1, 2, 8}),
         attr(kNhwc, kFp16, {1, 1, 2, 3}),
         32,
         12,
         12,
         {{0, 0}, {1, 1}, {2, 2}, {3, 8}, {4, 9}, {5, 10}}},
        // FP32 elements are four bytes, whatever another output of the model uses.
        {"fp32 to NCHW",
         attr(kBlocked, kFp32, {1, 1, 1, 2, 4}),
         attr(kNchw, kFp32, {1, 2, 1, 2}),
         32,
         16,
         16,
         {{0, 0}, {1, 4}, {2, 1}, {3, 5}}},
        {"fp32 to NHWC",
         attr(kBlocked, kFp32, {1, 1, 1, 2, 4}),
         attr(kNhwc, kFp32, {1, 1, 2, 3}),
         32,
         24,
         24,
         {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 5}, {5, 6}}},
        // C 20 with C2 16: channels 16 to 19 are lanes 0 to 3 of the second block, which
        // starts H' x W' x C2 = 32 elements in.
        {"channels beyond one block, NCHW",
         attr(kBlocked, kInt8, {1, 2, 1, 2, 16}),
         attr(kNchw, kInt8, {1, 20, 1, 2}),
         64,
         40,
         40,
         {{0, 0}, {1, 16}, {30, 15}, {31, 31}, {32, 32}, {33, 48}, {38, 35}, {39, 51}}},
        {"channels beyond one block, NHWC",
         attr(kBlocked, kInt8, {1, 2, 1, 2, 16}),
         attr(kNhwc, kInt8, {1, 1, 2, 20}),
         64,
         40,
         40,
         {{0, 0}, {15, 15}, {16, 32}, {19, 35}, {20, 16}, {35, 31}, {36, 48}, {39, 51}}},
        // Three batches: batch 2 is read from 2 x (C1 x H' x W' x C2) = 128 and written at
        // 2 x (C x H x W) = 24.
        {"third batch, NCHW",
         attr(kBlocked, kInt8, {3, 1, 2, 2, 16}),
         attr(kNchw, kInt8, {3, 3, 2, 2}),
         192,
         36,
         36,
         {{12, 64}, {24, 128}, {25, 144}, {28, 129}, {35, 178}}},
        {"third batch, NHWC",
         attr(kBlocked, kInt8, {3, 1, 2, 2, 16}),
         attr(kNhwc, kInt8, {3, 2, 2, 3}),
         192,
         36,
         36,
         {{12, 64}, {24, 128}, {25, 129}, {27, 144}, {35, 178}}},
        // Padded native rows and blocks: H' 3, W' 3 hold H 2, W 2; position (h, w) is at
        // (h x 3 + w) x 16.
        {"padded native dims, NCHW",
         attr(kBlocked, kInt8, {1, 1, 3, 3, 16}),
         attr(kNchw, kInt8, {1, 2, 2, 2}),
         144,
         8,
         8,
         {{0, 0}, {1, 16}, {2, 48}, {3, 64}, {4, 1}, {5, 17}, {6, 49}, {7, 65}}},
        {"padded native dims, NHWC",
         attr(kBlocked, kInt8, {1, 1, 3, 3, 16}),
         attr(kNhwc, kInt8, {1, 2, 2, 2}),
         144,
         8,
         8,
         {{0, 0}, {1, 1}, {2, 16}, {3, 17}, {4, 48}, {5, 49}, {6, 64}, {7, 65}}},
        // Padded H' with two blocks: the second block starts H' x W' x C2 = 12 in.
        {"padded blocks, NCHW",
         attr(kBlocked, kInt8, {1, 2, 3, 1, 4}),
         attr(kNchw, kInt8, {1, 6, 2, 1}),
         24,
         12,
         12,
         {{0, 0}, {1, 4}, {6, 3}, {7, 7}, {8, 12}, {9, 16}, {10, 13}, {11, 17}}},
        // Rows long enough for whole runs of transposed squares of 16-byte lanes, and a
        // rest: INT8 64 positions a run, FP16 32, FP32 16.
        {"int8 to NCHW in runs",
         attr(kBlocked, kInt8, {1, 1, 1, 67, 16}),
         attr(kNchw, kInt8, {1, 16, 1, 67}),
         1072,
         1072,
         1072,
         {{0, 0},
          {1, 16},
          {15, 240},
          {16, 256},
          {63, 1008},
          {64, 1024},
          {66, 1056},
          {67, 1},
          {1068, 1023},
          {1071, 1071}}},
        {"fp16 to NCHW in runs",
         attr(kBlocked, kFp16, {1, 1, 2, 33, 8}),
         attr(kNchw, kFp16, {1, 8, 2, 33}),
         1056,
         1056,
         1056,
         {{0, 0}, {1, 8}, {31, 248}, {32, 256}, {33, 264}, {66, 1}, {526, 519}, {527, 527}}},
        {"fp32 to NCHW in runs, two blocks",
         attr(kBlocked, kFp32, {1, 2, 1, 17, 4}),
         attr(kNchw, kFp32, {1, 8, 1, 17}),
         544,
         544,
         544,
         {{0, 0}, {1, 4}, {15, 60}, {16, 64}, {17, 1}, {68, 68}, {134, 131}, {135, 135}}},
        // Whole blocks of 16 bytes of lanes, each one copy.
        {"int8 to NHWC, two whole blocks",
         attr(kBlocked, kInt8, {1, 2, 1, 3, 16}),
         attr(kNhwc, kInt8, {1, 1, 3, 32}),
         96,
         96,
         96,
         {{0, 0}, {15, 15}, {16, 48}, {31, 63}, {32, 16}, {64, 32}, {80, 80}, {95, 95}}},
        {"int16 to NHWC, two whole blocks",
         attr(kBlocked, kInt16, {1, 2, 1, 2, 8}),
         attr(kNhwc, kInt16, {1, 1, 2, 16}),
         64,
         64,
         64,
         {{0, 0}, {7, 7}, {8, 16}, {15, 23}, {16, 8}, {24, 24}, {31, 31}}},
        // A 3-dim NHWC output [N, H, W] is one channel; a 2-dim NCHW one [N, C] one
        // position per channel.
        {"three dims to NHWC",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}),
         attr(kNhwc, kInt8, {1, 2, 2}),
         64,
         4,
         4,
         {{0, 0}, {1, 16}, {2, 32}, {3, 48}}},
        {"two dims to NCHW", attr(kBlocked, kInt8, {1, 1, 1, 1, 16}), attr(kNchw, kInt8, {1, 5}),
         16, 5, 5, sequence(5)},
        // A single full block without padding is the same bytes in both layouts.
        {"one full block to NHWC", attr(kBlocked, kInt8, {1, 1, 2, 3, 16}),
         attr(kNhwc, kInt8, {1, 2, 3, 16}), 96, 96, 96, sequence(96)},
        {"nothing in a batch of zero",
         attr(kBlocked, kInt8, {0, 1, 2, 2, 16}),
         attr(kNchw, kInt8, {0, 3, 2, 2}),
         64,
         12,
         0,
         {}},
        // Layouts that need no conversion are copied: the smaller size_with_stride, and
        // never more than either memory holds.
        {"blocked to undefined", attr(kBlocked, kInt8, {1, 1, 2, 2, 16}, 64),
         attr(kUndefined, kInt8, {1, 3, 2, 2}, 48), 64, 64, 48, sequence(48)},
        {"blocked to blocked", attr(kBlocked, kInt8, {1, 1, 2, 2, 16}, 64),
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}, 64), 64, 64, 64, sequence(64)},
        {"plain native in the layout asked for", attr(kNchw, kFp32, {1, 3, 1, 2}, 24),
         attr(kNchw, kFp32, {1, 3, 1, 2}, 24), 24, 24, 24, sequence(6)},
        {"undefined native to undefined, sizes differ", attr(kUndefined, kInt8, {1, 24}, 24),
         attr(kUndefined, kInt8, {1, 16}, 16), 24, 16, 16, sequence(16)},
        {"copy cut to the destination", attr(kUndefined, kInt8, {1, 24}, 24),
         attr(kUndefined, kInt8, {1, 24}, 24), 24, 10, 10, sequence(10)},
        {"copy cut to the native memory", attr(kUndefined, kInt8, {1, 24}, 24),
         attr(kUndefined, kInt8, {1, 24}, 24), 20, 24, 20, sequence(20)},
        // Refused whole: nothing written.
        {"four native dims",
         attr(kBlocked, kInt8, {1, 1, 2, 2}),
         attr(kNchw, kInt8, {1, 3, 2, 2}),
         64,
         12,
         kRefused,
         {}},
        {"C2 of 0",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 0}),
         attr(kNchw, kInt8, {1, 3, 2, 2}),
         64,
         12,
         kRefused,
         {}},
        {"C beyond C1 x C2",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}),
         attr(kNhwc, kInt8, {1, 2, 2, 17}),
         64,
         68,
         kRefused,
         {}},
        {"H beyond H'",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}),
         attr(kNchw, kInt8, {1, 3, 3, 1}),
         64,
         9,
         kRefused,
         {}},
        {"W beyond W'",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}),
         attr(kNhwc, kInt8, {1, 1, 3, 3}),
         64,
         9,
         kRefused,
         {}},
        {"native tensor beyond its memory",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}),
         attr(kNchw, kInt8, {1, 3, 2, 2}),
         63,
         12,
         kRefused,
         {}},
        {"conversion beyond the destination",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}),
         attr(kNchw, kInt8, {1, 3, 2, 2}),
         64,
         11,
         kRefused,
         {}},
        {"dims whose product overflows",
         attr(kBlocked, kInt8, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 16}),
         attr(kNchw, kInt8, {1, 3, 2, 2}),
         64,
         12,
         kRefused,
         {}},
        {"native type without element size",
         attr(kBlocked, 12, {1, 1, 2, 2, 16}),
         attr(kNchw, 12, {1, 3, 2, 2}),
         64,
         12,
         kRefused,
         {}},
        {"no conversion to that layout",
         attr(kBlocked, kInt8, {1, 1, 2, 2, 16}, 64),
         attr(7, kInt8, {1, 3, 2, 2}, 12),
         64,
         12,
         kRefused,
         {}},
        {"plain native in another layout",
         attr(kNchw, kFp32, {1, 3, 1, 2}, 24),
         attr(kNhwc, kFp32, {1, 1, 2, 3}, 24),
         24,
         24,
         kRefused,
         {}},
    };
    return table;
}

TEST(TensorLayout, ConvertsEachOutputAsTheTableSays) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const int32_t type_bytes = tensorTypeBytes(c.native.type);
        const uint32_t tb = type_bytes > 0 ? static_cast<uint32_t>(type_bytes) : 1;
        const std::vector<uint8_t> src = source(c.source_bytes, tb);
        // Room behind the destination shows any write past it.
        std::vector<uint8_t> dst(c.destination_bytes + 16, kUntouched);
        uint64_t written = 12345;
        const int ret = convertOutput(c.native, c.required, ConstBytes{src.data(), src.size()},
                                      Bytes{dst.data(), c.destination_bytes}, &written);
        if (c.written == kRefused) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(std::vector<uint8_t>(dst.size(), kUntouched), dst);
            continue;
        }
        EXPECT_EQ(ret, 0);
        ASSERT_EQ(written, static_cast<uint64_t>(c.written));
        for (const auto& [to, from] : c.from) {
            ASSERT_LE((to + 1) * tb, written) << "element " << to;
            EXPECT_EQ(0, std::memcmp(dst.data() + to * tb, src.data() + from * tb, tb))
                << "element " << to << " should be source element " << from;
        }
        for (size_t i = written; i < dst.size(); ++i) {
            ASSERT_EQ(dst[i], kUntouched) << "byte " << i << " behind what was written";
        }
    }
}

// The element size is asked of the conversion separately; one larger than the native
// element's would read past each element.
TEST(TensorLayout, ElementSizeLargerThanTheNativeOneIsRefused) {
    const TensorAttr native = attr(kBlocked, kInt8, {1, 1, 2, 2, 16});
    std::vector<uint8_t> src(128, 1), dst(24, kUntouched);
    uint64_t written = 7;
    EXPECT_EQ(nc1hwc2ToNchw(ConstBytes{src.data(), src.size()}, Bytes{dst.data(), dst.size()},
                            native, 3, 2, 2, 2, &written),
              -1);
    EXPECT_EQ(nc1hwc2ToNhwc(ConstBytes{src.data(), src.size()}, Bytes{dst.data(), dst.size()},
                            native, 3, 2, 2, 0, &written),
              -1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(std::vector<uint8_t>(24, kUntouched), dst);
}

TEST(TensorLayout, LogLines) {
    qv_test::ServerLogCapture log;
    const std::vector<uint8_t> src(64, 0);
    std::vector<uint8_t> dst(64);
    uint64_t written = 0;
    auto convert = [&](const TensorAttr& native, const TensorAttr& required) {
        return convertOutput(native, required, ConstBytes{src.data(), src.size()},
                             Bytes{dst.data(), dst.size()}, &written);
    };
    convert(attr(kBlocked, kInt8, {1, 1, 2, 2, 16}), attr(kNchw, kInt8, {1, 3, 2, 2}));
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "NC1HWC2_to_NCHW: type_bytes = 1\n"));
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "src: [1, 1, 2, 2, 16], dst: [1, 3, 2, 2]\n"));
    convert(attr(kBlocked, kFp16, {1, 1, 2, 2, 8}), attr(kNhwc, kFp16, {1, 2, 2, 3}));
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "NC1HWC2_to_NHWC: type_bytes = 2\n"));
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "src: [1, 1, 2, 2, 8], dst: [1, 2, 2, 3]\n"));
    convert(attr(kBlocked, kInt8, {1, 1, 2, 2}), attr(kNchw, kInt8, {1, 3, 2, 2}));
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR,
                        "NC1HWC2 layout required dimension == 5, but get dimension = 4\n"));
    convert(attr(kBlocked, kInt8, {1, 1, 2, 2, 16}, 64), attr(kUndefined, kInt8, {1, 3}, 12));
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "layout undefined: memcpy size = 12!\n"));
    convert(attr(kBlocked, kInt16, {1, 1, 2, 2, 8}, 64), attr(kNchw + 7, kInt16, {1, 3}, 12));
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR,
                        "native layout fmt = QVNN_TENSOR_NC1HWC2, but required fmt = UNKNOW, "
                        "type_bytes = 2\n"));
    convert(attr(kUndefined, kInt8, {1, 24}, 24), attr(kUndefined, kInt8, {1, 16}, 16));
    EXPECT_TRUE(log.has(ANDROID_LOG_WARN,
                        "Size check: query native attr's size_with_stride = 24, but required "
                        "size_with_stride = 16, some data may be missed!\n"));
    convert(attr(kUndefined, kFp32, {1, 4}, 16), attr(kNhwc, kFp32, {1, 4}, 16));
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR,
                        "native layout fmt = QVNN_TENSOR_UNDEFINED, but required fmt = NHWC, "
                        "type_bytes = 4\n"));
}

}  // namespace
