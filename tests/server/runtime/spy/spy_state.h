// A stand-in vendor library that records every call the server makes and answers as the
// test sets it up. Built as vazorerod.so in a folder of its own, whole and in builds that
// leave out one entry point (SPY_OMIT_QUERY, SPY_OMIT_SET_INPUT_SHAPE), and as
// libqvnnmrt.so (it exports the memory calls too); a test reaches its state through the
// exported spy_state().
#pragma once

#include <cstdint>

#include "nn_runtime.h"

struct SpyCall {
    char name[32];
    uint64_t ctx;
    uint32_t code;   // query code, the count of an inputs/outputs call, or the type of the
                     // attribute set_io_mem binds
    uint32_t size;   // record size of a query, the model size of init, the size asked of
                     // create_mem, or the block number a memory call names
    uint32_t index;  // first word of the record a query, set_input_shape or set_io_mem gets
    uint32_t flags;  // init flags
    bool extend_null;
};

struct SpyState {
    // Answers.
    int init_result;   // < 0: init fails (a handle is written all the same)
    uint32_t n_input;  // IoCount
    uint32_t n_output;
    uint32_t shape_range_mask;  // bit i: input i has a shape range
    uint32_t weight_size;       // MemoryInfo
    uint32_t internal_size;
    uint64_t total_size;
    // With attrs_set, attribute queries answer these records, index kept: in_attr for
    // IN_ATTR and CUR_IN_ATTR, out_attr for OUT_ATTR and CUR_OUT_ATTR, native_attr for
    // NATIVE_OUT_ATTR.
    bool attrs_set;
    TensorAttr in_attr;
    TensorAttr out_attr;
    TensorAttr native_attr;
    uint32_t create_fail_mask;  // bit k: the k-th qvnn_create_mem call answers null
    // Memory blocks in the order they were made (zero-filled); null once destroyed.
    uint32_t n_mems;
    IoMemory* mems[64];
    // Record of the calls.
    uint32_t n_calls;
    SpyCall calls[512];
};

constexpr uint64_t kSpyHandle = 0x5150000000000001ull;

extern "C" SpyState* spy_state();
