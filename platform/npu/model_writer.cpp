/*
 * Flattens a Model into one byte vector: a fixed header, then the inputs, the operations and the
 * outputs. Fields are appended in host byte order without padding or tags, so the sequence of put
 * and bytes calls is the format, and moving one changes every file. The checked entry point
 * validates first and then uses the unchecked one.
 */
#include "model_writer.h"

#include <cstring>

#include "model_parser.h"

namespace qvnn {

namespace {

class ByteWriter {
  public:
    template <typename T>
    void put(T v) {
        const size_t at = out_.size();
        out_.resize(at + sizeof(T));
        // Copied bytewise because a field can land at an unaligned offset, for example right after
        // a name.
        std::memcpy(&out_[at], &v, sizeof(T));
    }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    std::vector<uint8_t> take() { return std::move(out_); }

  private:
    std::vector<uint8_t> out_;
};

void putTensor(ByteWriter& w, const TensorDesc& t) {
    // The length prefix is one byte, so a 300-byte name is stored as 255 and exactly 255 bytes
    // follow, keeping prefix and text in step.
    const size_t name_len = t.name.size() > 255 ? 255 : t.name.size();
    w.put<uint8_t>(static_cast<uint8_t>(name_len));
    w.bytes(t.name.data(), name_len);
    w.put<uint8_t>(static_cast<uint8_t>(t.fmt));
    w.put<uint8_t>(static_cast<uint8_t>(t.type));
    w.put<uint8_t>(static_cast<uint8_t>(t.qnt_type));
    w.put<int8_t>(t.fl);
    w.put<int32_t>(t.zp);
    w.put<float>(t.scale);
    w.put<uint8_t>(static_cast<uint8_t>(t.dims.size()));
    for (uint32_t d : t.dims) w.put<uint32_t>(d);
    w.put<uint32_t>(t.w_stride);
}

}  // namespace

std::vector<uint8_t> serializeModelUnchecked(const Model& model) {
    ByteWriter w;
    w.bytes(kModelMagic, sizeof(kModelMagic));
    w.put<uint16_t>(model.version);
    w.put<uint16_t>(0);
    w.put<uint32_t>(model.target);
    w.put<uint32_t>(static_cast<uint32_t>(model.inputs.size()));
    w.put<uint32_t>(static_cast<uint32_t>(model.outputs.size()));
    w.put<uint32_t>(static_cast<uint32_t>(model.ops.size()));
    for (const TensorDesc& t : model.inputs) {
        putTensor(w, t);
        // Only the number of rows is stored, not their lengths, so each row needs the rank already
        // written for the tensor.
        w.put<uint16_t>(static_cast<uint16_t>(t.shapes.size()));
        for (const Dims& row : t.shapes) {
            for (uint32_t d : row) w.put<uint32_t>(d);
        }
    }
    for (const Op& op : model.ops) {
        w.put<uint8_t>(static_cast<uint8_t>(op.code));
        w.put<uint32_t>(op.a);
        switch (op.code) {
            case OpCode::kAdd:
            case OpCode::kMul:
                w.put<uint32_t>(op.b);
                break;
            case OpCode::kFullyConnected:
                w.put<uint32_t>(op.in_features);
                w.put<uint32_t>(op.out_features);
                // No length precedes either array; their sizes have to follow from the two feature
                // counts above.
                w.bytes(op.weights.data(), op.weights.size() * sizeof(float));
                w.bytes(op.bias.data(), op.bias.size() * sizeof(float));
                break;
            default:
                break;
        }
    }
    for (const TensorDesc& t : model.outputs) {
        putTensor(w, t);
        w.put<uint32_t>(t.source);
    }
    return w.take();
}

std::vector<uint8_t> serializeModel(const Model& model, std::string* error) {
    // An empty result can only mean refusal, because even a model without tensors yields header
    // bytes.
    if (!validateModel(model, error)) return {};
    return serializeModelUnchecked(model);
}

}  // namespace qvnn
