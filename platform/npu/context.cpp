/*
 * Runs a parsed model on float tensors and answers the calls made on it. values_ and cur_dims_
 * share one index: the inputs come first, then one tensor for each operation, and an output names
 * its entry through source. Data come in by copy through inputsSet or from bound memory that run
 * reads itself; both are decoded to floats in the model's layout. After the operations, run copies
 * the outputs to results_, where outputsGet finds them, and encodes them into bound memory. Calls
 * on a live context hold mu_, which is not recursive, so the helpers they use must not lock it
 * again.
 */
#include "context.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernels.h"
#include "layout.h"
#include "model_parser.h"
#include "rt_log.h"
#include "shape_infer.h"
#include "tensor_attr.h"
#include "tensor_codec.h"

namespace qvnn {

namespace {

// Largest block qvnn_create_mem hands out.
constexpr uint32_t kMaxMemBytes = 1u << 30;

bool isPlainLayout(uint32_t fmt) {
    return fmt == QVNN_TENSOR_NCHW || fmt == QVNN_TENSOR_NHWC;
}

// How data in layout `have` reaches a tensor declared in layout `want`: 0 as it is,
// 1 by a 4-dim NCHW/NHWC reorder, -1 not at all.
int layoutRoute(uint32_t have, uint32_t want, size_t rank) {
    // Undefined on either side is no error: the data are then taken in the order they come.
    if (have == want || have == QVNN_TENSOR_UNDEFINED || want == QVNN_TENSOR_UNDEFINED) return 0;
    if (rank == 4 && isPlainLayout(have) && isPlainLayout(want)) return 1;
    return -1;
}

// Serves the log and the timing table: dims 1, 3, 8 give "[1, 3, 8]", and no dims give "[]".
std::string dimsText(const Dims& d) {
    std::string s = "[";
    for (size_t i = 0; i < d.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(d[i]);
    }
    return s + "]";
}

bool writeFile(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wbx");  // x: never through an existing file or link
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    // fclose stands first so that the file is closed after a short write too. It also flushes, so
    // its own failure counts as a failed write.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Sets *out only on success, so a refused model leaves the caller's pointer as it was and its
// reason goes to the log.
int Context::create(const uint8_t* data, uint32_t size, uint32_t flags,
                    std::shared_ptr<Context>* out) {
    Model model;
    std::string error;
    const int rc = parseModel(data, size, QVNN_TARGET_QV1, &model, &error);
    if (rc != QVNN_SUCC) {
        rtLog(kRtError, "model refused: %s", error.c_str());
        return rc;
    }
    auto ctx = std::make_shared<Context>(std::move(model), flags);
    *out = std::move(ctx);
    return QVNN_SUCC;
}

// Sizes the per-tensor state once. The number of tensors stays fixed for the life of the context;
// only their shapes move later, through setInputShape.
Context::Context(Model model, uint32_t flags) : model_(std::move(model)), flags_(flags) {
    std::vector<Dims> declared;
    for (const TensorDesc& t : model_.inputs) declared.push_back(t.dims);
    std::string error;
    inferShapes(model_, declared, &cur_dims_, &error);  // the parser has run the same check
    // One entry for each input and each operation. With 2 inputs, operation 0 owns entry 2 and
    // operation 1 entry 3.
    values_.resize(cur_dims_.size());
    input_ready_.assign(model_.inputs.size(), false);
    input_binds_.resize(model_.inputs.size());
    output_binds_.resize(model_.outputs.size());
    results_.resize(model_.outputs.size());
    result_dims_.resize(model_.outputs.size());
    op_ns_.assign(model_.ops.size(), 0);
    // Dumping needs both a log level of 5 or more and a directory that is not empty. The
    // environment is read here only, so changing these variables later does not affect a live
    // context.
    const char* dir = std::getenv("QVNN_DUMP_DIR");
    if (logLevel() >= 5 && dir && *dir) {
        dump_dir_ = dir;
        const char* quant = std::getenv("QVNN_DUMP_QUANT");
        dump_quant_ = quant && std::atoi(quant) != 0;
    }
    rtLog(kRtInfo, "model loaded: %zu inputs, %zu operations, %zu outputs, flags 0x%x",
          model_.inputs.size(), model_.ops.size(), model_.outputs.size(), flags_);
}

Context::~Context() = default;

// Each command checks that the caller's record is large enough before touching it; a larger size
// is accepted.
int Context::query(uint32_t cmd, void* info, uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!info) return QVNN_ERR_PARAM_INVALID;
    auto fits = [size](size_t need) { return size >= need; };
    switch (cmd) {
        case QVNN_QUERY_IO_COUNT: {
            if (!fits(sizeof(IoCount))) return QVNN_ERR_PARAM_INVALID;
            auto* c = static_cast<IoCount*>(info);
            c->n_input = static_cast<uint32_t>(model_.inputs.size());
            c->n_output = static_cast<uint32_t>(model_.outputs.size());
            return QVNN_SUCC;
        }
        case QVNN_QUERY_IN_ATTR:
        case QVNN_QUERY_OUT_ATTR:
        case QVNN_QUERY_NATIVE_OUT_ATTR:
        case QVNN_QUERY_CUR_IN_ATTR:
        case QVNN_QUERY_CUR_OUT_ATTR:
            if (!fits(sizeof(TensorAttr))) return QVNN_ERR_PARAM_INVALID;
            return queryAttr(cmd, static_cast<TensorAttr*>(info));
        case QVNN_QUERY_PERF_DETAIL: {
            if (!fits(sizeof(PerfDetail))) return QVNN_ERR_PARAM_INVALID;
            if (!has_run_) return QVNN_ERR_NOT_READY;
            auto* p = static_cast<PerfDetail*>(info);
            // The caller receives a pointer into perf_text_, not a copy. It holds until the next
            // successful run replaces the text or the context ends.
            p->text = &perf_text_[0];
            p->text_len = perf_text_.size();
            return QVNN_SUCC;
        }
        case QVNN_QUERY_MEMORY: {
            if (!fits(sizeof(MemoryInfo))) return QVNN_ERR_PARAM_INVALID;
            // Filled aside and copied whole, so fields not set below reach the caller as zero.
            MemoryInfo m;
            std::memset(&m, 0, sizeof(m));
            uint64_t weights = 0, internal = 0, in = 0, out = 0;
            // Weights and biases count 4 bytes an element, as do the operation results below,
            // which are held as floats: a 1x8x8x16 result adds 1024 * 4 = 4096 bytes. Inputs and
            // outputs are counted in their declared types instead, at the current shapes.
            for (const Op& op : model_.ops) weights += (op.weights.size() + op.bias.size()) * 4;
            const size_t ni = model_.inputs.size();
            for (size_t t = ni; t < cur_dims_.size(); ++t) internal += elemCount(cur_dims_[t]) * 4;
            for (size_t i = 0; i < ni; ++i)
                in += elemCount(cur_dims_[i]) * typeBytes(model_.inputs[i].type);
            for (size_t o = 0; o < model_.outputs.size(); ++o) out += outputBytes(o);
            m.weight_size = static_cast<uint32_t>(weights);
            m.internal_size = static_cast<uint32_t>(internal);
            m.total_size = weights + internal + in + out;
            m.input_size = in;
            m.output_size = out;
            std::memcpy(info, &m, sizeof(m));
            return QVNN_SUCC;
        }
        case QVNN_QUERY_SHAPE_RANGE: {
            if (!fits(sizeof(ShapeRange))) return QVNN_ERR_PARAM_INVALID;
            auto* r = static_cast<ShapeRange*>(info);
            // The record is question and answer at once: the caller puts the input's index in it
            // before the call.
            const uint32_t i = r->index;
            if (i >= model_.inputs.size()) return QVNN_ERR_PARAM_INVALID;
            if (model_.inputs[i].shapes.empty()) return QVNN_ERR_FAIL;  // a static input
            fillShapeRange(model_.inputs[i], i, r);
            return QVNN_SUCC;
        }
    }
    rtLog(kRtError, "unknown query %u", cmd);
    return QVNN_ERR_PARAM_INVALID;
}

// Runs with mu_ already held by query. The index is read from the record that is then filled.
// Plain queries give the shape declared in the model, the current ones give what setInputShape
// last led to.
int Context::queryAttr(uint32_t cmd, TensorAttr* attr) {
    const uint32_t i = attr->index;
    const size_t ni = model_.inputs.size();
    if (cmd == QVNN_QUERY_IN_ATTR || cmd == QVNN_QUERY_CUR_IN_ATTR) {
        if (i >= ni) return QVNN_ERR_PARAM_INVALID;
        const TensorDesc& t = model_.inputs[i];
        fillAttr(t, cmd == QVNN_QUERY_IN_ATTR ? t.dims : cur_dims_[i], i, attr);
        return QVNN_SUCC;
    }
    // An output's current shape is that of its source tensor, so it follows the inputs without
    // being stored apart. The native form is built from the current shape too, not the declared
    // one.
    if (i >= model_.outputs.size()) return QVNN_ERR_PARAM_INVALID;
    const TensorDesc& t = model_.outputs[i];
    if (cmd == QVNN_QUERY_OUT_ATTR)
        fillAttr(t, t.dims, i, attr);
    else if (cmd == QVNN_QUERY_CUR_OUT_ATTR)
        fillAttr(t, cur_dims_[t.source], i, attr);
    else
        fillNativeAttr(t, cur_dims_[t.source], i, attr);
    return QVNN_SUCC;
}

// Size in the output's own type at the current shape: 1000 elements take 4000 bytes as FP32.
uint64_t Context::outputBytes(size_t o) const {
    const TensorDesc& t = model_.outputs[o];
    return elemCount(cur_dims_[t.source]) * typeBytes(t.type);
}

// Turns one record into floats in the model's layout and type. It indexes with in.index unchecked,
// so the caller must have checked it: inputsSet does, and readBoundInput passes on the index run
// loops over.
int Context::decodeInput(const qvnn_input& in, std::vector<float>* values) const {
    const TensorDesc& t = model_.inputs[in.index];
    const Dims& d = cur_dims_[in.index];
    const uint64_t elems = elemCount(d);
    const Quant q = quantOf(t);
    if (!in.buf) return QVNN_ERR_INPUT_INVALID;
    // Pass-through data are already in the model's type and layout, so the record's type and fmt
    // are ignored and the tensor's own quantisation decodes them.
    if (in.pass_through) {
        if (in.size != elems * typeBytes(t.type)) {
            rtLog(kRtError, "input %u: %u bytes, the model's own form needs %llu", in.index,
                  in.size, static_cast<unsigned long long>(elems * typeBytes(t.type)));
            return QVNN_ERR_INPUT_INVALID;
        }
        values->resize(elems);
        decodeElements(static_cast<const uint8_t*>(in.buf), t.type, &q, elems, values->data());
        return QVNN_SUCC;
    }
    const uint32_t tb = typeBytes(in.type);
    const int route = layoutRoute(in.fmt, t.fmt, d.size());
    if (tb == 0 || route < 0) {
        rtLog(kRtError, "input %u: type %u layout %u cannot feed this input", in.index, in.type,
              in.fmt);
        return QVNN_ERR_INPUT_INVALID;
    }
    // The size must match exactly; a longer buffer is refused as well as a short one, since either
    // means that caller and model disagree on the shape.
    if (in.size != elems * tb) {
        rtLog(kRtError, "input %u: %u bytes, expected %llu", in.index, in.size,
              static_cast<unsigned long long>(elems * tb));
        return QVNN_ERR_INPUT_INVALID;
    }
    values->resize(elems);
    // No quantisation is passed here because the record's type need not be the model's. The
    // tensor's own is applied at the end, by requantise.
    decodeElements(static_cast<const uint8_t*>(in.buf), in.type, nullptr, elems, values->data());
    if (route == 1) {
        // d is in the model's layout; the data carry the same tensor in the other one.
        const bool model_nhwc = t.fmt == QVNN_TENSOR_NHWC;
        // The dims of the data as they lie in the buffer. For an NHWC model with d = {1, 10, 20,
        // 3} this gives {1, 3, 10, 20}, the NCHW form; for an NCHW model with {1, 3, 10, 20} it
        // gives {1, 10, 20, 3}.
        const uint32_t src[4] = {d[0], model_nhwc ? d[3] : d[2], model_nhwc ? d[1] : d[3],
                                 model_nhwc ? d[2] : d[1]};
        std::vector<float> reordered(elems);
        permute4(values->data(), reordered.data(), src, model_nhwc);
        values->swap(reordered);
    }
    // Leaves the values that the input's own type can carry, so data given as floats reach the
    // operations like data given in that type.
    if (t.type != QVNN_TENSOR_FLOAT32) {
        for (float& v : *values) v = requantise(v, t.type, &q);
    }
    return QVNN_SUCC;
}

// Fewer records than the model has inputs are accepted; the inputs not named keep their data, so
// they can be set over several calls.
int Context::inputsSet(uint32_t n, const qvnn_input* inputs) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!inputs || n == 0 || n > model_.inputs.size()) {
        rtLog(kRtError, "inputs_set: %u inputs for a model of %zu", n, model_.inputs.size());
        return QVNN_ERR_PARAM_INVALID;
    }
    // All or nothing: a refused record leaves every input as it was.
    std::vector<std::vector<float>> staged(n);
    for (uint32_t k = 0; k < n; ++k) {
        if (inputs[k].index >= model_.inputs.size()) return QVNN_ERR_INPUT_INVALID;
        const int rc = decodeInput(inputs[k], &staged[k]);
        if (rc != QVNN_SUCC) return rc;
    }
    // Nothing is refused from here on. If two records name the same input, the later one wins.
    for (uint32_t k = 0; k < n; ++k) {
        values_[inputs[k].index].swap(staged[k]);
        input_ready_[inputs[k].index] = true;
    }
    return QVNN_SUCC;
}

// Feeds bound memory through decodeInput, so it gets the same reorder and type handling as copied
// data.
int Context::readBoundInput(size_t i, std::vector<float>* values) const {
    const Binding& b = input_binds_[i];
    const TensorAttr& a = b.attr;
    // setIoMem made this check too, but setInputShape may have changed the shape since the
    // binding.
    if (!inputBindingFits(i, a, b.mem->size)) return QVNN_ERR_INPUT_INVALID;
    const uint64_t bytes = attrBytes(a);
    const uint8_t* src = static_cast<const uint8_t*>(b.mem->addr);
    // Declared out here because src may point into it until decodeInput has returned.
    std::vector<uint8_t> dense;
    const uint32_t tb = typeBytes(a.type);
    uint64_t dense_bytes = bytes;
    // Rows wider than the image carry padding. With dims {1, 4, 6, 3}, a w_stride of 8 and one
    // byte an element, the memory holds 96 bytes and the packed copy 72.
    if (a.n_dims == 4 && a.fmt == QVNN_TENSOR_NHWC && a.w_stride > a.dims[2]) {
        dense_bytes = uint64_t(a.dims[0]) * a.dims[1] * a.dims[2] * a.dims[3] * tb;
        dense.resize(dense_bytes);
        unpadRows(src, dense.data(), a.dims, a.w_stride, tb);
        src = dense.data();
    }
    qvnn_input in;
    std::memset(&in, 0, sizeof(in));
    in.index = static_cast<uint32_t>(i);
    in.buf = const_cast<uint8_t*>(src);
    in.size = static_cast<uint32_t>(dense_bytes);
    in.pass_through = a.pass_through;
    in.type = a.type;
    in.fmt = a.fmt;
    return decodeInput(in, values);
}

// Inputs and output bindings are checked before the first operation, so a refused run leaves the
// results and timings of the last good one in place.
int Context::run() {
    std::lock_guard<std::mutex> lock(mu_);
    const auto start = std::chrono::steady_clock::now();
    const size_t ni = model_.inputs.size();
    for (size_t i = 0; i < ni; ++i) {
        // Bound memory takes precedence over data from inputsSet and is read anew on each run, so
        // the caller can refill it between runs.
        if (input_binds_[i].mem) {
            const int rc = readBoundInput(i, &values_[i]);
            if (rc != QVNN_SUCC) {
                rtLog(kRtError, "run: bound memory of input %zu does not fit its shape", i);
                return rc;
            }
        } else if (!input_ready_[i]) {
            rtLog(kRtError, "run: input %zu has no data at its current shape", i);
            return QVNN_ERR_NOT_READY;
        }
    }
    // Output bindings are checked again for the same reason as inputs: the shapes may have moved
    // since they were made.
    for (size_t o = 0; o < output_binds_.size(); ++o) {
        const Binding& b = output_binds_[o];
        if (b.mem && !outputBindingFits(o, b.attr, b.mem->size)) {
            rtLog(kRtError, "run: bound memory of output %zu does not fit its shape", o);
            return QVNN_ERR_OUTPUT_INVALID;
        }
    }
    // Stands in for the second operand of operations that take one, so that op.b is not used as an
    // index for them.
    static const std::vector<float> kNone;
    for (size_t k = 0; k < model_.ops.size(); ++k) {
        const Op& op = model_.ops[k];
        const bool binary = op.code == OpCode::kAdd || op.code == OpCode::kMul;
        const auto t0 = std::chrono::steady_clock::now();
        // Operands are looked up in values_, so an operation can read what an earlier one wrote;
        // the order of the loop matters.
        runOp(op, values_[op.a], binary ? values_[op.b] : kNone, elemCount(cur_dims_[ni + k]),
              &values_[ni + k]);
        op_ns_[k] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    }
    for (size_t o = 0; o < model_.outputs.size(); ++o) {
        // Results and their dims are copies. A later inputsSet or setInputShape therefore leaves
        // the last run's outputs as they were for outputsGet.
        results_[o] = values_[model_.outputs[o].source];
        result_dims_[o] = cur_dims_[model_.outputs[o].source];
        if (output_binds_[o].mem) writeBoundOutput(o);
    }
    has_run_ = true;
    // Raised before the timing text and the dump, since both carry the number of this run.
    ++run_count_;
    buildPerfText(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count());
    if (!dump_dir_.empty()) dumpTensors();
    return QVNN_SUCC;
}

// Expects results_[o] and result_dims_[o] to be set for this run and the binding to have passed
// outputBindingFits.
void Context::writeBoundOutput(size_t o) {
    const TensorDesc& t = model_.outputs[o];
    const Binding& b = output_binds_[o];
    const uint32_t tb = typeBytes(t.type);
    const Quant q = quantOf(t);
    const std::vector<float>& v = results_[o];
    std::vector<uint8_t> dense(v.size() * tb);
    encodeElements(v.data(), v.size(), t.type, &q, dense.data());
    auto* dst = static_cast<uint8_t*>(b.mem->addr);
    // The native layout splits the channels into blocks of dims[4]: 10 channels in blocks of 8
    // need two blocks. Packing starts from the dense form, whose channel position depends on the
    // model's layout.
    if (b.attr.fmt == QVNN_TENSOR_NC1HWC2) {
        const Dims& d = result_dims_[o];
        const uint32_t d4[4] = {d[0], d[1], d[2], d[3]};
        packNc1hwc2(dense.data(), dst, d4, t.fmt == QVNN_TENSOR_NCHW, b.attr.dims[4], tb);
    } else {
        std::memcpy(dst, dense.data(), std::min<uint64_t>(dense.size(), b.mem->size));
    }
}

// Times are cut to whole microseconds only when printed. Two operations of 600 ns each show 0 in
// their rows but 1 in the operator total. The run total also covers reading the inputs and writing
// bound outputs, not the dump.
void Context::buildPerfText(uint64_t total_ns) {
    std::string s;
    char line[256];
    std::snprintf(line, sizeof(line), "Run %llu, core mask 0x%x%s\n",
                  static_cast<unsigned long long>(run_count_), core_mask_,
                  core_mask_ == QVNN_CORE_AUTO ? " (auto)" : "");
    s += line;
    std::snprintf(line, sizeof(line), "%-5s %-16s %-24s %10s\n", "ID", "OpType", "OutputShape",
                  "Time(us)");
    s += line;
    uint64_t ops_ns = 0;
    const size_t ni = model_.inputs.size();
    for (size_t k = 0; k < model_.ops.size(); ++k) {
        ops_ns += op_ns_[k];
        std::snprintf(line, sizeof(line), "%-5zu %-16s %-24s %10llu\n", k,
                      opName(model_.ops[k].code), dimsText(cur_dims_[ni + k]).c_str(),
                      static_cast<unsigned long long>(op_ns_[k] / 1000));
        s += line;
    }
    std::snprintf(line, sizeof(line),
                  "Total Operator Elapsed Time(us): %llu\nTotal Run Time(us): %llu\n",
                  static_cast<unsigned long long>(ops_ns / 1000),
                  static_cast<unsigned long long>(total_ns / 1000));
    s += line;
    perf_text_ = std::move(s);
}

void Context::dumpTensors() const {
    // File names carry numbers only: tensor names come from the model file and are not
    // fit to become paths.
    const unsigned long long run = run_count_;
    char name[64];
    for (size_t t = 0; t < values_.size(); ++t) {
        // Run 3, tensor 12 gives "/run000003_tensor0012.f32". writeFile refuses a name that
        // exists, so when another context has already dumped the same run number there, the old
        // file stays and a warning is logged.
        std::snprintf(name, sizeof(name), "/run%06llu_tensor%04zu.f32", run, t);
        if (!writeFile(dump_dir_ + name, values_[t].data(), values_[t].size() * sizeof(float)))
            rtLog(kRtWarn, "dump of tensor %zu to %s failed", t, dump_dir_.c_str());
    }
    // The second set holds the outputs encoded in their own types, beside the raw floats above.
    if (!dump_quant_) return;
    for (size_t o = 0; o < results_.size(); ++o) {
        const TensorDesc& d = model_.outputs[o];
        const Quant q = quantOf(d);
        std::vector<uint8_t> bytes(results_[o].size() * typeBytes(d.type));
        encodeElements(results_[o].data(), results_[o].size(), d.type, &q, bytes.data());
        std::snprintf(name, sizeof(name), "/run%06llu_output%03zu.q", run, o);
        if (!writeFile(dump_dir_ + name, bytes.data(), bytes.size()))
            rtLog(kRtWarn, "dump of output %zu to %s failed", o, dump_dir_.c_str());
    }
}

int Context::outputsGet(uint32_t n, qvnn_output* outputs) {
    std::lock_guard<std::mutex> lock(mu_);
    // Asking for no outputs succeeds even before the first run.
    if (n == 0) return QVNN_SUCC;
    if (!outputs) return QVNN_ERR_PARAM_INVALID;
    if (!has_run_) return QVNN_ERR_NOT_READY;
    // Each record is served on its own: a bad one is left empty and reported by the
    // result, the others still carry their data.
    int rc = QVNN_SUCC;
    for (uint32_t k = 0; k < n; ++k) {
        qvnn_output& r = outputs[k];
        // Cleared before the checks, so a record that fails holds no stale pointer and
        // outputsRelease passes over it.
        if (!r.caller_buf) {
            r.buf = nullptr;
            r.size = 0;
        }
        if (r.index >= model_.outputs.size()) {
            rc = QVNN_ERR_OUTPUT_INVALID;
            continue;
        }
        const TensorDesc& t = model_.outputs[r.index];
        const std::vector<float>& v = results_[r.index];
        const uint32_t type = r.as_float ? QVNN_TENSOR_FLOAT32 : t.type;
        const Quant q = quantOf(t);
        const uint64_t bytes = v.size() * typeBytes(type);
        uint8_t* dst = nullptr;
        if (r.caller_buf) {
            // A caller's buffer may be larger than needed; size is set below to the bytes written.
            if (!r.buf || r.size < bytes) {
                rc = QVNN_ERR_OUTPUT_INVALID;
                continue;
            }
            dst = static_cast<uint8_t*>(r.buf);
        } else {
            std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[bytes]);
            if (!block) {
                rc = QVNN_ERR_MALLOC_FAIL;
                continue;
            }
            // The address is taken before the move empties block. handed_out_ then owns the
            // memory, keyed by that address, until outputsRelease or the end of the context.
            dst = block.get();
            handed_out_[dst] = std::move(block);
            r.buf = dst;
        }
        if (r.as_float) {
            // The values the output's own type carries, as FP32.
            std::vector<float> real(v);
            if (t.type != QVNN_TENSOR_FLOAT32) {
                for (float& x : real) x = requantise(x, t.type, &q);
            }
            encodeElements(real.data(), real.size(), type, nullptr, dst);
        } else {
            encodeElements(v.data(), v.size(), type, &q, dst);
        }
        r.size = static_cast<uint32_t>(bytes);
    }
    return rc;
}

// Frees only what outputsGet allocated. Like there, a bad record is reported by the result while
// the others are still handled.
int Context::outputsRelease(uint32_t n, qvnn_output* outputs) {
    std::lock_guard<std::mutex> lock(mu_);
    if (n == 0) return QVNN_SUCC;
    if (!outputs) return QVNN_ERR_PARAM_INVALID;
    int rc = QVNN_SUCC;
    for (uint32_t k = 0; k < n; ++k) {
        qvnn_output& r = outputs[k];
        // Caller-owned buffers are skipped, and so are records already released, whose buf is
        // null: releasing a record twice does nothing the second time.
        if (r.caller_buf || !r.buf) continue;
        auto it = handed_out_.find(r.buf);
        if (it == handed_out_.end()) {
            rc = QVNN_ERR_PARAM_INVALID;  // not a buffer of ours: left alone
            continue;
        }
        handed_out_.erase(it);
        r.buf = nullptr;
        r.size = 0;
    }
    return rc;
}

int Context::setCoreMask(uint32_t mask) {
    std::lock_guard<std::mutex> lock(mu_);
    // One bit outside the known cores refuses the whole mask, and the previous one stays in force.
    if (mask & ~QVNN_CORE_ALL_MASK) {
        rtLog(kRtError, "core mask 0x%x names cores this device does not have", mask);
        return QVNN_ERR_DEVICE_UNAVAILABLE;
    }
    core_mask_ = mask;
    return QVNN_SUCC;
}

// Switches one input to another shape the model lists. It works on copies until the new shapes are
// known to agree, so a refusal changes nothing.
int Context::setInputShape(const TensorAttr* attr) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!attr || attr->index >= model_.inputs.size()) return QVNN_ERR_PARAM_INVALID;
    const uint32_t i = attr->index;
    const TensorDesc& t = model_.inputs[i];
    if (attr->n_dims != t.dims.size()) {
        rtLog(kRtError, "input %u: shape of %u dims for an input of %zu", i, attr->n_dims,
              t.dims.size());
        return QVNN_ERR_INPUT_INVALID;
    }
    const Dims want(attr->dims, attr->dims + attr->n_dims);
    // An input without a shape list is static and takes only its declared dims; otherwise the
    // shape must equal a listed one, not just lie between two of them.
    const bool allowed = t.shapes.empty()
                             ? want == t.dims
                             : std::find(t.shapes.begin(), t.shapes.end(), want) != t.shapes.end();
    if (!allowed) {
        rtLog(kRtError, "input %u: shape %s is not one the model allows", i,
              dimsText(want).c_str());
        return QVNN_ERR_INPUT_INVALID;
    }
    // Returning here keeps the data already given, which the path below would mark as missing.
    if (want == cur_dims_[i]) return QVNN_SUCC;
    std::vector<Dims> inputs(cur_dims_.begin(), cur_dims_.begin() + model_.inputs.size());
    inputs[i] = want;
    std::vector<Dims> dims;
    std::string error;
    if (!inferShapes(model_, inputs, &dims, &error)) {
        rtLog(kRtError, "input %u: shape %s does not fit the other inputs: %s", i,
              dimsText(want).c_str(), error.c_str());
        return QVNN_ERR_INPUT_INVALID;
    }
    // The swap brings in the shapes of the operation results as well. The other inputs keep their
    // shapes, so their data stay valid.
    cur_dims_.swap(dims);
    input_ready_[i] = false;  // data given for the old shape no longer fits
    return QVNN_SUCC;
}

// Compares addresses only, so a pointer that is not one of this context's blocks is refused
// without being read.
Context::MemBlock* Context::findMem(const IoMemory* mem) {
    for (auto& b : mems_) {
        if (&b->mem == mem) return b.get();
    }
    return nullptr;
}

IoMemory* Context::createMem(uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (size == 0 || size > kMaxMemBytes) return nullptr;
    auto block = std::make_unique<MemBlock>();
    // The trailing parentheses zero the memory, so a caller does not see old heap contents.
    block->data.reset(new (std::nothrow) uint8_t[size]());
    if (!block->data) return nullptr;
    block->mem.addr = block->data.get();
    block->mem.size = size;
    // Blocks sit behind unique_ptr so that the address of mem, which the caller keeps as its
    // handle, does not move when mems_ grows.
    mems_.push_back(std::move(block));
    return &mems_.back()->mem;
}

int Context::setIoMem(IoMemory* mem, const TensorAttr* attr) {
    std::lock_guard<std::mutex> lock(mu_);
    // findMem comes first because mem->size is read below, which needs a block known to be ours.
    if (!findMem(mem) || !attr) return QVNN_ERR_PARAM_INVALID;
    // The record says only index and name; the name tells an input from an output.
    const std::string name(attr->name, strnlen(attr->name, QVNN_MAX_NAME_LEN));
    const uint32_t i = attr->index;
    // Inputs are tried first, so an input and an output that share both index and name resolve to
    // the input.
    if (i < model_.inputs.size() && model_.inputs[i].name == name) {
        if (!inputBindingFits(i, *attr, mem->size)) {
            rtLog(kRtError, "set_io_mem: attribute or memory does not fit input %u", i);
            return QVNN_ERR_INPUT_INVALID;
        }
        // The attribute is copied, so the caller's record may go away. No data are read yet; run
        // does that.
        input_binds_[i].mem = mem;
        input_binds_[i].attr = *attr;
        return QVNN_SUCC;
    }
    if (i < model_.outputs.size() && model_.outputs[i].name == name) {
        if (!outputBindingFits(i, *attr, mem->size)) {
            rtLog(kRtError, "set_io_mem: attribute or memory does not fit output %u", i);
            return QVNN_ERR_OUTPUT_INVALID;
        }
        output_binds_[i].mem = mem;
        output_binds_[i].attr = *attr;
        return QVNN_SUCC;
    }
    rtLog(kRtError, "set_io_mem: no tensor %u named %s", i, name.c_str());
    return QVNN_ERR_PARAM_INVALID;
}

bool Context::inputBindingFits(size_t i, const TensorAttr& a, uint64_t mem_size) const {
    const TensorDesc& t = model_.inputs[i];
    const uint64_t bytes = attrBytes(a);
    // A zero size is turned away before the division by typeBytes.
    if (bytes == 0 || bytes > mem_size) return false;
    // With row padding, the elements are scaled back to the real width: 96 elements at a w_stride
    // of 8 and a width of 6 count as 96 / 8 * 6 = 72.
    uint64_t elems = bytes / typeBytes(a.type);
    if (a.n_dims == 4 && a.fmt == QVNN_TENSOR_NHWC && a.w_stride > a.dims[2])
        elems = elems / a.w_stride * a.dims[2];
    return elems == elemCount(cur_dims_[i]) &&
           layoutRoute(a.fmt, t.fmt, cur_dims_[i].size()) >= 0 &&
           (!a.pass_through || a.type == t.type);
}

// Stricter than the input check: writeBoundOutput encodes in the output's own type and makes no
// NCHW/NHWC reorder, so type and layout must match here.
bool Context::outputBindingFits(size_t o, const TensorAttr& a, uint64_t mem_size) const {
    const TensorDesc& t = model_.outputs[o];
    const uint64_t bytes = attrBytes(a);
    if (bytes == 0 || bytes > mem_size || a.type != t.type) return false;
    // The native form has to equal, in its five dims, what the current shape gives, since packing
    // writes by those dims.
    if (a.fmt == QVNN_TENSOR_NC1HWC2) {
        TensorAttr native;
        fillNativeAttr(t, cur_dims_[t.source], static_cast<uint32_t>(o), &native);
        return native.fmt == QVNN_TENSOR_NC1HWC2 && a.n_dims == 5 &&
               std::equal(a.dims, a.dims + 5, native.dims);
    }
    return bytes / typeBytes(a.type) == elemCount(cur_dims_[t.source]) &&
           (a.fmt == t.fmt || a.fmt == QVNN_TENSOR_UNDEFINED);
}

int Context::destroyMem(IoMemory* mem) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(mems_.begin(), mems_.end(),
                           [mem](const std::unique_ptr<MemBlock>& b) { return &b->mem == mem; });
    if (it == mems_.end()) return QVNN_ERR_PARAM_INVALID;
    // Bindings hold plain pointers, so they are cleared before the block is freed. The search goes
    // on after a hit because one block may be bound to several tensors.
    for (auto* binds : {&input_binds_, &output_binds_}) {
        for (Binding& b : *binds) {
            if (b.mem == mem) b.mem = nullptr;
        }
    }
    mems_.erase(it);
    return QVNN_SUCC;
}

}  // namespace qvnn
