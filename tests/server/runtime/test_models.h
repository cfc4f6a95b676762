// Models and library folders of the reference NPU runtime, for tests of the server's
// runtime contexts. Kept apart from the runtime's own header, whose records have the same
// names as the server's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rt_test {

// Folder of this build's vazorerod.so, and of one that lacks qvnn_set_input_shape.
std::string runtimeDir();
std::string noInputShapeRuntimeDir();

// FP32 [1, 4] -> fully connected 4 -> 3 -> relu -> FP32 [1, 3].
std::vector<uint8_t> fcModel();
std::vector<float> fcExpected(const std::vector<float>& x);
// FP32 [rows, 4] -> [rows, 2], rows 1, 2 or 4 (declared 1):
// y[r] = {x[r][0] + x[r][1], x[r][2] - x[r][3]}.
std::vector<uint8_t> dynamicModel();
// A model the library refuses with -2: built for another target.
std::vector<uint8_t> otherTargetModel();
// Three FP32 [1, 2] inputs; outputs FP16 [1, 2] (x0 * x1) and INT8 [1, 2] affine
// (scale 0.5, zp 1) copying x2.
std::vector<uint8_t> multiModel();

std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace rt_test
