/*
 * Builds the byte messages for inputs, runs and ioctls, and turns the replies into structs. The
 * make functions write fields at fixed offsets into a buffer from makeRequest, and the parse
 * functions check a reply's lengths before they copy from it. sendInput and sendInputs return as
 * soon as the message is sent, without waiting for an answer, so a refused input shows up later,
 * in runModel. An ioctl reply goes through two stages: parseIoctl extracts the payload, then
 * parseModelInfo, parseText or parseRunTime decodes it.
 */
#include "inference_calls.h"

#include <cstring>

namespace qvnn_client {

namespace {

void put_u32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    QV::putU32(b.data() + off, v);
}

// Bytes [off, off + n) of the message, or false when they are not all inside it.
bool inside(const std::vector<uint8_t>& b, uint64_t off, uint64_t n) {
    // Subtracting after the first test avoids the sum off + n, which could wrap. With 100 bytes,
    // off 90 and n 20, the second test is 20 <= 10, so the range is refused.
    return off <= b.size() && n <= b.size() - off;
}

}  // namespace

std::vector<uint8_t> makeInput(int64_t ctx_id, uint32_t index, const std::vector<uint8_t>& data,
                               int64_t msg_id) {
    // The last argument is the size of the body after the header: 4 bytes for the length field,
    // then the data.
    std::vector<uint8_t> r = makeRequest(MSG_INPUT, ctx_id, index, msg_id, 4 + data.size());
    put_u32(r, INPUT_LENGTH_OFFSET, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(r.data() + INPUT_DATA_OFFSET, data.data(), data.size());
    return r;
}

std::vector<uint8_t> makeInputs(int64_t ctx_id, const std::vector<TensorInput>& inputs,
                                int64_t msg_id, int64_t count) {
    size_t area = 0;
    for (const TensorInput& in : inputs) area += in.data.size();
    // A negative count declares the real number of inputs. Any other value is sent as given, so a
    // count of 5 with two inputs declares 5 while only two table entries are filled in here.
    const uint32_t n = count < 0 ? static_cast<uint32_t>(inputs.size()) : count;
    std::vector<uint8_t> r = makeRequest(MSG_MULTI_INPUTS, ctx_id, n, msg_id,
                                         MULTI_DATA_OFFSET - MSG_HEADER_SIZE + area);
    // Offsets are relative to MULTI_DATA_OFFSET, and the data is packed without gaps: inputs of 16
    // and 8 bytes get offsets 0 and 16.
    uint32_t offset = 0;
    // The tables have MSG_MAX_TENSORS slots each. Inputs beyond that still count in the area and
    // the default count, but get no entry and no data.
    for (size_t i = 0; i < inputs.size() && i < MSG_MAX_TENSORS; ++i) {
        const TensorInput& in = inputs[i];
        put_u32(r, MULTI_SIZES_OFFSET + 4 * i, static_cast<uint32_t>(in.data.size()));
        put_u32(r, MULTI_OFFSETS_OFFSET + 4 * i, offset);
        r[MULTI_FMTS_OFFSET + i] = in.fmt;
        r[MULTI_TYPES_OFFSET + i] = in.type;
        r[MULTI_PASS_OFFSET + i] = in.pass_through;
        // An empty vector's data() may be null, which memcpy does not allow even for 0 bytes.
        if (!in.data.empty()) {
            std::memcpy(r.data() + MULTI_DATA_OFFSET + offset, in.data.data(), in.data.size());
        }
        offset += static_cast<uint32_t>(in.data.size());
    }
    return r;
}

std::vector<uint8_t> makeRun(int64_t ctx_id, const std::vector<uint32_t>& sizes, int64_t msg_id) {
    // The body always has room for MSG_MAX_TENSORS sizes, however few are given, so the message
    // length is fixed. The count is written uncapped, while the list stops at the limit.
    std::vector<uint8_t> r = makeRequest(MSG_RUN, ctx_id, 0, msg_id,
                                         RUN_SIZES_OFFSET + 4 * MSG_MAX_TENSORS - MSG_HEADER_SIZE);
    put_u32(r, RUN_COUNT_OFFSET, static_cast<uint32_t>(sizes.size()));
    for (size_t i = 0; i < sizes.size() && i < MSG_MAX_TENSORS; ++i) {
        put_u32(r, RUN_SIZES_OFFSET + 4 * i, sizes[i]);
    }
    return r;
}

std::vector<uint8_t> makeIoctl(int64_t ctx_id, uint32_t sub, int64_t msg_id) {
    return makeRequest(MSG_IOCTL, ctx_id, sub, msg_id);
}

// Fields are filled while the checks go on, so after false *out may hold a status and some of the
// outputs; use it only after true.
bool parseFinish(const Message& m, RunResult* out) {
    const std::vector<uint8_t>& b = m.bytes;
    if (m.cmd() != MSG_FINISH || b.size() < FINISH_DATA_OFFSET) return false;
    const uint32_t n = m.u32(FINISH_COUNT_OFFSET);
    if (n > MSG_MAX_TENSORS) return false;
    out->status = m.u32(FINISH_STATUS_OFFSET);
    out->outputs.clear();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t size = m.u32(FINISH_SIZES_OFFSET + 4 * i);
        // Added in 64 bits, so a large offset from the message cannot wrap round to a small one
        // and pass the range check.
        const uint64_t off = uint64_t{FINISH_DATA_OFFSET} + m.u32(FINISH_OFFSETS_OFFSET + 4 * i);
        if (!inside(b, off, size)) return false;
        out->outputs.emplace_back(b.begin() + off, b.begin() + off + size);
    }
    out->reply = m;
    return true;
}

bool parseIoctl(const Message& m, IoctlReply* out) {
    const std::vector<uint8_t>& b = m.bytes;
    if (m.cmd() != MSG_IOCTL_ACK || b.size() < MSG_IOCTL_ACK_BASE_SIZE) return false;
    const uint64_t len = QV::getU64(b.data() + IOCTL_ACK_PLEN_OFFSET);
    // The length is a 64-bit value from the message itself, so it must fit the bytes that really
    // arrived before anything is copied.
    if (!inside(b, IOCTL_ACK_PAYLOAD_OFFSET, len)) return false;
    out->status = m.status();
    out->sub = m.u32(IOCTL_ACK_SUBCMD_OFFSET);
    out->payload.assign(b.begin() + IOCTL_ACK_PAYLOAD_OFFSET,
                        b.begin() + IOCTL_ACK_PAYLOAD_OFFSET + len);
    out->reply = m;
    return true;
}

bool parseModelInfo(const IoctlReply& r, ModelInfo* out) {
    // The payload must have exactly the struct's size, which keeps the fixed offsets below inside
    // it; the limit on n does the same for the entries.
    if (r.sub != IOCTL_CMD_MODEL_INFO || r.payload.size() != QV::IOCTL_MODEL_INFO_SIZE) {
        return false;
    }
    const uint8_t* p = r.payload.data();
    auto read_list = [p](size_t count_off, size_t entries_off, std::vector<TensorInfo>* list) {
        const uint32_t n = QV::getU32(p + count_off);
        if (n > QV::IOCTL_MAX_RECORDS) return false;
        list->clear();
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = p + entries_off + i * sizeof(QV::ModelTensorInfo);
            TensorInfo t;
            // A name may fill its whole field without a terminating zero, so the search for its
            // end stops at IOCTL_NAME_SIZE.
            t.name.assign(reinterpret_cast<const char*>(e),
                          strnlen(reinterpret_cast<const char*>(e), QV::IOCTL_NAME_SIZE));
            const uint8_t num = e[offsetof(QV::ModelTensorInfo, num)];
            // A dimension count above MODEL_INFO_MAX_DIMS is cut to that maximum, not refused.
            for (uint32_t d = 0; d < num && d < QV::MODEL_INFO_MAX_DIMS; ++d) {
                t.dims.push_back(QV::getU32(e + offsetof(QV::ModelTensorInfo, dims) + 4 * d));
            }
            t.fmt = e[offsetof(QV::ModelTensorInfo, fmt)];
            t.type = e[offsetof(QV::ModelTensorInfo, type)];
            t.qnt_type = e[offsetof(QV::ModelTensorInfo, qnt_type)];
            // The cast restores the sign of the raw byte: 0xFD becomes -3.
            t.fl = static_cast<int8_t>(e[offsetof(QV::ModelTensorInfo, fl)]);
            t.zp = static_cast<int32_t>(QV::getU32(e + offsetof(QV::ModelTensorInfo, zp)));
            // Copied, not read through a float pointer, since the entry is only a position in a
            // byte buffer.
            std::memcpy(&t.scale, e + offsetof(QV::ModelTensorInfo, scale), sizeof(float));
            list->push_back(std::move(t));
        }
        return true;
    };
    // Inputs are read first. If their count is refused the outputs stay untouched; if the outputs'
    // count is refused the inputs are already filled.
    return read_list(offsetof(QV::CmdModelInfo, n_input), offsetof(QV::CmdModelInfo, input_dims),
                     &out->inputs) &&
           read_list(offsetof(QV::CmdModelInfo, n_output), offsetof(QV::CmdModelInfo, output_dims),
                     &out->outputs);
}

// The payload starts with an 8-byte text length, which must match the payload's size less the
// fixed overhead exactly. The subcommand is not checked, so this serves any reply of this shape.
bool parseText(const IoctlReply& r, std::string* out) {
    if (r.payload.size() < QV::IOCTL_TEXT_OVERHEAD) return false;
    const uint64_t len = QV::getU64(r.payload.data());
    if (len != r.payload.size() - QV::IOCTL_TEXT_OVERHEAD) return false;
    out->assign(reinterpret_cast<const char*>(r.payload.data()) + 8, len);
    return true;
}

bool parseRunTime(const IoctlReply& r, uint64_t* us) {
    if (r.sub != IOCTL_CMD_PERF_RUN || r.payload.size() != QV::IOCTL_PERF_RUN_SIZE) return false;
    *us = QV::getU64(r.payload.data());
    return true;
}

int sendInput(NNClient& client, int64_t ctx_id, uint32_t index, const std::vector<uint8_t>& data,
              int64_t* msg_id) {
    const int64_t id = client.nextMsgId();
    // Stored before the send, so the caller has the id even when sending fails.
    if (msg_id) *msg_id = id;
    return client.send(makeInput(ctx_id, index, data, id));
}

int sendInputs(NNClient& client, int64_t ctx_id, const std::vector<TensorInput>& inputs,
               int64_t* msg_id) {
    const int64_t id = client.nextMsgId();
    if (msg_id) *msg_id = id;
    return client.send(makeInputs(ctx_id, inputs, id));
}

// Returns 0 for a well-formed MSG_FINISH, 1 when an input acknowledgement came instead, -1 for a
// malformed finish, or the client's own error. 0 does not mean that the run succeeded: that is in
// out->status.
int runModel(NNClient& client, int64_t ctx_id, const std::vector<uint32_t>& sizes, RunResult* out,
             int timeout_ms) {
    const int64_t id = client.nextMsgId();
    Message reply;
    auto accept = [&](const Message& m) {
        return (m.cmd() == MSG_FINISH && m.msgId() == id) ||
               (m.cmd() == MSG_SET_INPUT_ACK && static_cast<int64_t>(m.hdr()->ctx_id) == ctx_id);
    };
    const int ret = client.callUntil(makeRun(ctx_id, sizes, id), accept, &reply, timeout_ms);
    if (ret != 0) return ret;
    if (reply.cmd() == MSG_SET_INPUT_ACK) {
        out->status = reply.status();
        // Drops the outputs of an earlier run if the caller reuses the same RunResult.
        out->outputs.clear();
        out->reply = std::move(reply);
        return 1;
    }
    return parseFinish(reply, out) ? 0 : -1;
}

int ioctl(NNClient& client, int64_t ctx_id, uint32_t sub, IoctlReply* out, int timeout_ms) {
    Message reply;
    const int ret =
        client.call(makeIoctl(ctx_id, sub, client.nextMsgId()), MSG_IOCTL_ACK, &reply, timeout_ms);
    if (ret != 0) return ret;
    // 0 says only that the reply was well formed; the server's verdict is in out->status.
    return parseIoctl(reply, out) ? 0 : -1;
}

}  // namespace qvnn_client
