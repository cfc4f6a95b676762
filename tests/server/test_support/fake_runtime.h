// A runtime context of the tests' own, for what the reference runtime cannot be made to do.
// Built plain, it answers 0 to everything, leaves every field as a new context has it and
// can tell when it is destroyed (tests of what every context shares and of the
// registries). Built from a FakeScript, it gives the script's answers and tensors (more
// than 128 tensors, a failing attribute refresh), and FakePlugin registers it under a key
// of its own.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>

#include "nn_plugin.h"
#include "nn_runtime.h"

struct FakeScript {
    int init_result = 0;
    int set_core_result = 0;
    int query_current_result = 0;
    uint32_t n_inputs = 1;
    uint32_t n_outputs = 1;
    // setInputShape refuses the call with this number (counting from 1); 0 never.
    int refuse_shape_call = 0;
};

class FakeRuntime : public NNRuntime {
  public:
    // Leaves every field as a new context has it.
    FakeRuntime() = default;
    explicit FakeRuntime(int32_t client, std::atomic<int>* destroyed = nullptr)
        : destroyed_(destroyed) {
        client_fd = client;
    }
    explicit FakeRuntime(const FakeScript& script) : scripted_(true), script_(script) {}
    ~FakeRuntime() override {
        if (on_destroy) on_destroy();
        if (destroyed_) ++*destroyed_;
    }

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
    int32_t queryOutputs() override {
        if (!scripted_) return 0;
        n_output = script_.n_outputs;
        output_attrs.clear();
        for (uint32_t i = 0; i < script_.n_outputs; ++i) output_attrs.push_back(attr(i, "out"));
        return 0;
    }
    int32_t queryInputs() override {
        if (!scripted_) return 0;
        n_input = script_.n_inputs;
        input_attrs.clear();
        for (uint32_t i = 0; i < script_.n_inputs; ++i) input_attrs.push_back(attr(i, "in"));
        return 0;
    }
    const char* queryPerfDetail() override { return nullptr; }
    const char* queryMemoryInfo() override { return nullptr; }
    int32_t setCoreMask(uint32_t) override { return script_.set_core_result; }
    int32_t queryShapeRanges() override { return 0; }
    int32_t setInputShape(TensorAttr* a) override {
        if (!scripted_) return 0;
        ++shape_calls;
        if (shape_calls == script_.refuse_shape_call) return -1;
        if (a->index < input_attrs.size()) *input_attrs[a->index] = *a;
        return 0;
    }
    int32_t queryCurrentAttrs() override { return script_.query_current_result; }

    void (*on_destroy)() = nullptr;
    int shape_calls = 0;

  private:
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

    std::atomic<int>* destroyed_ = nullptr;
    bool scripted_ = false;
    FakeScript script_;
};

// Creates scripted FakeRuntimes; the script is read at each creation, so a test may change
// it between loads.
class FakePlugin : public NNPlugin {
  public:
    FakePlugin(uint32_t key, const FakeScript* script)
        : NNPlugin(RUNTIME_INTERFACE_FULL, key, "fake"), script_(script) {}
    NNRuntime* createRuntime(uint32_t) override { return new FakeRuntime(*script_); }

  private:
    const FakeScript* script_;
};
