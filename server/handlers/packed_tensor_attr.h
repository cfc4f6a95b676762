// PackedTensorAttr: the 361-byte wire form of a TensorAttr in MSG_SET_INPUT_SHAPE and its
// reply. Little-endian, no gaps; multi-byte fields fall unaligned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg_header.h"

struct TensorAttr;

#pragma pack(push, 1)
struct PackedTensorAttr {
    uint32_t index;
    uint32_t n_dims;
    uint32_t dims[16];
    char name[256];
    uint32_t n_elems;
    uint32_t size;
    uint8_t fmt;
    uint8_t type;
    uint8_t qnt_type;
    int8_t fl;
    int32_t zp;
    float scale;
    uint32_t w_stride;
    uint32_t size_with_stride;
    uint8_t pass_through;
    uint32_t height_stride;
};
#pragma pack(pop)

static_assert(sizeof(PackedTensorAttr) == PACKED_TENSOR_ATTR_SIZE, "361 bytes on the wire");
static_assert(offsetof(PackedTensorAttr, index) == 0, "index at 0");
static_assert(offsetof(PackedTensorAttr, n_dims) == 4, "n_dims at 4");
static_assert(offsetof(PackedTensorAttr, dims) == 8, "dims at 8");
static_assert(offsetof(PackedTensorAttr, name) == 72, "name at 72");
static_assert(offsetof(PackedTensorAttr, n_elems) == 328, "n_elems at 328");
static_assert(offsetof(PackedTensorAttr, size) == 332, "size at 332");
static_assert(offsetof(PackedTensorAttr, fmt) == 336, "fmt at 336");
static_assert(offsetof(PackedTensorAttr, type) == 337, "type at 337");
static_assert(offsetof(PackedTensorAttr, qnt_type) == 338, "qnt_type at 338");
static_assert(offsetof(PackedTensorAttr, fl) == 339, "fl at 339");
static_assert(offsetof(PackedTensorAttr, zp) == 340, "zp at 340");
static_assert(offsetof(PackedTensorAttr, scale) == 344, "scale at 344");
static_assert(offsetof(PackedTensorAttr, w_stride) == 348, "w_stride at 348");
static_assert(offsetof(PackedTensorAttr, size_with_stride) == 352, "size_with_stride at 352");
static_assert(offsetof(PackedTensorAttr, pass_through) == 356, "pass_through at 356");
static_assert(offsetof(PackedTensorAttr, height_stride) == 357, "height_stride at 357");

// Writes `dst` from `src`; the layout, type and quantisation codes keep their low 8 bits,
// the name is copied up to its first zero byte and zero-filled behind it. Does nothing
// when either pointer is null.
void packTensorAttr(const TensorAttr* src, PackedTensorAttr* dst);
// Writes every field of `dst` from `src`; the byte codes are zero-extended. Does nothing
// when either pointer is null.
void unpackTensorAttr(const PackedTensorAttr* src, TensorAttr* dst);
