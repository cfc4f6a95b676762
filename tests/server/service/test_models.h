// Models of the reference runtime for the service tests. The runtime's own header names
// the vendor records as the server does, so only test_models.cpp includes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace svctest {

std::string runtimeDir();
std::vector<uint8_t> addModel();          // two FP32 [1, 4] inputs, one output
std::vector<uint8_t> dynamicModel();      // input [rows, 4], rows 1, 2 or 4
std::vector<uint8_t> otherTargetModel();  // init answers -2

}  // namespace svctest
