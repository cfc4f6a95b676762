// QVNPUZCRuntime: the runtime context over the reduced vendor library "libqvnnmrt.so",
// which has no inputs or outputs calls. Instead the context asks the library for one memory
// block per input and per output and binds it (MSG_INIT's prepareIoMemory); inputsSet
// copies into the input blocks, run works on them, and outputsGet converts each output
// block from the library's native layout (NC1HWC2 where it keeps one) into the layout and
// destination the caller gives. Loading, model init, dump mode, the end of the vendor
// context and the queries are those of QVNPURuntime (vendor_runtime.h).
//
// Outputs are written in place: each qvnn_output record brings its destination in `buf`
// with room for `size` bytes, and comes back with `size` set to the bytes written.
//
// Threads: outputsGet runs on a pool worker while the main thread may copy new inputs,
// change input shapes or refresh the attributes of the same context; the context's own
// lock keeps them apart. What changes the attributes or the blocks also waits for the
// fetch of a run still in flight, so that a run's outputs are converted as they were made.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nn_runtime.h"
#include "vendor_runtime.h"

// One memory block of the library, bound to a tensor, destroyed with the block.
class IoMemoryBlock {
  public:
    IoMemoryBlock() = default;
    IoMemoryBlock(QvnnDestroyMemFn destroy, uint64_t ctx, IoMemory* mem, uint32_t size)
        : destroy_(destroy), ctx_(ctx), mem_(mem), size_(size) {}
    ~IoMemoryBlock() { reset(); }
    IoMemoryBlock(IoMemoryBlock&& other) noexcept { *this = std::move(other); }
    IoMemoryBlock& operator=(IoMemoryBlock&& other) noexcept;

    // A block that could not be created holds nothing and is never used.
    bool valid() const { return mem_ != nullptr && mem_->addr != nullptr; }
    IoMemory* mem() const { return mem_; }
    uint8_t* addr() const { return static_cast<uint8_t*>(mem_->addr); }
    // The bytes asked for; the library gives at least that many.
    uint32_t size() const { return size_; }
    void reset();

  private:
    QvnnDestroyMemFn destroy_ = nullptr;
    uint64_t ctx_ = 0;
    IoMemory* mem_ = nullptr;
    uint32_t size_ = 0;
};

class QVNPUZCRuntime : public NNRuntime {
  public:
    static constexpr const char* kLibraryName = "libqvnnmrt.so";

    explicit QVNPUZCRuntime(uint32_t flags);
    ~QVNPUZCRuntime() override;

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

    // As QVNPURuntime's, for "libqvnnmrt.so" and its entry points.
    int loadRuntimeLibrary();
    static bool readModelFile(const char* path, std::vector<char>* bytes);
    void storeEnvironment();
    void restoreEnvironment();
    int queryCurrentInputAttr();

    bool libraryLoaded() const { return lib_handle != nullptr; }
    uint64_t vendorContext() const { return vendor_ctx; }

  private:
    VendorFields vendor();
    // A new block of `size` bytes bound to `attr`; *result gets the binding's result, or
    // -1 when no block could be made. The block is empty unless the binding succeeded.
    IoMemoryBlock bindMemory(uint32_t size, TensorAttr* attr, int* result);
    // Binds one block per attribute: a block of the attribute's size is bound again, any
    // other is replaced by a new one. Inputs are bound as raw bytes (UINT8). The results
    // combined by OR.
    int32_t bindAll(std::vector<std::unique_ptr<TensorAttr>>* attrs, uint64_t n,
                    std::vector<IoMemoryBlock>* mems, bool inputs);
    // Inputs, then outputs in their native attributes, with the error lines; io_lock held.
    int32_t bindMemoryLocked();
    int32_t copyInput(uint32_t i, const qvnn_input& input);
    // Returns once no run's outputs are waiting to be fetched: what changes the attributes
    // or the blocks must not come between a run and the fetch of its outputs.
    void waitForFetch();

    uint64_t vendor_ctx = 0;
    std::vector<std::unique_ptr<TensorAttr>> native_output_attrs;
    std::vector<IoMemoryBlock> input_mems;
    std::vector<IoMemoryBlock> output_mems;
    LibraryHandle lib_handle;
    uint32_t create_flags;
    std::string saved_log_level;
    std::string saved_dump_quant;
    std::string saved_dump_dir;
    QvnnInitFn qvnn_init = nullptr;
    QvnnDestroyFn qvnn_destroy = nullptr;
    QvnnCreateMemFn qvnn_create_mem = nullptr;
    QvnnSetIoMemFn qvnn_set_io_mem = nullptr;
    QvnnRunFn qvnn_run = nullptr;
    QvnnDestroyMemFn qvnn_destroy_mem = nullptr;
    QvnnQueryFn qvnn_query = nullptr;
    QvnnSetInputShapeFn qvnn_set_input_shape = nullptr;
    // Held by outputsGet on the worker, and on the main thread by everything that writes
    // what it reads: the attributes, the blocks and the input data.
    std::mutex io_lock;
};
