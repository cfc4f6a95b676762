// A runtime context whose answers a test scripts and whose calls it records, for the
// inference and IOCTL handlers: refusals at each step, outputs of other sizes than asked
// for, and an output fetch that waits at a gate so a run can be kept in flight.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "nn_runtime.h"

namespace inftest {

// Calls in the order they happened, from every thread.
class EventLog {
  public:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        cond_.notify_all();
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Waits (bounded) until `e` has happened; false when it did not.
    bool waitFor(const std::string& e, int timeout_ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& x : events_) {
                if (x == e) return true;
            }
            return false;
        });
    }
    // Position of the first `e`, or -1.
    int indexOf(const std::string& e) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < events_.size(); ++i) {
            if (events_[i] == e) return static_cast<int>(i);
        }
        return -1;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> events_;
};

// Closed until opened; the output fetch waits here.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
};

struct Script {
    int set_input_result = 0;
    int inputs_set_result = 0;
    int bind_fail_at = -1;  // bindOutput refuses this index
    int run_result = 0;
    int outputs_get_result = 0;
    int outputs_release_result = 0;
    uint64_t n_inputs = 1;
    std::vector<int32_t> output_sizes{16};
    // Bytes delivered per output; a missing entry delivers the model's size. -1: no data.
    std::vector<int64_t> delivered;
    const char* perf_text = nullptr;  // queryPerfDetail's text; null answers null
    // The first call of this step ("get", "release" or "perf") throws std::bad_alloc, as
    // a runtime's allocation can; null: nothing throws.
    const char* throw_at = nullptr;
    // Shared, since the context may outlive the test body (the fixture removes it).
    std::shared_ptr<Gate> gate;  // outputsGet waits here when set
    std::shared_ptr<EventLog> log;
    // Writes its outputs into the destinations the records bring, as the zero-copy
    // runtime does, and says in `size` how many bytes it wrote.
    bool in_place = false;
};

// Output i's byte k holds pattern(i, k).
inline uint8_t pattern(uint32_t i, uint32_t k) {
    return static_cast<uint8_t>(0x11 * (i + 1) + k);
}

class ScriptedRuntime : public NNRuntime {
  public:
    explicit ScriptedRuntime(Script script) : NNRuntime(script.in_place), s_(std::move(script)) {
        n_input = s_.n_inputs;
        n_output = s_.output_sizes.size();
        for (size_t i = 0; i < s_.output_sizes.size() && i < MAX_OUTPUT_NUM; ++i) {
            output_sizes[i] = s_.output_sizes[i];
        }
    }
    ~ScriptedRuntime() override { note("destroyed"); }

    int32_t init(const void*, int32_t) override { return 0; }
    int32_t deinit() override { return 0; }
    int32_t setInput(uint32_t index, const void* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        set_inputs.push_back({index, data, length});
        return s_.set_input_result;
    }
    int32_t bindOutput(uint32_t index, void* dest, uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        binds.push_back({index, dest, length});
        return static_cast<int>(index) == s_.bind_fail_at ? -1 : 0;
    }
    int32_t reserved() override { return 0; }
    int32_t inputsSet(uint32_t n, qvnn_input* inputs) override {
        std::lock_guard<std::mutex> lock(mutex_);
        inputs_set_count.push_back(n);
        for (uint32_t i = 0; i < n; ++i) {
            inputs_seen.push_back(inputs[i]);
            const auto* b = static_cast<const uint8_t*>(inputs[i].buf);
            input_bytes.emplace_back(b, b + inputs[i].size);
        }
        return s_.inputs_set_result;
    }
    int32_t outputsGet(uint32_t n, qvnn_output* outputs) override {
        note("get-begin");
        if (s_.gate) s_.gate->pass();
        throwOnce("get");
        std::lock_guard<std::mutex> lock(mutex_);
        held_.clear();
        for (uint32_t i = 0; i < n; ++i) {
            int64_t size = i < s_.delivered.size() ? s_.delivered[i] : output_sizes[i];
            if (s_.in_place) {
                destinations.push_back({i, outputs[i].buf, outputs[i].size});
                const uint32_t room = outputs[i].size;
                const uint32_t written = size < 0 ? 0 : std::min<uint32_t>(room, size);
                auto* dest = static_cast<uint8_t*>(outputs[i].buf);
                for (uint32_t k = 0; k < written; ++k) dest[k] = pattern(i, k);
                outputs[i].size = written;
                continue;
            }
            if (size < 0) {
                outputs[i].buf = nullptr;
                outputs[i].size = 0;
                continue;
            }
            auto data = std::make_unique<uint8_t[]>(static_cast<size_t>(size) + 1);
            for (int64_t k = 0; k < size; ++k) data[k] = pattern(i, static_cast<uint32_t>(k));
            outputs[i].buf = data.get();
            outputs[i].size = static_cast<uint32_t>(size);
            held_.push_back(std::move(data));
        }
        get_calls++;
        return s_.outputs_get_result;
    }
    int32_t outputsRelease(uint32_t, qvnn_output*) override {
        throwOnce("release");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.clear();
        }
        note("release");
        return s_.outputs_release_result;
    }
    int32_t prepareIoMemory() override { return 0; }
    int32_t run() override {
        note("run");
        runs++;
        return s_.run_result;
    }
    int32_t queryOutputs() override { return 0; }
    int32_t queryInputs() override { return 0; }
    const char* queryPerfDetail() override {
        throwOnce("perf");
        if (s_.perf_text == nullptr) return nullptr;
        std::string text = std::string(s_.perf_text) + " #" + std::to_string(runs.load());
        return perf_detail.assign(text.data(), text.size());
    }
    const char* queryMemoryInfo() override { return nullptr; }
    int32_t setCoreMask(uint32_t) override { return 0; }
    int32_t queryShapeRanges() override { return 0; }
    int32_t setInputShape(TensorAttr*) override { return 0; }
    int32_t queryCurrentAttrs() override { return 0; }

    struct Call {
        uint32_t index;
        const void* ptr;
        uint32_t length;
    };
    std::vector<Call> set_inputs;
    std::vector<Call> binds;
    std::vector<Call> destinations;  // what in-place outputsGet calls were given
    std::vector<uint32_t> inputs_set_count;
    std::vector<qvnn_input> inputs_seen;
    std::vector<std::vector<uint8_t>> input_bytes;
    std::atomic<int> runs{0};
    std::atomic<int> get_calls{0};

  private:
    void note(const char* e) {
        if (s_.log) s_.log->add(e);
    }
    void throwOnce(const char* step) {
        if (s_.throw_at != nullptr && std::strcmp(s_.throw_at, step) == 0 &&
            !thrown_.exchange(true)) {
            throw std::bad_alloc();
        }
    }
    Script s_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> held_;
    std::atomic<bool> thrown_{false};
};

// An attribute with every field set from `seed`.
inline std::unique_ptr<TensorAttr> make_attr(uint32_t index, uint32_t seed) {
    auto a = std::make_unique<TensorAttr>();
    std::memset(a.get(), 0, sizeof(TensorAttr));
    a->index = index;
    a->n_dims = 4;
    a->dims[0] = 1;
    a->dims[1] = 3;
    a->dims[2] = 224;
    a->dims[3] = 224 + seed;
    std::snprintf(a->name, sizeof(a->name), "tensor_%u", seed);
    a->n_elems = 3 * 224 * 224;
    a->size = 4 * a->n_elems;
    a->fmt = 0x101;  // only the low byte travels
    a->type = seed % 10;
    a->qnt_type = seed % 3;
    a->fl = -3;
    a->zp = -7 - static_cast<int32_t>(seed);
    a->scale = 0.25f + seed;
    return a;
}

}  // namespace inftest
