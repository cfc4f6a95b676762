// NNClient: the application protocol of qvnn_server from the client side, over the local
// proxy connection of qvclient. Used by the qvnn_client tool and by the end-to-end tests.
//
//   qvnn_client::NNClient client;
//   std::string error;
//   if (client.connect("local:hopwire", &error) != 0) ...
//   std::string text;
//   client.version(&text);                       // "qvnn_server: ...\nqvnnrt: ..."
//   int64_t ctx = 0; uint32_t status = 0;
//   client.init(model_bytes, 0, &ctx, &status);  // MSG_INIT_ACK
//   client.deinit(ctx, &status);
//
// Every call waits for its own reply (same reply code and msg_id) at most timeout_ms, by
// default the client's own timeout (setTimeout); replies of other requests that arrive
// first are kept for receive() and for the calls that wait for them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "msg_header.h"
#include "packed_tensor_attr.h"
#include "qvclient.h"

namespace qvnn_client {

constexpr int kDefaultTimeoutMs = 30000;
// As a timeout_ms argument: the client's own timeout.
constexpr int kClientTimeout = -1;
// Result of a call whose reply did not come within its timeout.
constexpr int kTimedOut = -2;

// MSG_INIT flags a client may set.
constexpr uint32_t kInitRepeatFirstFinish = 0x00000004;
constexpr uint32_t kInitPerfDetail = 0x00000008;
constexpr uint32_t kInitModelPath = 0x00000010;
constexpr uint32_t kInitDumpQuant = 0x10000000;
constexpr uint32_t kInitDump = 0x20000000;
constexpr uint32_t kInitMemoryInfo = 0x80000000;

struct Message {
    std::vector<uint8_t> bytes;

    bool holdsHeader() const { return bytes.size() >= MSG_HEADER_SIZE; }
    const QV::MsgHeader* hdr() const {
        return reinterpret_cast<const QV::MsgHeader*>(bytes.data());
    }
    uint32_t cmd() const { return holdsHeader() ? hdr()->cmd : UINT32_MAX; }
    uint32_t status() const { return holdsHeader() ? hdr()->param : UINT32_MAX; }
    int64_t msgId() const { return holdsHeader() ? hdr()->msg_id : -1; }
    // A u32 of the payload; 0xFFFFFFFF when the message is shorter.
    uint32_t u32(size_t offset) const;
    // The zero-terminated text of a fixed field (at most `size` bytes).
    std::string text(size_t offset, size_t size) const;
};

// A request of `cmd` with magic, header version, msg_id, ctx_id, param and length set and
// `payload` zero bytes after the header.
std::vector<uint8_t> makeRequest(uint32_t cmd, int64_t ctx_id, uint32_t param, int64_t msg_id,
                                 size_t payload = 0);
inline QV::MsgHeader* header(std::vector<uint8_t>& request) {
    return reinterpret_cast<QV::MsgHeader*>(request.data());
}

// The attributes that MSG_SET_INPUT_SHAPE_ACK carries.
struct ShapeReply {
    uint32_t status = UINT32_MAX;
    std::vector<PackedTensorAttr> inputs;
    std::vector<PackedTensorAttr> outputs;
};
bool parseShapeReply(const Message& reply, ShapeReply* out);

class NNClient {
  public:
    // `type` and `request_text` go into the proxy request; only a stand-alone proxy reads
    // them (the transport to open and, with "devid:", the board's serial).
    int connect(const std::string& spec, std::string* error, int type = 0,
                const std::string& request_text = std::string());
    void close() { conn_.close(); }
    bool isOpen() const { return conn_.isOpen(); }

    // How long a call waits for its reply when it is not told (kDefaultTimeoutMs at first).
    void setTimeout(int ms) { timeout_ms_ = ms; }
    int timeout() const { return timeout_ms_; }

    // The next msg_id this client stamps on a request.
    int64_t nextMsgId() { return next_msg_id_++; }
    // Sends one whole message as it is. 0, or -1.
    int send(const std::vector<uint8_t>& message);
    // The next message from the server: 1, 0 when none came within timeout_ms, -1 when
    // the connection ended or failed.
    int receive(Message* out, int timeout_ms = kClientTimeout);
    // Sends `request` and waits for the reply of code `reply_cmd` with its msg_id.
    // 0 with *reply filled, kTimedOut, or -1 when the connection failed.
    int call(const std::vector<uint8_t>& request, uint32_t reply_cmd, Message* reply,
             int timeout_ms = kClientTimeout);
    // Sends `request` and takes the first message that `accept` takes, among those that
    // came before and were kept, then as they come (the others are kept for receive()).
    // 0 with *reply filled, kTimedOut, or -1 when the connection failed.
    int callUntil(const std::vector<uint8_t>& request,
                  const std::function<bool(const Message&)>& accept, Message* reply,
                  int timeout_ms = kClientTimeout);

    // Each of these returns 0, or what call() returned.
    // The MSG_VER_ACK text.
    int version(std::string* text);
    // MSG_INIT with the model image, or with INIT_FLAG_MODEL_PATH and a path. *ctx_id is
    // the reply's ctx_id (the new context on success).
    int init(const std::vector<uint8_t>& model, uint32_t flags, int64_t* ctx_id, uint32_t* status,
             Message* reply = nullptr);
    int initPath(const std::string& path, uint32_t flags, int64_t* ctx_id, uint32_t* status);
    int deinit(int64_t ctx_id, uint32_t* status);
    int setCore(int64_t ctx_id, uint32_t mask, uint32_t* status);
    // MSG_SET_INPUT_SHAPE with `shapes` (none: only read the current attributes).
    int setInputShape(int64_t ctx_id, const std::vector<PackedTensorAttr>& shapes, ShapeReply* out);

  private:
    int readSocket(Message* out, int timeout_ms);
    int resolve(int timeout_ms) const { return timeout_ms < 0 ? timeout_ms_ : timeout_ms; }

    qvclient::ProxyConnection conn_;
    std::deque<Message> pending_;
    int64_t next_msg_id_ = 1;
    int timeout_ms_ = kDefaultTimeoutMs;
};

// Printed names of the tensor codes; "UNKNOW" outside the tables.
const char* formatName(uint32_t fmt);
const char* typeName(uint32_t type);
const char* qntTypeName(uint32_t qnt_type);
// One line describing an attribute: name, dims, sizes, codes, quantisation.
std::string describe(const PackedTensorAttr& attr);

}  // namespace qvnn_client
