// Inference from the client side: inputs, runs and their MSG_FINISH, and the MSG_IOCTL
// queries with their payloads decoded, on an NNClient.
//
//   qvnn_client::NNClient client;  // connected, a context loaded
//   qvnn_client::sendInputs(client, ctx, {{bytes0}, {bytes1}});
//   qvnn_client::RunResult run;
//   qvnn_client::runModel(client, ctx, {}, &run);      // all outputs at full size
//   run.outputs[0];                                    // bytes of output 0
//   qvnn_client::IoctlReply r;
//   qvnn_client::ioctl(client, ctx, IOCTL_CMD_PERF_RUN, &r);
//   uint64_t us = qvnn_client::runTimeUs(r);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ioctl_records.h"
#include "nn_client.h"

namespace qvnn_client {

struct TensorInput {
    std::vector<uint8_t> data;
    uint8_t fmt = 0;
    uint8_t type = 0;
    uint8_t pass_through = 0;
};

// Requests, built as the server reads them.
// MSG_INPUT of input `index`.
std::vector<uint8_t> makeInput(int64_t ctx_id, uint32_t index, const std::vector<uint8_t>& data,
                               int64_t msg_id);
// MSG_MULTI_INPUTS with the inputs packed back to back in the data area; `count` is the
// param (the number described), by default the number of inputs.
std::vector<uint8_t> makeInputs(int64_t ctx_id, const std::vector<TensorInput>& inputs,
                                int64_t msg_id, int64_t count = -1);
// MSG_RUN asking for `sizes` (none: every output at full size).
std::vector<uint8_t> makeRun(int64_t ctx_id, const std::vector<uint32_t>& sizes, int64_t msg_id);
std::vector<uint8_t> makeIoctl(int64_t ctx_id, uint32_t sub, int64_t msg_id);

// A MSG_FINISH taken apart.
struct RunResult {
    uint32_t status = UINT32_MAX;
    std::vector<std::vector<uint8_t>> outputs;  // slot i
    Message reply;
};
// False when the message is no MSG_FINISH or its slots do not lie inside it.
bool parseFinish(const Message& m, RunResult* out);

// A MSG_IOCTL_ACK taken apart.
struct IoctlReply {
    uint32_t status = UINT32_MAX;
    uint32_t sub = UINT32_MAX;
    std::vector<uint8_t> payload;
    Message reply;
};
bool parseIoctl(const Message& m, IoctlReply* out);

// One tensor of the model description.
struct TensorInfo {
    std::string name;
    std::vector<uint32_t> dims;
    uint8_t fmt = 0, type = 0, qnt_type = 0;
    int8_t fl = 0;
    int32_t zp = 0;
    float scale = 0;
};
struct ModelInfo {
    std::vector<TensorInfo> inputs, outputs;
};
bool parseModelInfo(const IoctlReply& r, ModelInfo* out);
// The text of a text payload (perf detail, memory, precompile, dump directory).
bool parseText(const IoctlReply& r, std::string* out);
// IOCTL_CMD_PERF_RUN: the last run's microseconds.
bool parseRunTime(const IoctlReply& r, uint64_t* us);

// Sends MSG_INPUT; the server never answers it. *msg_id gets the request's id.
int sendInput(NNClient& client, int64_t ctx_id, uint32_t index, const std::vector<uint8_t>& data,
              int64_t* msg_id = nullptr);
// Sends MSG_MULTI_INPUTS; only a refusal is answered (MSG_SET_INPUT_ACK, which runModel
// reports). *msg_id gets the request's id.
int sendInputs(NNClient& client, int64_t ctx_id, const std::vector<TensorInput>& inputs,
               int64_t* msg_id = nullptr);
// MSG_RUN and its MSG_FINISH. 0 with *out filled; 1 when the inputs sent before were
// refused instead (a MSG_SET_INPUT_ACK came; that run is dropped by the server);
// kTimedOut when nothing came in time; -1 when the connection failed or the reply is
// broken.
int runModel(NNClient& client, int64_t ctx_id, const std::vector<uint32_t>& sizes, RunResult* out,
             int timeout_ms = kClientTimeout);
// MSG_IOCTL and its MSG_IOCTL_ACK. 0, kTimedOut, or -1.
int ioctl(NNClient& client, int64_t ctx_id, uint32_t sub, IoctlReply* out,
          int timeout_ms = kClientTimeout);

}  // namespace qvnn_client
