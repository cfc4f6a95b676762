// Payload records of MSG_IOCTL_ACK: the model description (CmdModelInfo of
// ModelTensorInfo entries), the text payload, the mean/scale table and the shape ranges.
//
// The records are packed wire layouts: they fix and document the offsets, and clients
// read replies with them. Fields fall unaligned, so the server writes them through the
// pack functions below, which copy byte-wise at the offsets of these layouts, straight
// into the reply buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg_header.h"

struct TensorAttr;
struct ShapeRange;

namespace QV {

constexpr uint32_t IOCTL_MAX_RECORDS = 128;  // inputs, outputs, mean/scale entries, ranges
constexpr uint32_t MODEL_INFO_MAX_DIMS = 16;
constexpr uint32_t SHAPE_RANGE_MAX_ROWS = 512;
constexpr uint32_t SHAPE_RANGE_MAX_DIMS = 16;
constexpr size_t IOCTL_NAME_SIZE = 256;

#pragma pack(push, 1)
struct ModelTensorInfo {
    char name[IOCTL_NAME_SIZE];
    uint8_t num;  // low 8 bits of n_dims
    uint32_t dims[MODEL_INFO_MAX_DIMS];
    uint8_t fmt;
    uint8_t type;      // mapDataType
    uint8_t qnt_type;  // mapQntType
    int8_t fl;
    int32_t zp;
    float scale;
    uint8_t reserved[13];
};

struct CmdModelInfo {
    uint32_t n_input;
    ModelTensorInfo input_dims[IOCTL_MAX_RECORDS];
    uint8_t reserved0[17];
    uint32_t n_output;
    ModelTensorInfo output_dims[IOCTL_MAX_RECORDS];
    uint8_t reserved1[16384];
};

struct MeanScale {
    uint32_t n;
    float mean[IOCTL_MAX_RECORDS];
    float scale[IOCTL_MAX_RECORDS];
};

struct PackedShapeRange {
    uint32_t index;
    uint32_t shape_number;
    uint8_t fmt;
    uint32_t n_dims;
    uint32_t range[SHAPE_RANGE_MAX_ROWS][SHAPE_RANGE_MAX_DIMS];
    char name[IOCTL_NAME_SIZE];
};

struct ShapeRangePayload {
    uint8_t reserved[108];
    uint32_t count;
    uint32_t has_shape_ranges;
    PackedShapeRange ranges[IOCTL_MAX_RECORDS];
};
#pragma pack(pop)

static_assert(sizeof(ModelTensorInfo) == 346, "ModelTensorInfo is 346 bytes");
static_assert(offsetof(ModelTensorInfo, num) == 256, "num at 256");
static_assert(offsetof(ModelTensorInfo, dims) == 257, "dims at 257");
static_assert(offsetof(ModelTensorInfo, fmt) == 321, "fmt at 321");
static_assert(offsetof(ModelTensorInfo, type) == 322, "type at 322");
static_assert(offsetof(ModelTensorInfo, qnt_type) == 323, "qnt_type at 323");
static_assert(offsetof(ModelTensorInfo, fl) == 324, "fl at 324");
static_assert(offsetof(ModelTensorInfo, zp) == 325, "zp at 325");
static_assert(offsetof(ModelTensorInfo, scale) == 329, "scale at 329");
static_assert(offsetof(ModelTensorInfo, reserved) == 333, "reserved at 333");

static_assert(sizeof(CmdModelInfo) == 104985, "CmdModelInfo is 104985 bytes");
static_assert(offsetof(CmdModelInfo, input_dims) == 4, "input_dims at 4");
static_assert(offsetof(CmdModelInfo, reserved0) == 44292, "reserved at 44292");
static_assert(offsetof(CmdModelInfo, n_output) == 44309, "n_output at 44309");
static_assert(offsetof(CmdModelInfo, output_dims) == 44313, "output_dims at 44313");
static_assert(offsetof(CmdModelInfo, reserved1) == 88601, "reserved at 88601");

static_assert(sizeof(MeanScale) == 1028, "MeanScale is 1028 bytes");
static_assert(offsetof(MeanScale, mean) == 4, "mean at 4");
static_assert(offsetof(MeanScale, scale) == 516, "scale at 516");

static_assert(sizeof(PackedShapeRange) == 33037, "PackedShapeRange is 33037 bytes");
static_assert(offsetof(PackedShapeRange, shape_number) == 4, "shape_number at 4");
static_assert(offsetof(PackedShapeRange, fmt) == 8, "fmt at 8");
static_assert(offsetof(PackedShapeRange, n_dims) == 9, "n_dims at 9");
static_assert(offsetof(PackedShapeRange, range) == 13, "range at 13");
static_assert(offsetof(PackedShapeRange, name) == 32781, "name at 32781");

static_assert(sizeof(ShapeRangePayload) == 4228852, "shape-range payload is 4228852 bytes");
static_assert(offsetof(ShapeRangePayload, count) == 108, "count at 108");
static_assert(offsetof(ShapeRangePayload, has_shape_ranges) == 112, "flag at 112");
static_assert(offsetof(ShapeRangePayload, ranges) == 116, "ranges at 116");

// Payload sizes P of the fixed sub-commands; a text payload is 9 + its length.
constexpr uint64_t IOCTL_MODEL_INFO_SIZE = sizeof(CmdModelInfo);
constexpr uint64_t IOCTL_PERF_RUN_SIZE = 8;
constexpr uint64_t IOCTL_MEAN_SCALE_SIZE = IOCTL_MAX_RECORDS * sizeof(MeanScale);
constexpr uint64_t IOCTL_SHAPE_RANGE_SIZE = sizeof(ShapeRangePayload);
constexpr uint64_t IOCTL_TEXT_OVERHEAD = 9;
static_assert(IOCTL_MEAN_SCALE_SIZE == 131584, "128 MeanScale entries");

// Text payload: uint64 length at 0, the bytes at 8, one zero byte behind them.
void writeTextPayload(uint8_t* dest, const char* text, uint64_t len);

// The fields of a ModelTensorInfo from `attr` at `dest`: the name up to its first zero
// byte with the rest of the field zero, num, at most 16 dims, fmt, the mapped type and
// quantisation codes, fl, zp and scale. Dims beyond num and the reserved bytes are left
// as they are.
void packModelTensorInfo(const TensorAttr& attr, uint8_t* dest);

// The fields of a PackedShapeRange from `range` at `dest`: for each row below
// shape_number (at most 512), its first n_dims values (at most 16). Everything else of
// the range block is left as it is.
void packShapeRange(const ShapeRange& range, uint8_t* dest);

}  // namespace QV
