// Parser of model files. Every malformed file is refused with an error text; nothing is
// read outside the given bytes.
#ifndef QVNN_REF_MODEL_PARSER_H
#define QVNN_REF_MODEL_PARSER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "model.h"

namespace qvnn {

// 0 with *model filled; QVNN_ERR_TARGET_MISMATCH for a well-formed header of another
// target; QVNN_ERR_MODEL_INVALID with *error set for everything else.
int parseModel(const uint8_t* data, size_t size, uint32_t own_target, Model* model,
               std::string* error);

// Checks that do not depend on the byte form: references, shapes, limits, names. The
// parser runs it; the writer runs it too, so a builder never emits a file we refuse.
bool validateModel(const Model& model, std::string* error);

}  // namespace qvnn

#endif  // QVNN_REF_MODEL_PARSER_H
