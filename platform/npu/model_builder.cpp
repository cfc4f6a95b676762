/*
 * Collects tensor and operation records in a Model while tracking the dims of each tensor id, so
 * later operations and outputs can derive their shapes. Operand ids are not checked as the graph
 * grows; problems surface when build serializes it, and write stores those bytes in a file.
 */
#include "model_builder.h"

#include <cstdio>

#include "model_writer.h"

namespace qvnn {

namespace {

TensorDesc describe(const std::string& name, const Dims& dims, const TensorOptions& opt) {
    TensorDesc t;
    t.name = name;
    t.dims = dims;
    t.type = opt.type;
    t.fmt = opt.fmt;
    t.qnt_type = opt.qnt_type;
    t.fl = opt.fl;
    t.zp = opt.zp;
    t.scale = opt.scale;
    t.w_stride = opt.w_stride;
    return t;
}

}  // namespace

Dims ModelBuilder::dimsOf(uint32_t tensor) const {
    // An unknown id yields empty dims instead of an out-of-range access.
    return tensor < dims_.size() ? dims_[tensor] : Dims{};
}

uint32_t ModelBuilder::input(const std::string& name, const Dims& dims, const TensorOptions& opt) {
    model_.inputs.push_back(describe(name, dims, opt));
    // Inputs hold the lowest ids, so the dims go in ahead of those of operations. An input added
    // after an operation would shift ids already handed out.
    dims_.insert(dims_.begin() + (model_.inputs.size() - 1), dims);
    return static_cast<uint32_t>(model_.inputs.size() - 1);
}

uint32_t ModelBuilder::push(Op op, Dims dims) {
    model_.ops.push_back(std::move(op));
    dims_.push_back(std::move(dims));
    // The new id is the last index of dims_, which equals the input count plus the operation's
    // position.
    return static_cast<uint32_t>(dims_.size() - 1);
}

uint32_t ModelBuilder::binary(OpCode code, uint32_t a, uint32_t b) {
    Op op;
    op.code = code;
    op.a = a;
    op.b = b;
    // The result takes the dims of a, so an operand to be broadcast has to be passed as b.
    return push(std::move(op), dimsOf(a));
}

uint32_t ModelBuilder::unary(OpCode code, uint32_t a) {
    Op op;
    op.code = code;
    op.a = a;
    return push(std::move(op), dimsOf(a));
}

uint32_t ModelBuilder::fullyConnected(uint32_t a, uint32_t out_features, std::vector<float> weights,
                                      std::vector<float> bias) {
    Op op;
    op.code = OpCode::kFullyConnected;
    op.a = a;
    Dims dims = dimsOf(a);
    // The last dim is the feature count and the others are kept: dims {2, 4} with out_features 3
    // give in_features 4 and result dims {2, 3}.
    op.in_features = dims.empty() ? 0 : dims.back();
    op.out_features = out_features;
    op.weights = std::move(weights);
    op.bias = std::move(bias);
    if (!dims.empty()) dims.back() = out_features;
    return push(std::move(op), std::move(dims));
}

void ModelBuilder::shapes(uint32_t input, std::vector<Dims> rows) {
    // An id that is not an input is ignored without an error.
    if (input < model_.inputs.size()) model_.inputs[input].shapes = std::move(rows);
}

void ModelBuilder::output(const std::string& name, uint32_t tensor, const TensorOptions& opt) {
    TensorDesc t = describe(name, dimsOf(tensor), opt);
    t.source = tensor;
    model_.outputs.push_back(std::move(t));
}

std::vector<uint8_t> ModelBuilder::build(std::string* error) const {
    return serializeModel(model_, error);
}

bool ModelBuilder::write(const std::string& path, std::string* error) const {
    const std::vector<uint8_t> bytes = build(error);
    // Checked before opening the file, so a rejected model does not truncate an existing one.
    if (bytes.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot create " + path;
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so the file is closed even after a short write; it can
    // also report buffered data that failed to reach the disk.
    if (std::fclose(f) != 0 || !ok) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace qvnn
