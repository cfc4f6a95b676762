/*
 * Serialises tensor attributes, shape ranges and texts into a reply buffer that the caller has
 * already sized. Numbers go through small helpers that copy bytes to an offset, in the byte order
 * of the host, and names go through one that pads with zeros. Nothing here allocates or checks the
 * room at the destination.
 */
#include "ioctl_records.h"

#include <cstring>

#include "nn_runtime.h"
#include "tensor_utils.h"

namespace QV {

namespace {

void put_u8(uint8_t* dest, size_t off, uint8_t v) {
    dest[off] = v;
}
// Callers spell out T, so the width written follows the wire field and not the type of the
// argument.
template <typename T>
void put(uint8_t* dest, size_t off, T v) {
    std::memcpy(dest + off, &v, sizeof(v));
}

// Copies a name field up to its first zero byte and zero-fills the rest of `size` bytes;
// a name without a zero byte fills the field.
void put_name(uint8_t* dest, const char* name, size_t size) {
    size_t n = strnlen(name, size);
    std::memcpy(dest, name, n);
    std::memset(dest + n, 0, size - n);
}

}  // namespace

void writeTextPayload(uint8_t* dest, const char* text, uint64_t len) {
    put<uint64_t>(dest, 0, len);
    // The test lets an empty text come with a null pointer. For 5 bytes of text, the closing zero
    // lands at offset 13 and is not part of the stored length.
    if (len > 0) std::memcpy(dest + 8, text, len);
    dest[8 + len] = 0;
}

void packModelTensorInfo(const TensorAttr& attr, uint8_t* dest) {
    put_name(dest + offsetof(ModelTensorInfo, name), attr.name, IOCTL_NAME_SIZE);
    uint8_t num = static_cast<uint8_t>(attr.n_dims);
    put_u8(dest, offsetof(ModelTensorInfo, num), num);
    // num is stored uncapped: with 20 dims the entry says 20 but holds 16.
    uint32_t n = num < MODEL_INFO_MAX_DIMS ? num : MODEL_INFO_MAX_DIMS;
    for (uint32_t d = 0; d < n; ++d) {
        put<uint32_t>(dest, offsetof(ModelTensorInfo, dims) + 4 * d, attr.dims[d]);
    }
    put_u8(dest, offsetof(ModelTensorInfo, fmt), static_cast<uint8_t>(attr.fmt));
    put_u8(dest, offsetof(ModelTensorInfo, type), static_cast<uint8_t>(mapDataType(attr.type)));
    put_u8(dest, offsetof(ModelTensorInfo, qnt_type),
           static_cast<uint8_t>(mapQntType(attr.qnt_type)));
    put<int8_t>(dest, offsetof(ModelTensorInfo, fl), attr.fl);
    put<int32_t>(dest, offsetof(ModelTensorInfo, zp), attr.zp);
    put<float>(dest, offsetof(ModelTensorInfo, scale), attr.scale);
}

void packShapeRange(const ShapeRange& range, uint8_t* dest) {
    put<uint32_t>(dest, offsetof(PackedShapeRange, index), range.index);
    put<uint32_t>(dest, offsetof(PackedShapeRange, shape_number), range.shape_number);
    put_u8(dest, offsetof(PackedShapeRange, fmt), static_cast<uint8_t>(range.fmt));
    put<uint32_t>(dest, offsetof(PackedShapeRange, n_dims), range.n_dims);
    uint32_t rows =
        range.shape_number < SHAPE_RANGE_MAX_ROWS ? range.shape_number : SHAPE_RANGE_MAX_ROWS;
    // Like the rows, dims are capped for the copy only; shape_number and n_dims above go out
    // unchanged.
    uint32_t dims = range.n_dims < SHAPE_RANGE_MAX_DIMS ? range.n_dims : SHAPE_RANGE_MAX_DIMS;
    uint8_t* block = dest + offsetof(PackedShapeRange, range);
    for (uint32_t r = 0; r < rows; ++r) {
        // Rows keep a fixed stride of 64 bytes: with 4 dims, row 1 still starts at 64 and receives
        // 16 bytes.
        std::memcpy(block + r * SHAPE_RANGE_MAX_DIMS * 4, range.range[r], dims * 4);
    }
    put_name(dest + offsetof(PackedShapeRange, name), range.name, IOCTL_NAME_SIZE);
}

}  // namespace QV
