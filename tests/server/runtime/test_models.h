// Models and library folders of the reference NPU runtime, for tests of the server's
// runtime contexts (qv_test_model.h declares none of the runtime's records, so it sits
// beside the server's own).
#pragma once

#include <string>

#include "qv_test_model.h"

namespace rt_test {

// Folder of this build's vazorerod.so and libqvnnmrt.so; noInputShapeRuntimeDir has
// builds of both that lack qvnn_set_input_shape.
inline std::string runtimeDir() {
    return qv_test::npuRuntimeDir();
}
using qv_test::noInputShapeRuntimeDir;

// fcModel: FP32 [1, 4] -> fully connected 4 -> 3 -> relu -> FP32 [1, 3].
// dynamicModel: FP32 [rows, 4] -> [rows, 2], rows 1, 2 or 4 (declared 1).
// otherTargetModel: refused with -2, built for another target.
// multiModel: three FP32 [1, 2] inputs; outputs FP16 [1, 2] (x0 * x1) and INT8 [1, 2]
// affine (scale 0.5, zp 1) copying x2.
using qv_test::dynamicModel;
using qv_test::fcExpected;
using qv_test::fcModel;
using qv_test::multiModel;
using qv_test::otherTargetModel;
using qv_test::writeFile;
using qv_test::zeroCopyDynamicModel;
using qv_test::zeroCopyDynamicOutput;
using qv_test::zeroCopyImage;
using qv_test::zeroCopyModel;
using qv_test::zeroCopyOutput;

}  // namespace rt_test
