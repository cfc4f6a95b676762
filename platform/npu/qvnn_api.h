// Public interface of the reference NPU runtime (vazorerod.so, libqvnnmrt.so).
//
// The records cross a dlopen boundary to callers that declare them on their own, so their
// layout is fixed byte for byte (little-endian, 64-bit pointers) and checked below.
// A context handle is the 64-bit value that qvnn_init writes; 0 is never a valid handle.
#ifndef QVNN_API_H
#define QVNN_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. Negative values are failures. */
#define QVNN_SUCC 0
#define QVNN_ERR_FAIL (-1)
#define QVNN_ERR_TARGET_MISMATCH (-2) /* the model was built for another target */
#define QVNN_ERR_MODEL_INVALID (-3)
#define QVNN_ERR_PARAM_INVALID (-4)
#define QVNN_ERR_CTX_INVALID (-5)
#define QVNN_ERR_INPUT_INVALID (-6)
#define QVNN_ERR_OUTPUT_INVALID (-7)
#define QVNN_ERR_MALLOC_FAIL (-8)
#define QVNN_ERR_DEVICE_UNAVAILABLE (-9) /* a core mask naming cores this device lacks */
#define QVNN_ERR_NOT_READY (-10)         /* run before inputs, outputs before a run */

/* Layout codes. */
#define QVNN_TENSOR_NCHW 0
#define QVNN_TENSOR_NHWC 1
#define QVNN_TENSOR_NC1HWC2 2
#define QVNN_TENSOR_UNDEFINED 3

/* Data type codes. */
#define QVNN_TENSOR_FLOAT32 0
#define QVNN_TENSOR_FLOAT16 1
#define QVNN_TENSOR_INT8 2
#define QVNN_TENSOR_UINT8 3
#define QVNN_TENSOR_INT16 4
#define QVNN_TENSOR_UINT16 5
#define QVNN_TENSOR_INT32 6
#define QVNN_TENSOR_UINT32 7
#define QVNN_TENSOR_INT64 8
#define QVNN_TENSOR_BOOL 9

/* Quantisation codes. */
#define QVNN_TENSOR_QNT_NONE 0
#define QVNN_TENSOR_QNT_DFP 1
#define QVNN_TENSOR_QNT_AFFINE 2

/* Query codes (second argument of qvnn_query). */
#define QVNN_QUERY_IO_COUNT 0
#define QVNN_QUERY_IN_ATTR 1
#define QVNN_QUERY_OUT_ATTR 2
#define QVNN_QUERY_PERF_DETAIL 3
#define QVNN_QUERY_MEMORY 6
#define QVNN_QUERY_NATIVE_OUT_ATTR 9
#define QVNN_QUERY_SHAPE_RANGE 13
#define QVNN_QUERY_CUR_IN_ATTR 14
#define QVNN_QUERY_CUR_OUT_ATTR 15

/* Core mask bits: this device has three cores; 0 lets the runtime choose. */
#define QVNN_CORE_AUTO 0x0u
#define QVNN_CORE_0 0x1u
#define QVNN_CORE_1 0x2u
#define QVNN_CORE_2 0x4u
#define QVNN_CORE_ALL_MASK 0x7u

/* The target this runtime executes; models built for any other target are refused. */
#define QVNN_TARGET_QV1 1u

#define QVNN_MAX_DIMS 16
#define QVNN_MAX_NAME_LEN 256
#define QVNN_MAX_SHAPE_NUM 512

typedef uint64_t qvnn_context;

typedef struct TensorAttr {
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
    int32_t zp;
    float scale;
    uint32_t w_stride;
    uint32_t size_with_stride;
    uint8_t pass_through;
    uint32_t height_stride;
} TensorAttr;

typedef struct ShapeRange {
    uint32_t index;
    uint32_t shape_number;
    uint32_t fmt;
    char name[QVNN_MAX_NAME_LEN];
    uint32_t range[QVNN_MAX_SHAPE_NUM][QVNN_MAX_DIMS];
    uint32_t n_dims;
} ShapeRange;

typedef struct qvnn_input {
    uint32_t index;
    void* buf;
    uint32_t size;
    uint8_t pass_through; /* 1: buf holds the model's own type and layout, copied as is */
    uint32_t type;
    uint32_t fmt;
} qvnn_input;

typedef struct qvnn_output {
    uint8_t as_float;   /* 1: deliver FP32 values instead of the output's own type */
    uint8_t caller_buf; /* 1: the caller supplies buf with room for size bytes */
    uint32_t index;
    void* buf;
    uint32_t size;
} qvnn_output;

typedef struct IoCount {
    uint32_t n_input;
    uint32_t n_output;
} IoCount;

typedef struct PerfDetail {
    char* text; /* owned by the runtime; valid until the next run or query of the context */
    uint64_t text_len;
} PerfDetail;

typedef struct MemoryInfo {
    uint32_t weight_size;
    uint32_t internal_size;
    uint64_t total_size;
    uint64_t input_size;  /* bytes of all model inputs at their current shapes */
    uint64_t output_size; /* bytes of all model outputs at their current shapes */
    uint8_t reserved[32];
} MemoryInfo;

typedef struct IoMemory {
    void* addr;
    uint64_t size;
} IoMemory;

int qvnn_init(qvnn_context* ctx, void* model, uint32_t size, uint32_t flags, void* extend);
int qvnn_destroy(qvnn_context ctx);
int qvnn_query(qvnn_context ctx, uint32_t cmd, void* info, uint32_t size);
int qvnn_inputs_set(qvnn_context ctx, uint32_t n_inputs, qvnn_input inputs[]);
int qvnn_run(qvnn_context ctx, void* extend);
int qvnn_outputs_get(qvnn_context ctx, uint32_t n_outputs, qvnn_output outputs[], void* extend);
int qvnn_outputs_release(qvnn_context ctx, uint32_t n_outputs, qvnn_output outputs[]);
int qvnn_set_core_mask(qvnn_context ctx, uint32_t core_mask);
int qvnn_set_input_shape(qvnn_context ctx, TensorAttr* attr);
IoMemory* qvnn_create_mem(qvnn_context ctx, uint32_t size);
int qvnn_set_io_mem(qvnn_context ctx, IoMemory* mem, TensorAttr* attr);
int qvnn_destroy_mem(qvnn_context ctx, IoMemory* mem);

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(void*) == 8, "the records assume 64-bit pointers");
static_assert(sizeof(TensorAttr) == 376);
static_assert(offsetof(TensorAttr, n_dims) == 4);
static_assert(offsetof(TensorAttr, dims) == 8);
static_assert(offsetof(TensorAttr, name) == 72);
static_assert(offsetof(TensorAttr, n_elems) == 328);
static_assert(offsetof(TensorAttr, size) == 332);
static_assert(offsetof(TensorAttr, fmt) == 336);
static_assert(offsetof(TensorAttr, type) == 340);
static_assert(offsetof(TensorAttr, qnt_type) == 344);
static_assert(offsetof(TensorAttr, fl) == 348);
static_assert(offsetof(TensorAttr, zp) == 352);
static_assert(offsetof(TensorAttr, scale) == 356);
static_assert(offsetof(TensorAttr, w_stride) == 360);
static_assert(offsetof(TensorAttr, size_with_stride) == 364);
static_assert(offsetof(TensorAttr, pass_through) == 368);
static_assert(offsetof(TensorAttr, height_stride) == 372);
static_assert(sizeof(ShapeRange) == 33040);
static_assert(offsetof(ShapeRange, shape_number) == 4);
static_assert(offsetof(ShapeRange, fmt) == 8);
static_assert(offsetof(ShapeRange, name) == 12);
static_assert(offsetof(ShapeRange, range) == 268);
static_assert(offsetof(ShapeRange, n_dims) == 33036);
static_assert(sizeof(qvnn_input) == 32);
static_assert(offsetof(qvnn_input, buf) == 8);
static_assert(offsetof(qvnn_input, size) == 16);
static_assert(offsetof(qvnn_input, pass_through) == 20);
static_assert(offsetof(qvnn_input, type) == 24);
static_assert(offsetof(qvnn_input, fmt) == 28);
static_assert(sizeof(qvnn_output) == 24);
static_assert(offsetof(qvnn_output, caller_buf) == 1);
static_assert(offsetof(qvnn_output, index) == 4);
static_assert(offsetof(qvnn_output, buf) == 8);
static_assert(offsetof(qvnn_output, size) == 16);
static_assert(sizeof(IoCount) == 8);
static_assert(sizeof(PerfDetail) == 16);
static_assert(offsetof(PerfDetail, text_len) == 8);
static_assert(sizeof(MemoryInfo) == 64);
static_assert(offsetof(MemoryInfo, internal_size) == 4);
static_assert(offsetof(MemoryInfo, total_size) == 8);
static_assert(offsetof(IoMemory, addr) == 0);
#endif

#endif  // QVNN_API_H
