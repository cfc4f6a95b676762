// NNRuntime: one runtime context, that is one model a client asked the server to load;
// plus everything shared with the vendor NPU runtime library: the tensor codes, the init
// flag bits, the query codes and the records that cross the library boundary.
//
// The records are laid out byte for byte as the library expects them (little-endian,
// 64-bit pointers, padding where shown); the static_asserts below pin every offset.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QV {
class TransferBuffer;
}

// ---- Tensor codes -------------------------------------------------------------------

enum TensorFormat : uint32_t {
    QVNN_TENSOR_NCHW = 0,
    QVNN_TENSOR_NHWC = 1,
    QVNN_TENSOR_NC1HWC2 = 2,
    QVNN_TENSOR_UNDEFINED = 3,
};

enum TensorType : uint32_t {
    QVNN_TENSOR_FLOAT32 = 0,
    QVNN_TENSOR_FLOAT16 = 1,
    QVNN_TENSOR_INT8 = 2,
    QVNN_TENSOR_UINT8 = 3,
    QVNN_TENSOR_INT16 = 4,
    QVNN_TENSOR_UINT16 = 5,
    QVNN_TENSOR_INT32 = 6,
    QVNN_TENSOR_UINT32 = 7,
    QVNN_TENSOR_INT64 = 8,
    QVNN_TENSOR_BOOL = 9,
};

// Element size in bytes of a data type code, or -1 for an unknown code.
int32_t tensorTypeBytes(uint32_t type);

enum TensorQntType : uint32_t {
    QVNN_TENSOR_QNT_NONE = 0,
    QVNN_TENSOR_QNT_DFP = 1,
    QVNN_TENSOR_QNT_AFFINE = 2,
};

// ---- Init flags (bits of the MSG_INIT flags, handed unchanged to qvnn_init) ----------

constexpr uint32_t INIT_FLAG_REPEAT_FIRST_FINISH = 0x00000004;
constexpr uint32_t INIT_FLAG_PERF_DETAIL = 0x00000008;
constexpr uint32_t INIT_FLAG_MODEL_PATH = 0x00000010;
constexpr uint32_t INIT_FLAG_DUMP_QUANT = 0x10000000;
constexpr uint32_t INIT_FLAG_DUMP = 0x20000000;
constexpr uint32_t INIT_FLAG_MEMORY_INFO = 0x80000000;

// ---- Vendor query codes (second argument of qvnn_query) ------------------------------

enum QvnnQueryCmd : uint32_t {
    QVNN_QUERY_IO_COUNT = 0,
    QVNN_QUERY_IN_ATTR = 1,
    QVNN_QUERY_OUT_ATTR = 2,
    QVNN_QUERY_PERF_DETAIL = 3,
    QVNN_QUERY_MEMORY = 6,
    QVNN_QUERY_NATIVE_OUT_ATTR = 9,
    QVNN_QUERY_SHAPE_RANGE = 13,
    QVNN_QUERY_CUR_IN_ATTR = 14,
    QVNN_QUERY_CUR_OUT_ATTR = 15,
};

// ---- Vendor records -----------------------------------------------------------------

constexpr uint32_t QVNN_MAX_DIMS = 16;
constexpr uint32_t QVNN_MAX_NAME_LEN = 256;
constexpr uint32_t QVNN_MAX_SHAPE_NUM = 512;

struct TensorAttr {
    uint32_t index;
    uint32_t n_dims;
    uint32_t dims[QVNN_MAX_DIMS];
    char name[QVNN_MAX_NAME_LEN];
    uint32_t n_elems;
    uint32_t size;
    uint32_t fmt;
    uint32_t type;
    uint32_t qnt_type;
    int8_t fl;
    uint8_t reserved0[3];
    int32_t zp;
    float scale;
    uint32_t w_stride;
    uint32_t size_with_stride;
    uint8_t pass_through;
    uint8_t reserved1[3];
    uint32_t height_stride;
};

struct ShapeRange {
    uint32_t index;
    uint32_t shape_number;
    uint32_t fmt;
    char name[QVNN_MAX_NAME_LEN];
    uint32_t range[QVNN_MAX_SHAPE_NUM][QVNN_MAX_DIMS];
    uint32_t n_dims;
};

struct qvnn_input {
    uint32_t index;
    uint8_t reserved0[4];
    void* buf;
    uint32_t size;
    uint8_t pass_through;
    uint8_t reserved1[3];
    uint32_t type;
    uint32_t fmt;
};

struct qvnn_output {
    uint8_t as_float;
    uint8_t caller_buf;
    uint8_t reserved0[2];
    uint32_t index;
    void* buf;
    uint32_t size;
    uint8_t reserved1[4];
};

struct IoCount {
    uint32_t n_input;
    uint32_t n_output;
};

struct PerfDetail {
    char* text;
    uint64_t text_len;
};

struct MemoryInfo {
    uint32_t weight_size;
    uint32_t internal_size;
    uint64_t total_size;
    uint8_t reserved[48];
};

// An object of the library; the server reads only the host address.
struct IoMemory {
    void* addr;
};

static_assert(sizeof(void*) == 8, "the vendor records carry 64-bit pointers");
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the vendor records are little-endian"
#endif

static_assert(sizeof(TensorAttr) == 376, "TensorAttr is 376 bytes");
static_assert(offsetof(TensorAttr, index) == 0, "TensorAttr.index");
static_assert(offsetof(TensorAttr, n_dims) == 4, "TensorAttr.n_dims");
static_assert(offsetof(TensorAttr, dims) == 8, "TensorAttr.dims");
static_assert(offsetof(TensorAttr, name) == 72, "TensorAttr.name");
static_assert(offsetof(TensorAttr, n_elems) == 328, "TensorAttr.n_elems");
static_assert(offsetof(TensorAttr, size) == 332, "TensorAttr.size");
static_assert(offsetof(TensorAttr, fmt) == 336, "TensorAttr.fmt");
static_assert(offsetof(TensorAttr, type) == 340, "TensorAttr.type");
static_assert(offsetof(TensorAttr, qnt_type) == 344, "TensorAttr.qnt_type");
static_assert(offsetof(TensorAttr, fl) == 348, "TensorAttr.fl");
static_assert(offsetof(TensorAttr, zp) == 352, "TensorAttr.zp");
static_assert(offsetof(TensorAttr, scale) == 356, "TensorAttr.scale");
static_assert(offsetof(TensorAttr, w_stride) == 360, "TensorAttr.w_stride");
static_assert(offsetof(TensorAttr, size_with_stride) == 364, "TensorAttr.size_with_stride");
static_assert(offsetof(TensorAttr, pass_through) == 368, "TensorAttr.pass_through");
static_assert(offsetof(TensorAttr, height_stride) == 372, "TensorAttr.height_stride");

static_assert(sizeof(ShapeRange) == 33040, "ShapeRange is 33040 bytes");
static_assert(offsetof(ShapeRange, index) == 0, "ShapeRange.index");
static_assert(offsetof(ShapeRange, shape_number) == 4, "ShapeRange.shape_number");
static_assert(offsetof(ShapeRange, fmt) == 8, "ShapeRange.fmt");
static_assert(offsetof(ShapeRange, name) == 12, "ShapeRange.name");
static_assert(offsetof(ShapeRange, range) == 268, "ShapeRange.range");
static_assert(offsetof(ShapeRange, n_dims) == 33036, "ShapeRange.n_dims");

static_assert(sizeof(qvnn_input) == 32, "qvnn_input is 32 bytes");
static_assert(offsetof(qvnn_input, index) == 0, "qvnn_input.index");
static_assert(offsetof(qvnn_input, buf) == 8, "qvnn_input.buf");
static_assert(offsetof(qvnn_input, size) == 16, "qvnn_input.size");
static_assert(offsetof(qvnn_input, pass_through) == 20, "qvnn_input.pass_through");
static_assert(offsetof(qvnn_input, type) == 24, "qvnn_input.type");
static_assert(offsetof(qvnn_input, fmt) == 28, "qvnn_input.fmt");

static_assert(sizeof(qvnn_output) == 24, "qvnn_output is 24 bytes");
static_assert(offsetof(qvnn_output, as_float) == 0, "qvnn_output.as_float");
static_assert(offsetof(qvnn_output, caller_buf) == 1, "qvnn_output.caller_buf");
static_assert(offsetof(qvnn_output, index) == 4, "qvnn_output.index");
static_assert(offsetof(qvnn_output, buf) == 8, "qvnn_output.buf");
static_assert(offsetof(qvnn_output, size) == 16, "qvnn_output.size");

static_assert(sizeof(IoCount) == 8, "IoCount is 8 bytes");
static_assert(offsetof(IoCount, n_output) == 4, "IoCount.n_output");
static_assert(sizeof(PerfDetail) == 16, "PerfDetail is 16 bytes");
static_assert(offsetof(PerfDetail, text_len) == 8, "PerfDetail.text_len");
static_assert(sizeof(MemoryInfo) == 64, "MemoryInfo is 64 bytes");
static_assert(offsetof(MemoryInfo, internal_size) == 4, "MemoryInfo.internal_size");
static_assert(offsetof(MemoryInfo, total_size) == 8, "MemoryInfo.total_size");
static_assert(offsetof(IoMemory, addr) == 0, "IoMemory.addr");

// ---- Context-side records -----------------------------------------------------------

constexpr uint32_t MAX_OUTPUT_NUM = 128;

struct MeanScaleRecord {
    float mean[128];
    float scale[128];
    uint32_t n;
};

// An owned block of bytes with its length: the perf-detail and memory texts and the
// precompiled data. Empty is null with length 0.
struct OwnedBytes {
    std::unique_ptr<char[]> data;
    uint64_t length = 0;

    // Replaces the contents with a copy of `length` bytes at `src`, plus a NUL after them
    // so a text can be read as a C string. Returns the copy, or null for a null source.
    const char* assign(const char* src, uint64_t length);
    void reset() {
        data.reset();
        length = 0;
    }
};

// A semaphore with one permit. Unlike a mutex it may be taken by one thread and given
// back by another: MSG_RUN takes it on the main thread, the pool worker that fetched the
// outputs gives it back.
class RunLock {
  public:
    void acquire();
    void release();
    // Takes the permit when it is free; false otherwise.
    bool try_acquire();

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool taken_ = false;
};

// ---- The runtime context ------------------------------------------------------------

class NNRuntime {
  public:
    NNRuntime();
    NNRuntime(const NNRuntime&) = delete;
    NNRuntime& operator=(const NNRuntime&) = delete;

    // Releases the shared part: kept input buffers (synced first), attributes, texts.
    virtual ~NNRuntime();

    // Model bytes, or with INIT_FLAG_MODEL_PATH a path of `size` bytes without a NUL.
    // 0, the negative vendor result, or -1.
    virtual int32_t init(const void* model, int32_t size) = 0;
    virtual int32_t deinit() = 0;
    virtual int32_t setInput(uint32_t index, const void* data, uint32_t length) = 0;
    virtual int32_t bindOutput(uint32_t index, void* dest, uint32_t length) = 0;
    virtual int32_t reserved() = 0;
    virtual int32_t inputsSet(uint32_t n, qvnn_input* inputs) = 0;
    virtual int32_t outputsGet(uint32_t n, qvnn_output* outputs) = 0;
    virtual int32_t outputsRelease(uint32_t n, qvnn_output* outputs) = 0;
    virtual int32_t prepareIoMemory() = 0;
    virtual int32_t run() = 0;
    virtual int32_t queryOutputs() = 0;
    virtual int32_t queryInputs() = 0;
    // Replaces perf_detail; the new text (owned by the context) or null.
    virtual const char* queryPerfDetail() = 0;
    // Replaces mem_detail; the new 1024-byte text block (owned by the context) or null.
    virtual const char* queryMemoryInfo() = 0;
    virtual int32_t setCoreMask(uint32_t mask) = 0;
    virtual int32_t queryShapeRanges() = 0;
    virtual int32_t setInputShape(TensorAttr* attr) = 0;
    virtual int32_t queryCurrentAttrs() = 0;
    // Element size in bytes of a data type code, or -1 for an unknown code.
    virtual int32_t typeSize(uint32_t type);

    // Whether outputsGet writes each output itself into the destination its record brings
    // (`buf`, with room for `size` bytes; `size` comes back as the bytes written), rather
    // than handing out data of its own in `buf` and `size`.
    bool writesOutputsInPlace() const { return outputs_in_place; }

    int32_t client_fd = -1;
    uint32_t init_flags = 0;
    int64_t run_time_us = 0;
    OwnedBytes perf_detail;
    OwnedBytes mem_detail;
    OwnedBytes precompile_data;
    int32_t input_status = 0;
    std::vector<std::shared_ptr<QV::TransferBuffer>> input_buffers;
    bool repeat_first_finish = false;
    bool first_finish_pending = true;
    uint64_t n_input = 0;
    uint64_t n_output = 0;
    int32_t output_sizes[MAX_OUTPUT_NUM] = {};
    std::vector<std::unique_ptr<TensorAttr>> output_attrs;
    std::vector<std::unique_ptr<TensorAttr>> input_attrs;
    std::vector<MeanScaleRecord> mean_scales;
    std::string dump_dir;
    RunLock run_lock;
    bool has_shape_ranges = false;
    std::vector<ShapeRange> shape_ranges;

  protected:
    explicit NNRuntime(bool outputs_in_place);

  private:
    const bool outputs_in_place = false;
};
