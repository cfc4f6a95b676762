// Test helper: model bytes and files for the reference NPU runtime, and where its
// libraries are built. It declares none of the runtime's interface records, so it can sit
// beside the server's own declarations; npu_library.h has the library's entry points.
//
//   std::vector<uint8_t> m = qv_test::fcModel();
//   qv_test::TempDir dir;
//   std::string path = qv_test::writeFile(dir.path() + "/fc.qvnn", m);
#ifndef QV_TEST_MODEL_H
#define QV_TEST_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "model_builder.h"
#include "model_writer.h"
#include "temp_dir.h"

namespace qv_test {

// Folder of vazorerod.so and libqvnnmrt.so in this build, and the folder of a
// vazorerod.so that lacks qvnn_set_input_shape.
std::string npuRuntimeDir();
std::string vazorerodPath();
std::string qvnnmrtPath();
std::string noInputShapeRuntimeDir();

// y = x0 + x1, both inputs and the output FP32 of the given dims.
std::vector<uint8_t> addModel(const qvnn::Dims& dims = {1, 4});
// FC 4 -> 3 then relu, FP32 [1, 4] -> [1, 3]. fcExpected gives the output for an input.
std::vector<uint8_t> fcModel();
std::vector<float> fcExpected(const std::vector<float>& x);
// y = fc(x) for x of [rows, 4], rows 1, 2 or 4 (declared 1); output [rows, 2]:
// y[r] = {x[r][0] + x[r][1], x[r][2] - x[r][3]}.
std::vector<uint8_t> dynamicModel();
// addModel for another target: qvnn_init answers QVNN_ERR_TARGET_MISMATCH.
std::vector<uint8_t> otherTargetModel();
// Three inputs of [1, 2] and two outputs: out0 = x0 * x1 (FP16 [1,2]), out1 = x2 copied
// (INT8, affine scale 0.5 zp 1). Used to check attribute queries of several tensors.
std::vector<uint8_t> multiModel();

std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace qv_test

#endif  // QV_TEST_MODEL_H
