/*
 * Converts tensor attributes between the server's TensorAttr and the packed wire record, field by
 * field because the two differ in field widths. The two functions mirror each other, so a field
 * added to one belongs in the other and in the record's layout. Both pass names through copy_name,
 * which keeps stray bytes behind the terminator from crossing over.
 */
#include "packed_tensor_attr.h"

#include <cstring>

#include "nn_runtime.h"

namespace {

// Up to and including the first zero byte, zeros behind it; a name without one fills the
// field.
void copy_name(char* dst, const char* src, size_t n) {
    // The search stops at n, so an unterminated name is not read past its field. "abc" in 256
    // bytes gives len 3 and 253 zeros.
    const void* end = std::memchr(src, 0, n);
    const size_t len = end ? static_cast<size_t>(static_cast<const char*>(end) - src) : n;
    std::memcpy(dst, src, len);
    std::memset(dst + len, 0, n - len);
}

}  // namespace

void packTensorAttr(const TensorAttr* src, PackedTensorAttr* dst) {
    if (src == nullptr || dst == nullptr) return;
    // The copies below take their length from dst alone, so both sides must agree in size.
    static_assert(sizeof(dst->name) == sizeof(src->name), "names of one size");
    static_assert(sizeof(dst->dims) == sizeof(src->dims), "16 dims both sides");
    dst->index = src->index;
    dst->n_dims = src->n_dims;
    std::memcpy(dst->dims, src->dims, sizeof(dst->dims));
    copy_name(dst->name, src->name, sizeof(dst->name));
    dst->n_elems = src->n_elems;
    dst->size = src->size;
    dst->fmt = static_cast<uint8_t>(src->fmt);
    dst->type = static_cast<uint8_t>(src->type);
    dst->qnt_type = static_cast<uint8_t>(src->qnt_type);
    dst->fl = src->fl;
    dst->zp = src->zp;
    dst->scale = src->scale;
    dst->w_stride = src->w_stride;
    dst->size_with_stride = src->size_with_stride;
    dst->pass_through = src->pass_through;
    dst->height_stride = src->height_stride;
}

void unpackTensorAttr(const PackedTensorAttr* src, TensorAttr* dst) {
    if (src == nullptr || dst == nullptr) return;
    // Also clears whatever TensorAttr holds beyond the wire fields, so a reused dst keeps nothing
    // of an earlier record.
    std::memset(dst, 0, sizeof(*dst));
    dst->index = src->index;
    dst->n_dims = src->n_dims;
    std::memcpy(dst->dims, src->dims, sizeof(dst->dims));
    copy_name(dst->name, src->name, sizeof(dst->name));
    dst->n_elems = src->n_elems;
    dst->size = src->size;
    dst->fmt = src->fmt;
    dst->type = src->type;
    dst->qnt_type = src->qnt_type;
    dst->fl = src->fl;
    dst->zp = src->zp;
    dst->scale = src->scale;
    dst->w_stride = src->w_stride;
    dst->size_with_stride = src->size_with_stride;
    dst->pass_through = src->pass_through;
    dst->height_stride = src->height_stride;
}
