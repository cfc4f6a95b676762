#include "model.h"

#include <limits>

namespace qvnn {

const char* opName(OpCode code) {
    switch (code) {
        case OpCode::kAdd:
            return "Add";
        case OpCode::kMul:
            return "Mul";
        case OpCode::kRelu:
            return "Relu";
        case OpCode::kCopy:
            return "Copy";
        case OpCode::kFullyConnected:
            return "FullyConnected";
    }
    return "Unknown";
}

uint64_t elemCount(const Dims& dims) {
    // Saturates instead of wrapping, so an absurd shape can never pass a limit check.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t n = 1;
    for (uint32_t d : dims) {
        if (d != 0 && n > kMax / d) return kMax;
        n *= d;
    }
    return n;
}

}  // namespace qvnn
