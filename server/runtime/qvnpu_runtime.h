// QVNPURuntime: the runtime context over the vendor NPU runtime library "vazorerod.so",
// loaded when the context is constructed. It forwards model init (from bytes or from a
// file), inputs, run, outputs, queries, core mask and input shapes to the library, and
// carries dump mode: the environment and properties the library reads are set before init
// and put back when a successfully initialised context is deinitialised.
//
// A context whose library did not load, or whose init failed, stays usable: every
// operation that needs the vendor context returns -1 (null for the texts) and nothing of
// the library is called.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nn_runtime.h"
#include "vendor_runtime.h"

class QVNPURuntime : public NNRuntime {
  public:
    static constexpr const char* kLibraryName = "vazorerod.so";

    explicit QVNPURuntime(uint32_t flags);
    ~QVNPURuntime() override;

    int32_t init(const void* model, int32_t size) override;
    int32_t deinit() override;
    int32_t setInput(uint32_t index, const void* data, uint32_t length) override;
    int32_t bindOutput(uint32_t index, void* dest, uint32_t length) override;
    int32_t reserved() override;
    int32_t inputsSet(uint32_t n, qvnn_input* inputs) override;
    int32_t outputsGet(uint32_t n, qvnn_output* outputs) override;
    int32_t outputsRelease(uint32_t n, qvnn_output* outputs) override;
    int32_t prepareIoMemory() override;
    int32_t run() override;
    int32_t queryOutputs() override;
    int32_t queryInputs() override;
    const char* queryPerfDetail() override;
    const char* queryMemoryInfo() override;
    int32_t setCoreMask(uint32_t mask) override;
    int32_t queryShapeRanges() override;
    int32_t setInputShape(TensorAttr* attr) override;
    int32_t queryCurrentAttrs() override;

    // Opens the library (bare name, then $QVNPU_RT_DIR/ or ./) and resolves its entry
    // points; 0, or -1 with nothing loaded.
    int loadRuntimeLibrary();
    // The whole file into `bytes`; false (with an error line) when it cannot be read.
    static bool readModelFile(const char* path, std::vector<char>* bytes);
    // Saves / puts back the dump-mode settings (environment and properties).
    void storeEnvironment();
    void restoreEnvironment();
    // Checks the current attribute of input 0; the query result, or -1.
    int queryCurrentInputAttr();

    bool libraryLoaded() const { return lib_handle != nullptr; }
    uint64_t vendorContext() const { return vendor_ctx; }

  private:
    VendorFields vendor();

    uint64_t vendor_ctx = 0;
    LibraryHandle lib_handle;
    uint32_t create_flags;
    std::string saved_log_level;
    std::string saved_dump_quant;
    std::string saved_dump_dir;
    QvnnInitFn qvnn_init = nullptr;
    QvnnDestroyFn qvnn_destroy = nullptr;
    QvnnInputsSetFn qvnn_inputs_set = nullptr;
    QvnnOutputsGetFn qvnn_outputs_get = nullptr;
    QvnnRunFn qvnn_run = nullptr;
    QvnnOutputsReleaseFn qvnn_outputs_release = nullptr;
    QvnnQueryFn qvnn_query = nullptr;
    QvnnSetCoreMaskFn qvnn_set_core_mask = nullptr;
    QvnnSetInputShapeFn qvnn_set_input_shape = nullptr;
};
