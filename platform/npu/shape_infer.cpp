/*
 * Walks the operation list once, deriving each result's dims from its operands and checking them
 * against the rank and element limits. The dims vector doubles as the tensor id table: inputs come
 * first, and each operation appends one entry, so its position is its id.
 */
#include "shape_infer.h"

namespace qvnn {

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool inferShapes(const Model& model, const std::vector<Dims>& input_dims,
                 std::vector<Dims>* tensor_dims, std::string* error) {
    if (input_dims.size() != model.inputs.size()) return fail(error, "input count mismatch");
    std::vector<Dims> dims(input_dims);
    dims.reserve(input_dims.size() + model.ops.size());
    uint64_t total = 0;
    // Each tensor passes here before an operation can use it, so stored dims are never empty;
    // out.back() below relies on that.
    auto account = [&](const Dims& d, const std::string& what) {
        uint64_t n = elemCount(d);
        if (d.empty() || d.size() > kMaxDims) return fail(error, what + ": bad rank");
        if (n == 0) return fail(error, what + ": zero-sized dimension");
        if (n > kMaxTensorElems) return fail(error, what + ": too many elements");
        total += n;
        if (total > kMaxTotalElems) return fail(error, what + ": model too large");
        return true;
    };
    for (size_t i = 0; i < dims.size(); ++i) {
        if (!account(dims[i], "input " + std::to_string(i))) return false;
    }
    for (size_t k = 0; k < model.ops.size(); ++k) {
        const Op& op = model.ops[k];
        const size_t id = dims.size();
        const std::string what = "op " + std::to_string(k) + " (" + opName(op.code) + ")";
        // With two inputs, operation 0 produces id 2 and may read only ids 0 and 1. This also
        // rules out an operation reading its own result.
        if (op.a >= id) return fail(error, what + ": operand a refers forward");
        Dims out = dims[op.a];
        switch (op.code) {
            case OpCode::kAdd:
            case OpCode::kMul:
                if (op.b >= id) return fail(error, what + ": operand b refers forward");
                // b is either the same shape as a or a single value broadcast over a.
                if (dims[op.b] != dims[op.a] && elemCount(dims[op.b]) != 1)
                    return fail(error, what + ": operand shapes differ");
                break;
            case OpCode::kRelu:
            case OpCode::kCopy:
                break;
            case OpCode::kFullyConnected:
                if (out.back() != op.in_features)
                    return fail(error, what + ": last dim is not in_features");
                // Only the last dim changes: {8, 128} with 128 in and 10 out becomes {8, 10}.
                out.back() = op.out_features;
                break;
            default:
                return fail(error, what + ": unknown operation");
        }
        if (!account(out, what)) return false;
        dims.push_back(std::move(out));
    }
    // Handed over only after every check has passed, so a failed call leaves the caller's vector
    // untouched.
    if (tensor_dims) *tensor_dims = std::move(dims);
    return true;
}

}  // namespace qvnn
