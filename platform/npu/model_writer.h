// Writes models in the file format of model.h.
#ifndef QVNN_REF_MODEL_WRITER_H
#define QVNN_REF_MODEL_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace qvnn {

// The file bytes of a model that validateModel accepts; empty with *error otherwise.
std::vector<uint8_t> serializeModel(const Model& model, std::string* error);

// The bytes exactly as described, without validation: for tests and seeds of malformed
// files. Fields that do not fit their byte width are cut to it.
std::vector<uint8_t> serializeModelUnchecked(const Model& model);

}  // namespace qvnn

#endif  // QVNN_REF_MODEL_WRITER_H
