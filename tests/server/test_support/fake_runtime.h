// A runtime context that does nothing but tell when it is destroyed (for tests of what
// every context shares and of the registries).
#pragma once

#include <atomic>

#include "nn_runtime.h"

class FakeRuntime : public NNRuntime {
  public:
    // Leaves every field as a new context has it.
    FakeRuntime() = default;
    explicit FakeRuntime(int32_t client, std::atomic<int>* destroyed = nullptr)
        : destroyed_(destroyed) {
        client_fd = client;
    }
    ~FakeRuntime() override {
        if (on_destroy) on_destroy();
        if (destroyed_) ++*destroyed_;
    }

    int32_t init(const void*, int32_t) override { return 0; }
    int32_t deinit() override { return 0; }
    int32_t setInput(uint32_t, const void*, uint32_t) override { return 0; }
    int32_t bindOutput(uint32_t, void*, uint32_t) override { return 0; }
    int32_t reserved() override { return 0; }
    int32_t inputsSet(uint32_t, qvnn_input*) override { return 0; }
    int32_t outputsGet(uint32_t, qvnn_output*) override { return 0; }
    int32_t outputsRelease(uint32_t, qvnn_output*) override { return 0; }
    int32_t prepareIoMemory() override { return 0; }
    int32_t run() override { return 0; }
    int32_t queryOutputs() override { return 0; }
    int32_t queryInputs() override { return 0; }
    const char* queryPerfDetail() override { return nullptr; }
    const char* queryMemoryInfo() override { return nullptr; }
    int32_t setCoreMask(uint32_t) override { return 0; }
    int32_t queryShapeRanges() override { return 0; }
    int32_t setInputShape(TensorAttr*) override { return 0; }
    int32_t queryCurrentAttrs() override { return 0; }

    void (*on_destroy)() = nullptr;

  private:
    std::atomic<int>* destroyed_ = nullptr;
};
