// Shape inference over the operation list, for the declared input shapes and for every
// shape a dynamic input is set to.
#ifndef QVNN_REF_SHAPE_INFER_H
#define QVNN_REF_SHAPE_INFER_H

#include <string>
#include <vector>

#include "model.h"

namespace qvnn {

// Fills tensor_dims with the dims of every tensor id (inputs, then one per operation)
// given the dims of each input. False with *error when an operation does not accept its
// operands' shapes or a tensor exceeds the element limits.
bool inferShapes(const Model& model, const std::vector<Dims>& input_dims,
                 std::vector<Dims>* tensor_dims, std::string* error);

}  // namespace qvnn

#endif  // QVNN_REF_SHAPE_INFER_H
