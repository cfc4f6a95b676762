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

// For the zero-copy runtime: a UINT8 NHWC image [1, 2, 3, 4] in rows padded to 4
// positions, and outputs that the reference runtime keeps natively in NC1HWC2 (0 to 2, 5)
// or in a plain layout (3, 4):
//   0 "feat"   INT8 NHWC [1, 2, 3, 4]    the image (C2 16)
//   1 "planes" INT16 NCHW [1, 2, 3, 4]   the image, read as C 2, H 3, W 4 (C2 8)
//   2 "half"   FP16 NHWC [1, 2, 3, 4]    relu of the image (C2 8)
//   3 "score"  FP32 NCHW [1, 2, 3, 2]    per pixel {c0, c1 + c2 + c3 - 1}
//   4 "raw"    FP32 [1, 2, 3, 4]         the image, layout undefined
//   5 "wide"   INT8 NHWC [1, 2, 3, 20]   channel o = pixel channel o % 4, plus o (two blocks)
std::vector<uint8_t> zeroCopyModel();
// The same with the image [1, H, 2, 16] for H 1, 2 or 4 (declared 2), unpadded; outputs
// 0 "feat" INT8 NHWC [1, H, 2, 16], the image (C2 16), and 1 "score" FP32 [1, H, 2, 2],
// per pixel {c0, sum of all channels - 1}.
std::vector<uint8_t> zeroCopyDynamicModel();
// Dense image bytes for `n` pixels values: byte i holds (i + seed) % 128.
std::vector<uint8_t> zeroCopyImage(size_t n, uint32_t seed = 0);
// The dense bytes of output `index` for `image`, in the output's own type and layout.
std::vector<uint8_t> zeroCopyOutput(uint32_t index, const std::vector<uint8_t>& image);
std::vector<uint8_t> zeroCopyDynamicOutput(uint32_t index, const std::vector<uint8_t>& image);

std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace qv_test

#endif  // QV_TEST_MODEL_H
