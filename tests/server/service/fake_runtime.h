// A runtime context whose answers a test sets, registered through a plug-in of its own
// key: for what the reference runtime cannot be made to do (more than 128 tensors, a
// failing attribute refresh).
#pragma once

#include <cstdio>
#include <memory>

#include "nn_plugin.h"
#include "nn_runtime.h"

namespace svctest {

// Answers for a FakeRuntime; with the defaults each call they feed succeeds and the model has one
// input and one output.
struct FakeScript {
    int init_result = 0;
    int set_core_result = 0;
    int query_current_result = 0;
    uint32_t n_inputs = 1;
    uint32_t n_outputs = 1;
    // setInputShape refuses the call with this number (counting from 1); 0 never.
    int refuse_shape_call = 0;
};

// Keeps its own copy of the script, so changing the test's script has no effect on a context that
// already exists.
class FakeRuntime : public NNRuntime {
  public:
    explicit FakeRuntime(const FakeScript& script) : script_(script) {}

    int32_t init(const void*, int32_t) override { return script_.init_result; }
    int32_t deinit() override { return 0; }
    int32_t setInput(uint32_t, const void*, uint32_t) override { return 0; }
    int32_t bindOutput(uint32_t, void*, uint32_t) override { return 0; }
    int32_t reserved() override { return 0; }
    int32_t inputsSet(uint32_t, qvnn_input*) override { return 0; }
    int32_t outputsGet(uint32_t, qvnn_output*) override { return 0; }
    int32_t outputsRelease(uint32_t, qvnn_output*) override { return 0; }
    int32_t prepareIoMemory() override { return 0; }
    int32_t run() override { return 0; }
    // Rebuilds the list from nothing, so a repeated query does not pile up attributes and n_output
    // keeps matching the list's size.
    int32_t queryOutputs() override {
        n_output = script_.n_outputs;
        output_attrs.clear();
        for (uint32_t i = 0; i < script_.n_outputs; ++i) output_attrs.push_back(attr(i, "out"));
        return 0;
    }
    int32_t queryInputs() override {
        n_input = script_.n_inputs;
        input_attrs.clear();
        for (uint32_t i = 0; i < script_.n_inputs; ++i) input_attrs.push_back(attr(i, "in"));
        return 0;
    }
    const char* queryPerfDetail() override { return nullptr; }
    const char* queryMemoryInfo() override { return nullptr; }
    int32_t setCoreMask(uint32_t) override { return script_.set_core_result; }
    int32_t queryShapeRanges() override { return 0; }
    // Counts the call before the check, so refused calls count too and a refuse_shape_call of 0
    // can never match. An index past the inputs is accepted and ignored; the output attributes
    // stay as they were.
    int32_t setInputShape(TensorAttr* a) override {
        ++shape_calls;
        if (shape_calls == script_.refuse_shape_call) return -1;
        if (a->index < input_attrs.size()) *input_attrs[a->index] = *a;
        return 0;
    }
    int32_t queryCurrentAttrs() override { return script_.query_current_result; }

    int shape_calls = 0;

  private:
    // Index, name, last dimension and size all follow from i, so a test can tell the slots apart:
    // i = 2 with prefix "in" gives in2, dims [1, 3], 12 bytes. The other fields stay zero.
    static std::unique_ptr<TensorAttr> attr(uint32_t i, const char* prefix) {
        auto a = std::make_unique<TensorAttr>();
        *a = TensorAttr{};
        a->index = i;
        a->n_dims = 2;
        a->dims[0] = 1;
        a->dims[1] = i + 1;
        std::snprintf(a->name, sizeof(a->name), "%s%u", prefix, i);
        a->size = 4 * (i + 1);
        return a;
    }
    FakeScript script_;
};

class FakePlugin : public NNPlugin {
  public:
    FakePlugin(uint32_t key, const FakeScript* script)
        : NNPlugin(RUNTIME_INTERFACE_FULL, key, "fake"), script_(script) {}
    NNRuntime* createRuntime(uint32_t) override { return new FakeRuntime(*script_); }

  private:
    // Read at each createRuntime, so a test may still change the script after registering the
    // plug-in; it must outlive the last creation.
    const FakeScript* script_;
};

}  // namespace svctest
