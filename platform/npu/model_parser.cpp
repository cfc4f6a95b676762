/*
 * Turns the bytes of a model file into a Model in two stages. parseModel reads the records in file
 * order through one ByteReader, checking counts before it allocates for them, and then hands the
 * result to validateModel. That second stage needs no file: it checks names, layouts, weight
 * counts and shapes on the in-memory form, running shape inference for the declared shapes and for
 * each alternative input shape. The caller's model is assigned only after both stages succeed.
 */
#include "model_parser.h"

#include <cmath>
#include <set>

#include "byte_reader.h"
#include "qvnn_api.h"
#include "shape_infer.h"

namespace qvnn {

namespace {

// Returns false so that a check can report and leave in one statement; error may be null when the
// caller does not want the text.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

bool readTensor(ByteReader& in, TensorDesc* t) {
    uint8_t name_len = 0;
    if (!in.read(&name_len) || name_len == 0) return false;
    t->name.resize(name_len);
    if (!in.bytes(&t->name[0], name_len)) return false;
    uint8_t fmt = 0, type = 0, qnt = 0, n_dims = 0;
    if (!in.read(&fmt) || !in.read(&type) || !in.read(&qnt) || !in.read(&t->fl) ||
        !in.read(&t->zp) || !in.read(&t->scale) || !in.read(&n_dims))
        return false;
    t->fmt = fmt;
    t->type = type;
    t->qnt_type = qnt;
    // Checked before the resize. A scalar therefore has to be stored with at least one dim, such
    // as {1}.
    if (n_dims == 0 || n_dims > kMaxDims) return false;
    t->dims.resize(n_dims);
    for (auto& d : t->dims) {
        if (!in.read(&d)) return false;
    }
    return in.read(&t->w_stride);
}

// Must follow readTensor on the same record, because the width of a row is the rank just read into
// dims.
bool readShapes(ByteReader& in, TensorDesc* t) {
    uint16_t n_shapes = 0;
    if (!in.read(&n_shapes) || n_shapes > kMaxShapes) return false;
    // Each dim takes 4 bytes, so 3 rows of rank 4 need 48 bytes still unread. Testing this first
    // keeps a damaged count from allocating rows the file cannot fill.
    if (uint64_t(n_shapes) * t->dims.size() * 4 > in.remaining()) return false;
    t->shapes.assign(n_shapes, Dims(t->dims.size()));
    for (auto& row : t->shapes) {
        for (auto& d : row) {
            if (!in.read(&d)) return false;
        }
    }
    return true;
}

bool readFloats(ByteReader& in, uint64_t n, std::vector<float>* out) {
    // Checked against the bytes present before allocating, so a count in a damaged file
    // cannot make us reserve memory it does not back.
    if (n > kMaxWeights || n * sizeof(float) > in.remaining()) return false;
    out->resize(n);
    return in.bytes(out->data(), n * sizeof(float));
}

bool readOp(ByteReader& in, Op* op) {
    uint8_t code = 0;
    if (!in.read(&code)) return false;
    // The enum has a fixed underlying type, so any byte can be cast to it; a value outside the
    // known opcodes matches no case and reaches the final return false.
    op->code = static_cast<OpCode>(code);
    switch (op->code) {
        case OpCode::kAdd:
        case OpCode::kMul:
            return in.read(&op->a) && in.read(&op->b);
        case OpCode::kRelu:
        case OpCode::kCopy:
            return in.read(&op->a);
        case OpCode::kFullyConnected:
            if (!in.read(&op->a) || !in.read(&op->in_features) || !in.read(&op->out_features))
                return false;
            // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the
            // limit in readFloats. Weights come before the bias in the file, and && keeps that
            // order.
            return readFloats(in, uint64_t(op->in_features) * op->out_features, &op->weights) &&
                   readFloats(in, op->out_features, &op->bias);
    }
    return false;
}

// Checks one tensor on its own; what names it in the error text, for example "input 0". Agreement
// between tensors is left to validateModel.
bool validateTensor(const TensorDesc& t, const std::string& what, std::string* error) {
    // The strict length limit leaves room for a terminator in a buffer of QVNN_MAX_NAME_LEN, and
    // an embedded NUL would make the name look shorter to C string code.
    if (t.name.empty() || t.name.size() >= QVNN_MAX_NAME_LEN ||
        t.name.find('\0') != std::string::npos)
        return fail(error, what + ": bad name");
    // NC1HWC2 is a native layout of the runtime, never a declared one.
    if (t.fmt != QVNN_TENSOR_NCHW && t.fmt != QVNN_TENSOR_NHWC && t.fmt != QVNN_TENSOR_UNDEFINED)
        return fail(error, what + ": bad layout");
    if (t.type > QVNN_TENSOR_BOOL) return fail(error, what + ": bad type");
    if (t.qnt_type > QVNN_TENSOR_QNT_AFFINE) return fail(error, what + ": bad quantisation");
    const bool integral = t.type != QVNN_TENSOR_FLOAT32 && t.type != QVNN_TENSOR_FLOAT16 &&
                          t.type != QVNN_TENSOR_BOOL;
    if (t.qnt_type != QVNN_TENSOR_QNT_NONE && !integral)
        return fail(error, what + ": quantisation of a non-integer type");
    // Only affine quantisation has its scale checked. isfinite also turns away NaN.
    if (t.qnt_type == QVNN_TENSOR_QNT_AFFINE && !(std::isfinite(t.scale) && t.scale > 0.0f))
        return fail(error, what + ": bad scale");
    if (t.dims.empty() || t.dims.size() > kMaxDims) return fail(error, what + ": bad rank");
    for (uint32_t d : t.dims) {
        if (d == 0) return fail(error, what + ": zero-sized dimension");
    }
    if (t.w_stride != 0) {
        if (t.dims.size() != 4 || t.fmt != QVNN_TENSOR_NHWC || t.w_stride < t.dims[2])
            return fail(error, what + ": w_stride needs a 4-dim NHWC tensor and >= W");
        // The loop above has ruled out a zero W, so the division is valid. For dims {1, 2, 3, 4}
        // and w_stride 5 this gives 24 / 3 * 5 = 40 elements.
        const uint64_t padded = elemCount(t.dims) / t.dims[2] * t.w_stride;
        if (padded > kMaxTensorElems) return fail(error, what + ": padded size too large");
    }
    return true;
}

}  // namespace

bool validateModel(const Model& model, std::string* error) {
    const size_t ni = model.inputs.size(), no = model.outputs.size();
    if (ni == 0 || ni > kMaxTensors) return fail(error, "bad input count");
    if (no == 0 || no > kMaxTensors) return fail(error, "bad output count");
    if (model.ops.size() > kMaxOps) return fail(error, "too many operations");
    // Shared by inputs and outputs, so an input and an output cannot have the same name either.
    std::set<std::string> names;
    for (size_t i = 0; i < ni; ++i) {
        const TensorDesc& t = model.inputs[i];
        if (!validateTensor(t, "input " + std::to_string(i), error)) return false;
        if (!names.insert(t.name).second) return fail(error, "duplicate tensor name " + t.name);
        if (t.shapes.size() > kMaxShapes) return fail(error, "too many shapes");
        for (const Dims& row : t.shapes) {
            if (row.size() != t.dims.size()) return fail(error, "shape row of another rank");
        }
    }
    for (size_t i = 0; i < no; ++i) {
        const TensorDesc& t = model.outputs[i];
        if (!validateTensor(t, "output " + std::to_string(i), error)) return false;
        if (!names.insert(t.name).second) return fail(error, "duplicate tensor name " + t.name);
        // A separate check because validateTensor accepts a stride on an NHWC tensor, while here
        // only inputs may be padded.
        if (t.w_stride != 0) return fail(error, "output with w_stride");
    }
    for (const Op& op : model.ops) {
        if (op.code == OpCode::kFullyConnected) {
            // The fully connected kernel divides by both feature counts, so neither may be zero.
            if (op.in_features == 0 || op.out_features == 0) return fail(error, "empty FC");
            if (uint64_t(op.in_features) * op.out_features > kMaxWeights)
                return fail(error, "FC too large");
            // readOp sizes both vectors from the feature counts, so this matters for a Model
            // filled in code. The kernel indexes weights and bias by those counts without a bounds
            // check of its own.
            if (op.weights.size() != uint64_t(op.in_features) * op.out_features ||
                op.bias.size() != op.out_features)
                return fail(error, "FC weight count mismatch");
        }
    }
    std::vector<Dims> declared;
    for (const TensorDesc& t : model.inputs) declared.push_back(t.dims);
    std::vector<Dims> dims;
    // Fills dims by tensor id for inputs and operation results, which the output checks below
    // index by source.
    if (!inferShapes(model, declared, &dims, error)) return false;
    for (size_t i = 0; i < no; ++i) {
        const TensorDesc& t = model.outputs[i];
        if (t.source >= dims.size()) return fail(error, "output source out of range");
        if (dims[t.source] != t.dims) return fail(error, "output dims differ from its source");
    }
    // Every shape a dynamic input may take must run with the other inputs as declared.
    // The product bounds the work of that check for a file full of rows and operations.
    uint64_t rows = 0;
    for (const TensorDesc& t : model.inputs) rows += t.shapes.size();
    // One input with 512 rows and 1024 operations gives 512 * 1025 = 524800 and passes; two such
    // inputs give 1049600, above the limit of 1048576. The + 1 makes rows count even in a model
    // without operations.
    if (rows * (model.ops.size() + 1) > kMaxShapeChecks)
        return fail(error, "too many shape and operation combinations");
    for (size_t i = 0; i < ni; ++i) {
        for (const Dims& row : model.inputs[i].shapes) {
            // Starts from the declared shapes each time, so just one input differs per trial.
            // Combinations of alternative shapes on two inputs are not tried here.
            std::vector<Dims> trial = declared;
            trial[i] = row;
            if (!inferShapes(model, trial, nullptr, error)) return false;
        }
    }
    return true;
}

// Returns QVNN_SUCC, QVNN_ERR_TARGET_MISMATCH for a model of another target, or
// QVNN_ERR_MODEL_INVALID for other failures. On failure *model keeps its old content, since
// reading goes into a local Model.
int parseModel(const uint8_t* data, size_t size, uint32_t own_target, Model* model,
               std::string* error) {
    if (!data || !model) {
        fail(error, "no model");
        return QVNN_ERR_MODEL_INVALID;
    }
    ByteReader in(data, size);
    char magic[4];
    uint16_t reserved = 0;
    uint32_t ni = 0, no = 0, nops = 0;
    Model m;
    if (!in.bytes(magic, 4) || !in.read(&m.version) || !in.read(&reserved) || !in.read(&m.target) ||
        !in.read(&ni) || !in.read(&no) || !in.read(&nops)) {
        fail(error, "truncated header");
        return QVNN_ERR_MODEL_INVALID;
    }
    // Compared only once the whole header has been read, so a file shorter than 24 bytes is
    // reported as truncated whatever it starts with.
    if (std::memcmp(magic, kModelMagic, 4) != 0) {
        fail(error, "bad magic");
        return QVNN_ERR_MODEL_INVALID;
    }
    if (m.version != kModelVersion || reserved != 0) {
        fail(error, "unsupported model version " + std::to_string(m.version));
        return QVNN_ERR_MODEL_INVALID;
    }
    // Tested after magic and version, which give the field its meaning, but before the counts and
    // records, so a model for another target gets its own result code even if its body would not
    // parse.
    if (m.target != own_target) {
        fail(error, "model built for target " + std::to_string(m.target));
        return QVNN_ERR_TARGET_MISMATCH;
    }
    // These counts come straight from the file and size the vectors below, so they are limited
    // before the first resize.
    if (ni == 0 || ni > kMaxTensors || no == 0 || no > kMaxTensors || nops > kMaxOps) {
        fail(error, "bad tensor or operation count");
        return QVNN_ERR_MODEL_INVALID;
    }
    m.inputs.resize(ni);
    for (auto& t : m.inputs) {
        if (!readTensor(in, &t) || !readShapes(in, &t)) {
            fail(error, "truncated or bad input record");
            return QVNN_ERR_MODEL_INVALID;
        }
    }
    m.ops.resize(nops);
    for (auto& op : m.ops) {
        if (!readOp(in, &op)) {
            fail(error, "truncated or bad operation");
            return QVNN_ERR_MODEL_INVALID;
        }
    }
    m.outputs.resize(no);
    for (auto& t : m.outputs) {
        if (!readTensor(in, &t) || !in.read(&t.source)) {
            fail(error, "truncated or bad output record");
            return QVNN_ERR_MODEL_INVALID;
        }
    }
    // The records must use up the input exactly; leftover bytes mean the counts and the content
    // disagree.
    if (!in.atEnd()) {
        fail(error, "trailing bytes after the model");
        return QVNN_ERR_MODEL_INVALID;
    }
    if (!validateModel(m, error)) return QVNN_ERR_MODEL_INVALID;
    *model = std::move(m);
    return QVNN_SUCC;
}

}  // namespace qvnn
