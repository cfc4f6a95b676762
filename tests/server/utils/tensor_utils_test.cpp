/*
 * Checks the tensor helpers: code names, code checks, the one-line dumps of attributes and shape
 * ranges, and the clocks. The dump tests fill a record, call the dump while a ServerLogCapture
 * lives, and then compare the captured line. Several records carry counts larger than their
 * arrays, to show that the printed text is bounded by the record and not by its own count fields.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server_log_capture.h"
#include "tensor_utils.h"

namespace {

using qv_test::ServerLogCapture;

// The array position is the code, so reordering a list breaks the test. The first code past each
// list (4, 10 and 3) must give the fallback text, spelled as the server spells it.
TEST(TensorNames, EveryCodeAndTheUnknown) {
    const char* formats[] = {"NCHW", "NHWC", "NC1HWC2", "UNDEFINED"};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(get_format_string(i), formats[i]);
    const char* types[] = {"FP32",   "FP16",  "INT8",   "UINT8", "INT16",
                           "UINT16", "INT32", "UINT32", "INT64", "BOOL"};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_STREQ(get_type_string(i), types[i]);
    const char* qnts[] = {"NONE", "DFP", "AFFINE"};
    for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(get_qnt_type_string(i), qnts[i]);

    EXPECT_STREQ(get_format_string(4), "UNKNOW");
    EXPECT_STREQ(get_type_string(10), "UNKNOW");
    EXPECT_STREQ(get_qnt_type_string(3), "UNKNOW");
    EXPECT_STREQ(get_type_string(0xFFFFFFFF), "UNKNOW");
}

TEST(TensorCodeChecks, KnownCodesPassUnknownOnesMapTo255WithOneError) {
    ServerLogCapture log;
    EXPECT_EQ(mapDataType(0), 0u);
    EXPECT_EQ(mapDataType(9), 9u);
    EXPECT_EQ(mapQntType(0), 0u);
    EXPECT_EQ(mapQntType(2), 2u);
    // Known codes must log nothing; this also means the count of 3 below comes from the unknown
    // codes alone.
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(mapDataType(10), 255u);
    EXPECT_EQ(mapQntType(3), 255u);
    EXPECT_EQ(mapDataType(0xFFFFFFFF), 255u);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "Unknow data type:10\n"));
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "Unknow qnt type:3\n"));
    // The message prints the code as signed, so 0xFFFFFFFF appears as -1.
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "Unknow data type:-1\n"));
}

// Builds a zeroed record and appends the dims, with n_dims as the write position; the array has 16
// slots and the loop does not check for more. The element count and sizes are fixed at 150528,
// which is 3 x 224 x 224, whatever dims are passed, so they match only a shape like 1, 3, 224,
// 224.
TensorAttr attr_with_dims(std::initializer_list<uint32_t> dims) {
    TensorAttr attr{};
    attr.index = 1;
    strcpy(attr.name, "images");
    for (uint32_t d : dims) attr.dims[attr.n_dims++] = d;
    attr.n_elems = 150528;
    attr.size = 150528;
    attr.w_stride = 224;
    attr.size_with_stride = 150528;
    attr.fmt = QVNN_TENSOR_NHWC;
    attr.type = QVNN_TENSOR_UINT8;
    attr.qnt_type = QVNN_TENSOR_QNT_AFFINE;
    attr.zp = -3;
    attr.scale = 0.5f;
    return attr;
}

TEST(DumpTensorAttr, WritesTheWholeLine) {
    ServerLogCapture log;
    TensorAttr attr = attr_with_dims({1, 3, 224, 224});
    dumpTensorAttr(&attr);
    // Compares the whole line, so a change of spacing, field order or the six decimals of scale
    // fails here.
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG,
                        "  index=1, name=images, n_dims=4, dims=[1, 3, 224, 224], n_elems=150528, "
                        "size=150528, w_stride = 224, size_with_stride = 150528, fmt=NHWC, "
                        "type=UINT8, qnt_type=AFFINE, zp=-3, scale=0.500000\n"));
}

TEST(DumpTensorAttr, NoDimsAndUnknownCodes) {
    ServerLogCapture log;
    TensorAttr attr = attr_with_dims({});
    attr.fmt = 7;
    attr.type = 12;
    attr.qnt_type = 9;
    dumpTensorAttr(&attr);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0].text;
    // With no dims the brackets are still printed, with nothing between them.
    EXPECT_NE(line.find("n_dims=0, dims=[], "), std::string::npos) << line;
    EXPECT_NE(line.find("fmt=UNKNOW, type=UNKNOW, qnt_type=UNKNOW"), std::string::npos) << line;
}

// Returns the text between the dims brackets. The 6 is the length of "dims=[": in "dims=[1, 3],
// n_elems" begin is 0 and end is 10, so 4 characters from position 6 give "1, 3". If either mark
// is absent, the placeholder makes the caller's comparison fail.
std::string dims_text_of(const std::string& line) {
    size_t begin = line.find("dims=[");
    size_t end = line.find("], n_elems");
    if (begin == std::string::npos || end == std::string::npos) return "<missing>";
    return line.substr(begin + 6, end - begin - 6);
}

// Sixteen ten-digit dims need 190 characters: the text is cut at 127, inside the line.
TEST(DumpTensorAttr, LongDimsTextIsCutAt127Characters) {
    ServerLogCapture log;
    TensorAttr attr = attr_with_dims({});
    // Set by hand because the helper was given no dims; the loop then fills all 16 slots.
    attr.n_dims = 16;
    for (uint32_t& d : attr.dims) d = 2000000000;
    dumpTensorAttr(&attr);
    ASSERT_EQ(log.lines().size(), 1u);
    std::string dims = dims_text_of(log.lines()[0].text);
    EXPECT_EQ(dims.size(), 127u);
    // Each entry takes 12 characters with its separator, so 24 cover the first two and show that
    // the cut is at the end.
    EXPECT_EQ(dims.compare(0, 24, "2000000000, 2000000000, "), 0) << dims;
}

// A record from the library with n_dims beyond its 16 slots, or a name that fills the
// whole field without a terminator, is printed from the record only.
TEST(DumpTensorAttr, CountsAndNamesBeyondTheRecordStayInside) {
    ServerLogCapture log;
    TensorAttr attr = attr_with_dims({});
    attr.n_dims = 1000;
    for (uint32_t i = 0; i < 16; ++i) attr.dims[i] = i;
    // Leaves no zero byte in the field, so a plain %s would read on into the members behind it.
    memset(attr.name, 'n', sizeof(attr.name));
    dumpTensorAttr(&attr);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0].text;
    // The count is printed as given, 1000, while the dims list stops after the 16 real slots.
    EXPECT_NE(line.find("name=" + std::string(256, 'n') + ", n_dims=1000,"), std::string::npos);
    EXPECT_EQ(dims_text_of(line), "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15");
}

TEST(DumpShapeRange, RowsAreBracketedAndJoined) {
    ServerLogCapture log;
    auto range = std::make_unique<ShapeRange>();
    range->index = 2;
    strcpy(range->name, "x");
    range->shape_number = 2;
    range->n_dims = 4;
    const uint32_t rows[2][4] = {{1, 3, 224, 224}, {1, 3, 320, 320}};
    // Copies four values into a longer row; the other slots stay zero and are not printed because
    // n_dims is 4.
    memcpy(range->range[0], rows[0], sizeof(rows[0]));
    memcpy(range->range[1], rows[1], sizeof(rows[1]));
    range->fmt = QVNN_TENSOR_NCHW;
    dumpShapeRange(range.get());
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG,
                        "  index=2, name=x, shape_number=2, n_dims = 4, "
                        "range=[[1, 3, 224, 224],[1, 3, 320, 320]], fmt = NCHW\n"));
}

TEST(DumpShapeRange, NoRowsGiveAnEmptyText) {
    ServerLogCapture log;
    // make_unique zeroes the record, which gives index 0, an empty name and no rows in the
    // expected line.
    auto range = std::make_unique<ShapeRange>();
    range->n_dims = 4;
    range->fmt = 9;
    dumpShapeRange(range.get());
    EXPECT_TRUE(log.has("  index=0, name=, shape_number=0, n_dims = 4, range=[], fmt = UNKNOW\n"));
}

// Rows and dims beyond the record's 512 x 16 values are not read. The record is a heap
// object of its exact size, so a read past it fails the sanitizer build; the line itself
// is cut by liblog at its 1024-byte buffer, so only its start is checked.
TEST(DumpShapeRange, RowCountBeyondTheRecordStaysInside) {
    ServerLogCapture log;
    auto range = std::make_unique<ShapeRange>();
    range->shape_number = 100000;
    range->n_dims = 1;
    // Only the first value is set, so the rows after it print as [0].
    range->range[0][0] = 77;
    dumpShapeRange(range.get());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(
        log.hasPrefix("  index=0, name=, shape_number=100000, n_dims = 1, range=[[77],[0],[0],"));
}

TEST(DumpShapeRange, DimCountBeyondTheRowStaysInside) {
    ServerLogCapture log;
    auto range = std::make_unique<ShapeRange>();
    range->shape_number = 1;
    range->n_dims = 100;
    for (uint32_t d = 0; d < 16; ++d) range->range[0][d] = d;
    // Row 1 lies directly behind row 0 in memory, so a 17th value would print as 99 and not as a
    // zero.
    range->range[1][0] = 99;  // what reading on past the row would show
    dumpShapeRange(range.get());
    EXPECT_TRUE(
        log.has("  index=0, name=, shape_number=1, n_dims = 100, "
                "range=[[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]], "
                "fmt = NCHW\n"));
}

TEST(Clock, MillisecondsAndMicrosecondsAgree) {
    // Read in both orders so that a millisecond boundary between the readings cannot
    // make both checks fail.
    int64_t us_before = now_us();
    int64_t ms = now_ms();
    int64_t us_after = now_us();
    // Integer division drops the part below a millisecond: 5999 us becomes 5 ms. Readings taken in
    // this order therefore satisfy both bounds even when the millisecond changes between them,
    // provided both clocks count from the same epoch.
    EXPECT_LE(us_before / 1000, ms);
    EXPECT_LE(ms, us_after / 1000);
    EXPECT_GT(ms, 1600000000000);  // after 2020: seconds since the epoch, times 1000
}

}  // namespace
