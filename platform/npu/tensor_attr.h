// TensorAttr and ShapeRange records of the interface, filled from a model's tensors.
#ifndef QVNN_REF_TENSOR_ATTR_H
#define QVNN_REF_TENSOR_ATTR_H

#include "model.h"
#include "qvnn_api.h"
#include "tensor_codec.h"

namespace qvnn {

// The attribute of tensor t at the given dims. w_stride counts positions along dims[2]
// (W of an NHWC tensor): the declared padded stride, else dims[2] itself (0 below 3 dims).
void fillAttr(const TensorDesc& t, const Dims& dims, uint32_t index, TensorAttr* attr);

// The output attribute in the layout the runtime writes natively: NC1HWC2 (16 bytes of
// lanes per block) for 4-dim INT8, INT16 and FP16 outputs in NCHW or NHWC, else as fillAttr.
void fillNativeAttr(const TensorDesc& t, const Dims& dims, uint32_t index, TensorAttr* attr);

void fillShapeRange(const TensorDesc& t, uint32_t index, ShapeRange* range);

// Bytes that a tensor described by attr occupies in memory, counting row padding;
// 0 when the attribute is not one the runtime can lay out.
uint64_t attrBytes(const TensorAttr& attr);

Quant quantOf(const TensorDesc& t);

}  // namespace qvnn

#endif  // QVNN_REF_TENSOR_ATTR_H
