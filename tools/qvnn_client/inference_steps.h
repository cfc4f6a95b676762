// The qvnn_client steps of inference: inputs, runs with their outputs printed, and the
// IOCTL queries, each printing what the server answered.
#pragma once

#include <cstdint>
#include <string>

#include "inference_calls.h"
#include "nn_client.h"

namespace qvnn_client {

// Tells on standard error why `what` got no answer: the call's result `ret` was kTimedOut
// (the client's timeout passed) or a failed connection. Returns false.
bool noReply(const NNClient& client, const char* what, int ret);

class InferenceSteps {
  public:
    explicit InferenceSteps(NNClient& client) : client_(client) {}

    // A new context: its model description is read again when it is needed.
    void setContext(int64_t ctx) {
        ctx_ = ctx;
        info_ = ModelInfo{};
        have_info_ = false;
    }

    // "inputs V,V,.../V,V,...": FP32 values of each model input, in order. Checked against
    // the model's inputs as they are now (a shape may have changed them) before anything
    // is sent: the server refuses a wrong count only through the next run.
    bool inputs(const std::string& values);
    // "input INDEX V,V,...": FP32 values of one input by MSG_INPUT.
    bool input(const std::string& index, const std::string& values);
    // "run": every output at full size; "run-sizes S0,S1,...": the sizes asked for.
    bool run(const std::string& sizes);
    // "runtime": the last run's duration; "info", "perf", "memory", "dump", "ranges".
    bool runtime();
    bool info();
    bool text(uint32_t sub, const char* what);
    bool ranges();

  private:
    bool needContext(const char* what) const;
    bool query(uint32_t sub, IoctlReply* reply, const char* what);
    // The model description, asked for again when `fresh` or not read yet; 0, kTimedOut,
    // or -1.
    int loadInfo(bool fresh = false);
    // False, having said why, when input `index` does not take `count` values.
    bool fitsInput(size_t index, size_t count) const;
    void printOutput(size_t i, const std::vector<uint8_t>& bytes);

    NNClient& client_;
    int64_t ctx_ = 0;
    ModelInfo info_;
    bool have_info_ = false;
};

}  // namespace qvnn_client
