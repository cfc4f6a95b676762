/*
 * Runs a model on memory blocks that the library allocates and that stay bound to its tensors
 * between runs. Once the attributes are queried, prepareIoMemory creates and binds one block per
 * input and output; inputsSet then copies client bytes into the input blocks, run executes, and
 * outputsGet converts the output blocks into the caller's buffers. io_lock guards the blocks and
 * attributes during these copies, and run_lock holds back rebinding while outputs of a run are
 * still being fetched. A shape change therefore needs queryCurrentAttrs, which refreshes the
 * attributes and binds again.
 */
#include "qvnpu_zc_runtime.h"

#include <cinttypes>
#include <cstring>

#include "server_log.h"
#include "tensor_layout.h"
#include "tensor_utils.h"

namespace {

// The stored input attributes describe the bound memory, which holds raw bytes.
constexpr uint32_t kBoundInputType = QVNN_TENSOR_UINT8;

}  // namespace

// Releases the block held so far, then takes over the other's and empties it, so one owner remains
// to destroy the memory. The self check matters: without it, reset would destroy the very block
// being kept.
IoMemoryBlock& IoMemoryBlock::operator=(IoMemoryBlock&& other) noexcept {
    if (this != &other) {
        reset();
        destroy_ = other.destroy_;
        ctx_ = other.ctx_;
        mem_ = other.mem_;
        size_ = other.size_;
        other.mem_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

// Clearing mem_ after the destroy call makes a repeated reset harmless.
void IoMemoryBlock::reset() {
    if (mem_ != nullptr) destroy_(ctx_, mem_);
    mem_ = nullptr;
    size_ = 0;
}

// Passing true makes writesOutputsInPlace report that callers must bring their own destination
// buffers to outputsGet.
QVNPUZCRuntime::QVNPUZCRuntime(uint32_t flags) : NNRuntime(true), create_flags(flags) {
    SLOGD("Create QVNN runtime!\n");
    loadRuntimeLibrary();
}

QVNPUZCRuntime::~QVNPUZCRuntime() {
    SLOGD("Unload QVNN runtime!\n");
    native_output_attrs.clear();
    // deinit destroys the memory blocks and the context through pointers into the library, so it
    // has to precede the release of lib_handle.
    deinit();
    lib_handle.reset();
}

VendorFields QVNPUZCRuntime::vendor() {
    return VendorFields{*this,           vendor_ctx,       lib_handle != nullptr, create_flags,
                        saved_log_level, saved_dump_quant, saved_dump_dir,        qvnn_init,
                        qvnn_destroy,    qvnn_query,       qvnn_set_input_shape};
}

int QVNPUZCRuntime::loadRuntimeLibrary() {
    return loadVendorLibrary(
        kLibraryName, &lib_handle, &qvnn_set_input_shape, entry("qvnn_init", &qvnn_init),
        entry("qvnn_create_mem", &qvnn_create_mem), entry("qvnn_set_io_mem", &qvnn_set_io_mem),
        entry("qvnn_run", &qvnn_run), entry("qvnn_destroy_mem", &qvnn_destroy_mem),
        entry("qvnn_destroy", &qvnn_destroy), entry("qvnn_query", &qvnn_query));
}

bool QVNPUZCRuntime::readModelFile(const char* path, std::vector<char>* bytes) {
    return ::readModelFile(path, bytes);
}

void QVNPUZCRuntime::storeEnvironment() {
    ::storeEnvironment(vendor());
}

void QVNPUZCRuntime::restoreEnvironment() {
    ::restoreEnvironment(vendor());
}

int32_t QVNPUZCRuntime::init(const void* model, int32_t size) {
    return initModel(vendor(), model, size);
}

int32_t QVNPUZCRuntime::deinit() {
    SLOGD("Deinit QVNN runtime!\n");
    // Held so that the blocks cannot disappear while outputsGet or inputsSet is copying on another
    // thread.
    std::lock_guard<std::mutex> lock(io_lock);
    if (vendor_ctx == 0) return 0;
    // The blocks go before the context they belong to; those never made are skipped.
    input_mems.clear();
    output_mems.clear();
    endVendorContext(vendor());
    return 0;
}

int32_t QVNPUZCRuntime::setInput(uint32_t, const void*, uint32_t) {
    return 0;
}
int32_t QVNPUZCRuntime::bindOutput(uint32_t, void*, uint32_t) {
    return 0;
}
int32_t QVNPUZCRuntime::reserved() {
    return 0;
}
int32_t QVNPUZCRuntime::outputsRelease(uint32_t, qvnn_output*) {
    return 0;
}

int32_t QVNPUZCRuntime::run() {
    if (vendor_ctx == 0) return -1;
    return qvnn_run(vendor_ctx, nullptr);
}

int32_t QVNPUZCRuntime::setCoreMask(uint32_t) {
    SLOGE("No implementation for setCoreMask on current platform!");
    return -1;
}

// Creates a block of `size` bytes and binds it to the tensor in `attr`. An empty block comes back
// on failure, with *result set to -1 when no memory was obtained, or to the library's code when
// binding was refused.
IoMemoryBlock QVNPUZCRuntime::bindMemory(uint32_t size, TensorAttr* attr, int* result) {
    IoMemoryBlock block(qvnn_destroy_mem, vendor_ctx, qvnn_create_mem(vendor_ctx, size), size);
    if (!block.valid()) {
        *result = -1;
        return IoMemoryBlock();
    }
    *result = qvnn_set_io_mem(vendor_ctx, block.mem(), attr);
    // Memory the library does not use for the tensor would hand out stale bytes.
    if (*result != 0) return IoMemoryBlock();
    return block;
}

// Binds one block to each tensor and carries on past a failure, so the remaining tensors are still
// tried. The results are OR-ed: 0 means that all succeeded, but a nonzero value may mix several
// codes and only signals failure.
int32_t QVNPUZCRuntime::bindAll(std::vector<std::unique_ptr<TensorAttr>>* attrs, uint64_t n,
                                std::vector<IoMemoryBlock>* mems, bool inputs) {
    if (attrs->size() != n) return -1;
    mems->resize(n);
    int combined = 0;
    for (uint64_t i = 0; i < n; ++i) {
        TensorAttr* attr = (*attrs)[i].get();
        // Set before binding because the library receives this attribute. inputsSet later compares
        // against the same field, so clients must then declare their inputs as UINT8.
        if (inputs) attr->type = kBoundInputType;
        IoMemoryBlock& block = (*mems)[i];
        int result;
        // A block of unchanged size is bound again instead of reallocated: 4096 bytes needed and
        // 4096 held keeps the block, while a shape needing 8192 gets a new one.
        if (block.valid() && block.size() == attr->size_with_stride) {
            result = qvnn_set_io_mem(vendor_ctx, block.mem(), attr);
            if (result != 0) block.reset();
        } else {
            block = bindMemory(attr->size_with_stride, attr, &result);
        }
        combined |= result;
    }
    return combined;
}

// The caller must hold io_lock. Outputs are bound with their native attributes, since the blocks
// hold the library's own layout, which outputsGet converts later.
int32_t QVNPUZCRuntime::bindMemoryLocked() {
    int ret = bindAll(&input_attrs, n_input, &input_mems, true);
    if (ret != 0) {
        SLOGE("create and set input memory failed!\n");
        return ret;
    }
    ret = bindAll(&native_output_attrs, n_output, &output_mems, false);
    if (ret != 0) {
        SLOGE("create and set output native memory failed!\n");
        return ret;
    }
    return 0;
}

// Blocks until the worker fetching the last run's outputs has returned the permit, then gives it
// straight back. Call it before taking io_lock: outputsGet needs that lock, so waiting with it
// held would deadlock.
void QVNPUZCRuntime::waitForFetch() {
    run_lock.acquire();
    run_lock.release();
}

int32_t QVNPUZCRuntime::prepareIoMemory() {
    waitForFetch();
    std::lock_guard<std::mutex> lock(io_lock);
    if (vendor_ctx == 0 || n_input == 0) return -1;
    return bindMemoryLocked();
}

// Copies one client input into its bound block. The caller holds io_lock and has checked that
// input_attrs covers `i`.
int32_t QVNPUZCRuntime::copyInput(uint32_t i, const qvnn_input& input) {
    const TensorAttr& a = *input_attrs[i];
    if (i >= input_mems.size() || !input_mems[i].valid()) {
        SLOGE("Input[%d] has no memory bound!\n", i);
        return -1;
    }
    const IoMemoryBlock& block = input_mems[i];
    if (input.buf == nullptr && input.size > 0) return -1;
    const uint64_t a1 = a.dims[1], a2 = a.dims[2], a3 = a.dims[3];
    // Without row padding the bytes are contiguous, so one copy is enough, and the input may be
    // shorter than the block.
    if (a2 == a.w_stride) {
        if (input.size > block.size()) {
            SLOGE("Input[%d] size %u beyond its memory of %u bytes\n", i, input.size, block.size());
            return -1;
        }
        if (input.size > 0) std::memcpy(block.addr(), input.buf, input.size);
        return 0;
    }
    // Rows of the input are read back to back and written w_stride positions apart.
    const uint64_t row = a3 * a2;
    const uint64_t stride = a3 * a.w_stride;
    // With dims[1]=2, dims[2]=6, dims[3]=3 and w_stride=8, a row is 18 bytes and the stride 24;
    // the input must supply 36 bytes and the block hold 24+18=42, as the last row needs no
    // padding.
    uint64_t read = 0, written = 0;
    // The products come from 32-bit dimensions and can exceed 64 bits, hence the checked
    // arithmetic. Zero rows skip the second part, where a1 - 1 would wrap around.
    const bool fits = !__builtin_mul_overflow(a1, row, &read) &&
                      (a1 == 0 || (!__builtin_mul_overflow(a1 - 1, stride, &written) &&
                                   !__builtin_add_overflow(written, row, &written)));
    if (!fits || read > input.size || written > block.size()) {
        SLOGE("Input[%d] rows beyond the input of %u bytes or its memory of %u bytes\n", i,
              input.size, block.size());
        return -1;
    }
    const auto* src = static_cast<const uint8_t*>(input.buf);
    for (uint64_t r = 0; r < a1; ++r) std::memcpy(block.addr() + r * stride, src + r * row, row);
    return 0;
}

// Expects exactly one record per model input, in model order. Copying stops at the first bad
// record, so inputs before it are already in their blocks.
int32_t QVNPUZCRuntime::inputsSet(uint32_t n, qvnn_input* inputs) {
    std::lock_guard<std::mutex> lock(io_lock);
    if (vendor_ctx == 0) return -1;
    if (n != n_input) {
        SLOGE("Input Number error: expect %d, but actual %d ", static_cast<int>(n_input), n);
        return -1;
    }
    if (n == 0) return 0;
    if (input_attrs.size() != n) return -1;
    for (uint32_t i = 0; i < n; ++i) {
        const TensorAttr& a = *input_attrs[i];
        const qvnn_input& in = inputs[i];
        if (in.fmt != a.fmt || in.type != a.type) {
            SLOGE("Input format or type error: expect %s,%s, but actual %s,%s\n",
                  get_format_string(a.fmt), get_type_string(a.type), get_format_string(in.fmt),
                  get_type_string(in.type));
            return -1;
        }
        if (copyInput(i, in) != 0) return -1;
    }
    return 0;
}

// Each record's size is the room in its buffer on entry and the bytes written on return. A failing
// output makes the result -1, but the others are still converted.
int32_t QVNPUZCRuntime::outputsGet(uint32_t n, qvnn_output* outputs) {
    std::lock_guard<std::mutex> lock(io_lock);
    // Every record tells what was written, also when nothing was.
    auto refuse = [n, outputs] {
        for (uint32_t i = 0; i < n; ++i) outputs[i].size = 0;
        return -1;
    };
    if (vendor_ctx == 0) return refuse();
    if (n != n_output) {
        SLOGE("Output Number error: expect %d, but actual %d ", static_cast<int>(n_output), n);
        return refuse();
    }
    int32_t ret = 0;
    for (uint32_t i = 0; i < n; ++i) {
        qvnn_output& out = outputs[i];
        // The room has to be saved before size is zeroed, because the early exits below rely on
        // size already being 0.
        const uint32_t room = out.size;
        out.size = 0;
        // Both descriptions are needed: the native one to read the block, the other for the layout
        // the client receives.
        const bool described = i < native_output_attrs.size() && i < output_attrs.size();
        if (!described || i >= output_mems.size() || !output_mems[i].valid()) {
            SLOGE("Output[%d] has no memory bound!\n", i);
            ret = -1;
            continue;
        }
        if (out.buf == nullptr) {
            SLOGE("Output[%d] has no destination!\n", i);
            ret = -1;
            continue;
        }
        const IoMemoryBlock& block = output_mems[i];
        uint64_t written = 0;
        if (convertOutput(*native_output_attrs[i], *output_attrs[i],
                          ConstBytes{block.addr(), block.size()},
                          Bytes{static_cast<uint8_t*>(out.buf), room}, &written) != 0) {
            ret = -1;
        }
        out.size = static_cast<uint32_t>(written);
    }
    return ret;
}

int32_t QVNPUZCRuntime::queryInputs() {
    std::lock_guard<std::mutex> lock(io_lock);
    return ::queryInputs(vendor(), "input attributes:\n");
}

int32_t QVNPUZCRuntime::queryOutputs() {
    std::lock_guard<std::mutex> lock(io_lock);
    const int32_t ret = queryOutputAttrs(vendor(), "output attributes:\n");
    if (ret != 0) {
        // Stale native layouts must not outlive a failed query; with the list empty, outputsGet
        // reports every output as unbound.
        native_output_attrs.clear();
        return ret;
    }
    for (uint32_t i = 0; i < n_output; ++i) output_sizes[i] = output_attrs[i]->size;
    queryAttrs(vendor(), QVNN_QUERY_NATIVE_OUT_ATTR, n_output, &native_output_attrs,
               "output native attributes:\n");
    return 0;
}

int32_t QVNPUZCRuntime::queryShapeRanges() {
    return ::queryShapeRanges(vendor());
}

int32_t QVNPUZCRuntime::setInputShape(TensorAttr* attr) {
    // Keeps the shape from changing while the previous run's outputs are still being converted
    // with the old attributes.
    waitForFetch();
    std::lock_guard<std::mutex> lock(io_lock);
    return ::setInputShape(vendor(), attr);
}

int QVNPUZCRuntime::queryCurrentInputAttr() {
    return ::queryCurrentInputAttr(vendor());
}

int32_t QVNPUZCRuntime::queryCurrentAttrs() {
    waitForFetch();
    std::lock_guard<std::mutex> lock(io_lock);
    const int32_t ret = ::queryCurrentAttrs(vendor());
    // Only negative values count as failure here; a non-negative result is kept and returned once
    // rebinding succeeds.
    if (ret < 0) return ret;
    // The shapes may have changed the native layouts and the sizes of the blocks.
    queryAttrs(vendor(), QVNN_QUERY_NATIVE_OUT_ATTR, n_output, &native_output_attrs,
               "output native attributes:\n");
    // Comes after the native attributes are refreshed, since bindAll takes the block sizes from
    // them.
    const int32_t bound = bindMemoryLocked();
    return bound != 0 ? bound : ret;
}

const char* QVNPUZCRuntime::queryPerfDetail() {
    return ::queryPerfDetail(vendor());
}

const char* QVNPUZCRuntime::queryMemoryInfo() {
    return ::queryMemoryInfo(vendor());
}
