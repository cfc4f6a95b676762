// One loaded model: its current shapes, inputs, last results, bound memories and
// settings. Every operation takes the context's own lock, so a caller may use one context
// from several threads side by side (inputs on one thread while outputs are fetched on
// another).
#ifndef QVNN_REF_CONTEXT_H
#define QVNN_REF_CONTEXT_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model.h"
#include "qvnn_api.h"

namespace qvnn {

class Context {
  public:
    // QVNN_SUCC with *out set, or the parser's result (QVNN_ERR_TARGET_MISMATCH,
    // QVNN_ERR_MODEL_INVALID).
    static int create(const uint8_t* data, uint32_t size, uint32_t flags,
                      std::shared_ptr<Context>* out);

    explicit Context(Model model, uint32_t flags);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    int query(uint32_t cmd, void* info, uint32_t size);
    int inputsSet(uint32_t n, const qvnn_input* inputs);
    int run();
    int outputsGet(uint32_t n, qvnn_output* outputs);
    int outputsRelease(uint32_t n, qvnn_output* outputs);
    int setCoreMask(uint32_t mask);
    int setInputShape(const TensorAttr* attr);
    IoMemory* createMem(uint32_t size);
    int setIoMem(IoMemory* mem, const TensorAttr* attr);
    int destroyMem(IoMemory* mem);

  private:
    struct MemBlock {
        IoMemory mem;
        std::unique_ptr<uint8_t[]> data;
    };
    struct Binding {
        IoMemory* mem = nullptr;
        TensorAttr attr;
    };

    int queryAttr(uint32_t cmd, TensorAttr* attr);
    int decodeInput(const qvnn_input& in, std::vector<float>* values) const;
    int readBoundInput(size_t i, std::vector<float>* values) const;
    bool inputBindingFits(size_t i, const TensorAttr& attr, uint64_t mem_size) const;
    bool outputBindingFits(size_t o, const TensorAttr& attr, uint64_t mem_size) const;
    void writeBoundOutput(size_t i);
    void buildPerfText(uint64_t total_ns);
    void dumpTensors() const;
    MemBlock* findMem(const IoMemory* mem);
    uint64_t outputBytes(size_t i) const;

    std::mutex mu_;
    const Model model_;
    const uint32_t flags_;
    uint32_t core_mask_ = QVNN_CORE_AUTO;
    std::string dump_dir_;
    bool dump_quant_ = false;
    std::vector<Dims> cur_dims_;              // per tensor id, at the current input shapes
    std::vector<std::vector<float>> values_;  // per tensor id, from the last run
    std::vector<bool> input_ready_;           // per input
    // Outputs of the last run and their dims, kept apart from values_ so that new inputs
    // or shapes never change what a fetch of that run delivers.
    std::vector<std::vector<float>> results_;
    std::vector<Dims> result_dims_;
    bool has_run_ = false;
    uint64_t run_count_ = 0;
    std::vector<uint64_t> op_ns_;  // time of each operation in the last run
    std::string perf_text_;        // handed out by QVNN_QUERY_PERF_DETAIL until the next run
    std::map<const void*, std::unique_ptr<uint8_t[]>> handed_out_;
    std::vector<std::unique_ptr<MemBlock>> mems_;
    std::vector<Binding> input_binds_;
    std::vector<Binding> output_binds_;
};

}  // namespace qvnn

#endif  // QVNN_REF_CONTEXT_H
