// A stand-in vendor library that records every call the server makes and answers as the
// test sets it up. Built as vazorerod.so in a folder of its own, whole and in builds that
// leave out one entry point (SPY_OMIT_QUERY, SPY_OMIT_SET_INPUT_SHAPE); a test reaches its
// state through the exported spy_state().
#pragma once

#include <cstdint>

struct SpyCall {
    char name[32];
    uint64_t ctx;
    uint32_t code;   // query code, or the count of an inputs/outputs call
    uint32_t size;   // record size of a query, or the model size of init
    uint32_t index;  // first word of the record a query or set_input_shape gets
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
    // Record of the calls.
    uint32_t n_calls;
    SpyCall calls[512];
};

constexpr uint64_t kSpyHandle = 0x5150000000000001ull;

extern "C" SpyState* spy_state();
