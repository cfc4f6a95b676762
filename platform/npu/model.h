// The model file format of the reference runtime and its in-memory form.
//
// A model file is little-endian throughout:
//   header (24 bytes)  "QVNM", uint16 version, uint16 reserved (0), uint32 target,
//                      uint32 n_inputs, uint32 n_outputs, uint32 n_ops
//   n_inputs tensors   tensor record, then uint16 n_shapes and n_shapes rows of n_dims
//                      uint32 (the shapes a dynamic input may take; 0 = static input)
//   n_ops operations   uint8 opcode, then by opcode:
//                        ADD, MUL     uint32 a, uint32 b
//                        RELU, COPY   uint32 a
//                        FC           uint32 a, uint32 in_features, uint32 out_features,
//                                     out x in float32 weights (row per output), out bias
//   n_outputs tensors  tensor record, then uint32 source tensor id
// and nothing after. A tensor record is uint8 name length (1-255), the name, uint8 fmt,
// uint8 type, uint8 qnt_type, int8 fl, int32 zp, float32 scale, uint8 n_dims (1-16),
// n_dims uint32 dims, uint32 w_stride (0 = unpadded rows).
// Tensor ids: inputs are 0 .. n_inputs-1, operation k produces id n_inputs + k; an
// operation reads only ids below its own, so the graph runs in file order.
#ifndef QVNN_REF_MODEL_H
#define QVNN_REF_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

namespace qvnn {

constexpr char kModelMagic[4] = {'Q', 'V', 'N', 'M'};
constexpr uint16_t kModelVersion = 1;
constexpr size_t kHeaderSize = 24;

// Limits the parser enforces; they keep every later computation inside 32-bit sizes and
// a bounded amount of memory whatever a file says.
constexpr uint32_t kMaxTensors = 128;  // inputs, and outputs, each
constexpr uint32_t kMaxOps = 1024;
constexpr uint32_t kMaxDims = 16;
constexpr uint32_t kMaxShapes = 512;
constexpr uint64_t kMaxTensorElems = 1u << 24;
constexpr uint64_t kMaxTotalElems = 1u << 26;   // all tensors of one run together
constexpr uint64_t kMaxWeights = 1u << 24;      // floats of one FC
constexpr uint64_t kMaxShapeChecks = 1u << 20;  // shape rows x operations

// The target and tensor codes of qvnn_api.h, for code that builds models without the
// interface records (whose names the server's own declarations share).
constexpr uint32_t kTargetQv1 = 1;
namespace code {
constexpr uint32_t kNchw = 0, kNhwc = 1, kUndefinedLayout = 3;
constexpr uint32_t kFloat32 = 0, kFloat16 = 1, kInt8 = 2, kUint8 = 3, kInt16 = 4, kUint16 = 5,
                   kInt32 = 6, kUint32 = 7, kInt64 = 8, kBool = 9;
constexpr uint32_t kQntNone = 0, kQntDfp = 1, kQntAffine = 2;
}  // namespace code

enum class OpCode : uint8_t {
    kAdd = 1,
    kMul = 2,
    kRelu = 3,
    kCopy = 4,
    kFullyConnected = 5,
};

using Dims = std::vector<uint32_t>;

struct TensorDesc {
    std::string name;
    uint32_t fmt = 3;
    uint32_t type = 0;
    uint32_t qnt_type = 0;
    int8_t fl = 0;
    int32_t zp = 0;
    float scale = 1.0f;
    Dims dims;
    uint32_t w_stride = 0;
    std::vector<Dims> shapes;  // inputs only
    uint32_t source = 0;       // outputs only
};

struct Op {
    OpCode code = OpCode::kCopy;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t in_features = 0;
    uint32_t out_features = 0;
    std::vector<float> weights;
    std::vector<float> bias;
};

struct Model {
    uint16_t version = kModelVersion;
    uint32_t target = 0;
    std::vector<TensorDesc> inputs;
    std::vector<Op> ops;
    std::vector<TensorDesc> outputs;
};

const char* opName(OpCode code);
uint64_t elemCount(const Dims& dims);

}  // namespace qvnn

#endif  // QVNN_REF_MODEL_H
