// Builds models in code, for the model tool and for tests:
//
//   qvnn::ModelBuilder b;
//   uint32_t x = b.input("x", {1, 4});
//   uint32_t y = b.fullyConnected(x, 2, weights, bias);
//   b.output("y", b.relu(y));
//   std::vector<uint8_t> bytes = b.build();
#ifndef QVNN_REF_MODEL_BUILDER_H
#define QVNN_REF_MODEL_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace qvnn {

struct TensorOptions {
    uint32_t type = code::kFloat32;
    uint32_t fmt = code::kUndefinedLayout;
    uint32_t qnt_type = code::kQntNone;
    int8_t fl = 0;
    int32_t zp = 0;
    float scale = 1.0f;
    uint32_t w_stride = 0;
};

class ModelBuilder {
  public:
    ModelBuilder() { model_.target = kTargetQv1; }

    // Each returns the id of the tensor it makes. Inputs come before any operation.
    uint32_t input(const std::string& name, const Dims& dims, const TensorOptions& opt = {});
    uint32_t add(uint32_t a, uint32_t b) { return binary(OpCode::kAdd, a, b); }
    uint32_t mul(uint32_t a, uint32_t b) { return binary(OpCode::kMul, a, b); }
    uint32_t relu(uint32_t a) { return unary(OpCode::kRelu, a); }
    uint32_t copy(uint32_t a) { return unary(OpCode::kCopy, a); }
    // weights: out_features rows of the input's last dim; bias: out_features values.
    uint32_t fullyConnected(uint32_t a, uint32_t out_features, std::vector<float> weights,
                            std::vector<float> bias);

    // The shapes a dynamic input may be set to.
    void shapes(uint32_t input, std::vector<Dims> rows);
    // An output of the model; its dims are those of the tensor.
    void output(const std::string& name, uint32_t tensor, const TensorOptions& opt = {});
    void target(uint32_t t) { model_.target = t; }

    Model& model() { return model_; }
    const Model& model() const { return model_; }

    // The file bytes; empty with *error when the model is not one the runtime accepts.
    std::vector<uint8_t> build(std::string* error = nullptr) const;
    bool write(const std::string& path, std::string* error = nullptr) const;

  private:
    uint32_t binary(OpCode code, uint32_t a, uint32_t b);
    uint32_t unary(OpCode code, uint32_t a);
    uint32_t push(Op op, Dims dims);
    Dims dimsOf(uint32_t tensor) const;

    Model model_;
    std::vector<Dims> dims_;  // per tensor id, at the declared input shapes
};

}  // namespace qvnn

#endif  // QVNN_REF_MODEL_BUILDER_H
