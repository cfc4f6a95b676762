// Models of the reference runtime for the service tests (qv_test_model.h declares none of
// the runtime's records, so it sits beside the server's own).
#pragma once

#include <string>

#include "qv_test_model.h"

namespace svctest {

inline std::string runtimeDir() {
    return qv_test::npuRuntimeDir();
}
using qv_test::addModel;          // two FP32 [1, 4] inputs, one output
using qv_test::dynamicModel;      // input [rows, 4], rows 1, 2 or 4
using qv_test::otherTargetModel;  // init answers -2

}  // namespace svctest
