// The operations of the model format, computed in FP32 on the CPU.
#ifndef QVNN_REF_KERNELS_H
#define QVNN_REF_KERNELS_H

#include <vector>

#include "model.h"

namespace qvnn {

// Computes op into out (resized to out_elems). a and b are the operand values; b is
// unused by single-operand operations and may hold one value that is broadcast.
void runOp(const Op& op, const std::vector<float>& a, const std::vector<float>& b, size_t out_elems,
           std::vector<float>* out);

}  // namespace qvnn

#endif  // QVNN_REF_KERNELS_H
