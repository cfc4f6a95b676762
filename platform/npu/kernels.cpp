/*
 * Computes one operation over flat float vectors. runOp sizes and zeroes the result, then picks
 * the loop by opcode; loop bounds come from the smaller of operand and result, so elements without
 * an operand value stay 0.
 */
#include "kernels.h"

#include <algorithm>

namespace qvnn {

namespace {

template <typename F>
void elementwise(const std::vector<float>& a, const std::vector<float>& b, std::vector<float>* out,
                 F f) {
    // Shapes were checked by inference; the bounds only keep a slip from becoming an overrun.
    const bool broadcast = b.size() == 1;
    size_t n = std::min(a.size(), out->size());
    if (!broadcast) n = std::min(n, b.size());
    for (size_t i = 0; i < n; ++i) (*out)[i] = f(a[i], broadcast ? b[0] : b[i]);
}

void fullyConnected(const Op& op, const std::vector<float>& a, std::vector<float>* out) {
    const size_t in = op.in_features, outf = op.out_features;
    // Both divisors must be nonzero, which validateModel ensures. With 8 values, in 4 and outf 2,
    // the operand gives 2 rows and the result needs 4 elements.
    const size_t rows = std::min(a.size() / in, out->size() / outf);
    for (size_t r = 0; r < rows; ++r) {
        const float* x = &a[r * in];
        for (size_t o = 0; o < outf; ++o) {
            const float* w = &op.weights[o * in];
            // Summed in double and narrowed once at the end, so rounding does not build up over
            // long rows.
            double acc = op.bias[o];
            for (size_t i = 0; i < in; ++i) acc += double(x[i]) * w[i];
            (*out)[r * outf + o] = static_cast<float>(acc);
        }
    }
}

}  // namespace

void runOp(const Op& op, const std::vector<float>& a, const std::vector<float>& b, size_t out_elems,
           std::vector<float>* out) {
    // Overwrites out before the operands are read, so out must not be the same vector as a or b.
    out->assign(out_elems, 0.0f);
    switch (op.code) {
        case OpCode::kAdd:
            elementwise(a, b, out, [](float x, float y) { return x + y; });
            break;
        case OpCode::kMul:
            elementwise(a, b, out, [](float x, float y) { return x * y; });
            break;
        case OpCode::kRelu:
            for (size_t i = 0; i < std::min(a.size(), out_elems); ++i)
                (*out)[i] = a[i] > 0 ? a[i] : 0;
            break;
        case OpCode::kCopy:
            std::copy_n(a.begin(), std::min(a.size(), out_elems), out->begin());
            break;
        case OpCode::kFullyConnected:
            fullyConnected(op, a, out);
            break;
    }
}

}  // namespace qvnn
