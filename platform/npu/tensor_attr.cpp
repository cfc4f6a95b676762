/*
 * Translates model tensors into the fixed interface records. The plain attribute is built first;
 * the native variant starts from it and overwrites the layout fields when the tensor can be
 * blocked. Both take their padded size from attrBytes, which reads the finished record, so that
 * call must follow the last change to dims, type, layout or stride.
 */
#include "tensor_attr.h"

#include <cstring>

namespace qvnn {

// The model's own codes are copied into the records unconverted, so the two sets of numbers must
// agree.
static_assert(kTargetQv1 == QVNN_TARGET_QV1);
static_assert(code::kNhwc == QVNN_TENSOR_NHWC && code::kUndefinedLayout == QVNN_TENSOR_UNDEFINED);
static_assert(code::kFloat16 == QVNN_TENSOR_FLOAT16 && code::kBool == QVNN_TENSOR_BOOL);
static_assert(code::kQntAffine == QVNN_TENSOR_QNT_AFFINE);

namespace {

constexpr uint32_t kLaneBytes = 16;

bool nativeBlocked(const TensorDesc& t, const Dims& dims) {
    return dims.size() == 4 && (t.fmt == QVNN_TENSOR_NCHW || t.fmt == QVNN_TENSOR_NHWC) &&
           (t.type == QVNN_TENSOR_INT8 || t.type == QVNN_TENSOR_INT16 ||
            t.type == QVNN_TENSOR_FLOAT16);
}

}  // namespace

Quant quantOf(const TensorDesc& t) {
    Quant q;
    q.qnt_type = t.qnt_type;
    q.fl = t.fl;
    q.zp = t.zp;
    q.scale = t.scale;
    return q;
}

void fillAttr(const TensorDesc& t, const Dims& dims, uint32_t index, TensorAttr* attr) {
    std::memset(attr, 0, sizeof(*attr));
    attr->index = index;
    attr->n_dims = static_cast<uint32_t>(dims.size());
    for (size_t i = 0; i < dims.size() && i < QVNN_MAX_DIMS; ++i) attr->dims[i] = dims[i];
    // The record was zeroed and the last byte is left out of the copy, so a longer name is cut but
    // still terminated.
    std::strncpy(attr->name, t.name.c_str(), QVNN_MAX_NAME_LEN - 1);
    const uint64_t elems = elemCount(dims);
    const uint32_t tb = typeBytes(t.type);
    attr->n_elems = static_cast<uint32_t>(elems);
    attr->size = static_cast<uint32_t>(elems * tb);
    attr->fmt = t.fmt;
    attr->type = t.type;
    attr->qnt_type = t.qnt_type;
    attr->fl = t.fl;
    attr->zp = t.zp;
    attr->scale = t.scale;
    const uint32_t w = dims.size() > 2 ? dims[2] : 0;
    // The declared stride belongs to the declared W; another shape of a dynamic input
    // keeps it only while it still covers the row.
    attr->w_stride = t.w_stride >= w && t.w_stride != 0 ? t.w_stride : w;
    attr->size_with_stride = static_cast<uint32_t>(attrBytes(*attr));
}

void fillNativeAttr(const TensorDesc& t, const Dims& dims, uint32_t index, TensorAttr* attr) {
    fillAttr(t, dims, index, attr);
    if (!nativeBlocked(t, dims)) return;
    const bool nchw = t.fmt == QVNN_TENSOR_NCHW;
    const uint32_t n = dims[0], c = nchw ? dims[1] : dims[3];
    const uint32_t h = nchw ? dims[2] : dims[1], w = nchw ? dims[3] : dims[2];
    // Lanes per block: 16 for INT8, 8 for INT16 and FP16.
    const uint32_t c2 = kLaneBytes / typeBytes(t.type);
    // Rounds up so a partly filled block counts: 20 INT8 channels need 2 blocks. For NCHW {1, 20,
    // 4, 4} the native dims are {1, 2, 4, 4, 16}, which is 512 bytes, while n_elems and size keep
    // the plain 320.
    const uint32_t c1 = (c + c2 - 1) / c2;
    attr->fmt = QVNN_TENSOR_NC1HWC2;
    attr->n_dims = 5;
    const uint32_t native[5] = {n, c1, h, w, c2};
    std::memcpy(attr->dims, native, sizeof(native));
    // fillAttr took the stride from dims[2], which is H in NCHW; the blocked layout has unpadded
    // rows of W.
    attr->w_stride = w;
    attr->size_with_stride = static_cast<uint32_t>(attrBytes(*attr));
}

void fillShapeRange(const TensorDesc& t, uint32_t index, ShapeRange* range) {
    std::memset(range, 0, sizeof(*range));
    range->index = index;
    range->shape_number = static_cast<uint32_t>(t.shapes.size());
    range->fmt = t.fmt;
    std::strncpy(range->name, t.name.c_str(), QVNN_MAX_NAME_LEN - 1);
    range->n_dims = static_cast<uint32_t>(t.dims.size());
    for (size_t s = 0; s < t.shapes.size() && s < QVNN_MAX_SHAPE_NUM; ++s)
        for (size_t d = 0; d < t.shapes[s].size() && d < QVNN_MAX_DIMS; ++d)
            range->range[s][d] = t.shapes[s][d];
}

uint64_t attrBytes(const TensorAttr& attr) {
    const uint32_t tb = typeBytes(attr.type);
    if (tb == 0 || attr.n_dims == 0 || attr.n_dims > QVNN_MAX_DIMS) return 0;
    uint64_t elems = 1;
    for (uint32_t i = 0; i < attr.n_dims; ++i) {
        if (attr.dims[i] == 0) return 0;
        elems *= attr.dims[i];
        // Tested after each factor, so an oversized product is refused before it grows further.
        if (elems > kMaxTensorElems) return 0;
    }
    if (attr.fmt == QVNN_TENSOR_NC1HWC2) return attr.n_dims == 5 ? elems * tb : 0;
    if (attr.n_dims == 4 && attr.fmt == QVNN_TENSOR_NHWC && attr.w_stride > attr.dims[2]) {
        if (attr.w_stride > kMaxTensorElems) return 0;
        // The division is exact because dims[2] is one of the factors. INT8 {1, 4, 6, 3} with
        // stride 8 gives 72 / 6 * 8 = 96 bytes.
        return elems / attr.dims[2] * attr.w_stride * tb;
    }
    return elems * tb;
}

}  // namespace qvnn
