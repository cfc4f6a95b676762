/*
 * Builds request messages, sends them over one proxy connection and matches the replies that come
 * back. The request methods share one path: makeRequest lays out header and payload, call turns
 * reply code and msg_id into a predicate, and callUntil sends, looks through pending_, then reads
 * the socket until the predicate accepts or the deadline passes. Messages meant for somebody else
 * land in pending_, which receive empties before it touches the socket. connect has to succeed
 * before the others can exchange anything. The remaining functions turn tensor records into
 * structures or printable text.
 */
#include "nn_client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qvnn_client {

uint32_t Message::u32(size_t offset) const {
    return offset + 4 <= bytes.size() ? QV::getU32(bytes.data() + offset) : UINT32_MAX;
}

// Both ends are clamped: with a 40-byte message, offset 30 and size 64, at most 10 bytes are
// looked at. strnlen then stops at the first zero, so a field filled to its end without a
// terminator is still read within bounds.
std::string Message::text(size_t offset, size_t size) const {
    if (offset >= bytes.size()) return std::string();
    size = std::min(size, bytes.size() - offset);
    const char* p = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(p, strnlen(p, size));
}

std::vector<uint8_t> makeRequest(uint32_t cmd, int64_t ctx_id, uint32_t param, int64_t msg_id,
                                 size_t payload) {
    // Zero filling matters beyond the payload: header fields not set below, flags among them, go
    // out as 0 unless the caller sets them afterwards, as init does.
    std::vector<uint8_t> r(MSG_HEADER_SIZE + payload, 0);
    QV::MsgHeader* h = header(r);
    h->magic = MSG_MAGIC;
    h->ctx_id = ctx_id;
    h->msg_id = msg_id;
    h->version = MSG_HEADER_VERSION;
    h->cmd = cmd;
    // Counts the header too, so a payload of 100 gives MSG_HEADER_SIZE + 100.
    h->length = static_cast<uint32_t>(r.size());
    h->param = param;
    return r;
}

bool parseShapeReply(const Message& reply, ShapeReply* out) {
    // A short reply is refused before *out is touched, so the caller's structure keeps its old
    // contents on false.
    if (reply.bytes.size() < MSG_SET_INPUT_SHAPE_ACK_SIZE) return false;
    out->status = reply.status();
    // The counts come from the reply, so they are capped before they size the vectors and drive
    // the copy offsets below.
    const uint32_t n_in = std::min(reply.u32(SET_SHAPE_ACK_N_INPUT), MSG_MAX_TENSORS);
    const uint32_t n_out = std::min(reply.u32(SET_SHAPE_ACK_N_OUTPUT), MSG_MAX_TENSORS);
    out->inputs.resize(n_in);
    out->outputs.resize(n_out);
    for (uint32_t i = 0; i < n_in; ++i) {
        std::memcpy(&out->inputs[i],
                    reply.bytes.data() + SET_SHAPE_ACK_INPUTS + i * PACKED_TENSOR_ATTR_SIZE,
                    PACKED_TENSOR_ATTR_SIZE);
    }
    for (uint32_t i = 0; i < n_out; ++i) {
        std::memcpy(&out->outputs[i],
                    reply.bytes.data() + SET_SHAPE_ACK_OUTPUTS + i * PACKED_TENSOR_ATTR_SIZE,
                    PACKED_TENSOR_ATTR_SIZE);
    }
    return true;
}

int NNClient::connect(const std::string& spec, std::string* error, int type,
                      const std::string& request_text) {
    // Messages kept from a previous connection must not answer requests on the new one. They are
    // dropped even if connecting then fails, while msg_id numbering carries on.
    pending_.clear();
    return conn_.connect(spec, error, type, request_text) == 0 ? 0 : -1;
}

int NNClient::send(const std::vector<uint8_t>& message) {
    return conn_.sendMessage(message.data(), message.size());
}

int NNClient::receive(Message* out, int timeout_ms) {
    // Kept messages come out in order of arrival, without waiting and without asking whether the
    // connection is still open.
    if (!pending_.empty()) {
        *out = std::move(pending_.front());
        pending_.pop_front();
        return 1;
    }
    return readSocket(out, resolve(timeout_ms));
}

int NNClient::readSocket(Message* out, int timeout_ms) {
    if (!conn_.isOpen()) return -1;
    // Wait for the first byte here, so that a timeout never cuts a message in two.
    pollfd pfd{conn_.fd(), POLLIN, 0};
    int ready;
    // A signal that interrupts poll is not a failure of the connection, so the wait is started
    // again.
    do {
        ready = poll(&pfd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    // The proxy ends a connection with an empty message.
    if (conn_.recvMessage(&out->bytes) <= 0) return -1;
    return 1;
}

int NNClient::call(const std::vector<uint8_t>& request, uint32_t reply_cmd, Message* reply,
                   int timeout_ms) {
    // Checked here as well as in callUntil, because msg_id is read from the header before
    // callUntil runs.
    if (request.size() < MSG_HEADER_SIZE) return -1;
    const int64_t id = reinterpret_cast<const QV::MsgHeader*>(request.data())->msg_id;
    return callUntil(
        request, [&](const Message& m) { return m.cmd() == reply_cmd && m.msgId() == id; }, reply,
        timeout_ms);
}

int NNClient::callUntil(const std::vector<uint8_t>& request,
                        const std::function<bool(const Message&)>& accept, Message* reply,
                        int timeout_ms) {
    // The request goes out before the kept messages are searched, so it is sent even when one of
    // them already satisfies accept.
    if (request.size() < MSG_HEADER_SIZE || send(request) != 0) return -1;
    // A reply kept while an earlier call waited may already be the one (a refusal of the
    // inputs that came before this run's request, for instance).
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (accept(*it)) {
            *reply = std::move(*it);
            // Erasing invalidates the iterator, so the loop must be left at once.
            pending_.erase(it);
            return 0;
        }
    }
    // Fixed once, so unrelated messages cannot prolong the wait: with 30000 ms, one arriving after
    // 20000 leaves about 10000 for the rest.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(resolve(timeout_ms));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative value must not reach poll, which would take it as waiting without limit. Zero
        // passes, so a timeout of 0 can still pick up a message that has already arrived.
        if (left.count() < 0) return kTimedOut;
        Message m;
        const int got = readSocket(&m, static_cast<int>(left.count()));
        if (got == 0) return kTimedOut;
        if (got < 0) return -1;
        if (accept(m)) {
            *reply = std::move(m);
            return 0;
        }
        pending_.push_back(std::move(m));  // another request's, for receive()
    }
}

int NNClient::version(std::string* text) {
    Message reply;
    const int ret = call(makeRequest(MSG_VER, 0, 0, nextMsgId()), MSG_VER_ACK, &reply);
    if (ret != 0) return ret;
    *text = reply.text(MSG_TEXT_OFFSET, MSG_TEXT_SIZE);
    return 0;
}

// Returning 0 means only that the reply came; the server's verdict is in *status. The request
// carries ctx_id 0, and the reply supplies the real one.
int NNClient::init(const std::vector<uint8_t>& model, uint32_t flags, int64_t* ctx_id,
                   uint32_t* status, Message* out) {
    std::vector<uint8_t> r =
        makeRequest(MSG_INIT, 0, static_cast<uint32_t>(model.size()), nextMsgId(), model.size());
    if (!model.empty()) std::memcpy(r.data() + MSG_HEADER_SIZE, model.data(), model.size());
    header(r)->flags = flags;
    Message reply;
    const int ret = call(r, MSG_INIT_ACK, &reply);
    if (ret != 0) return ret;
    *ctx_id = reply.hdr()->ctx_id;
    *status = reply.status();
    // Moved last, since ctx_id and status are read from the reply's own bytes.
    if (out) *out = std::move(reply);
    return 0;
}

int NNClient::initPath(const std::string& path, uint32_t flags, int64_t* ctx_id, uint32_t* status) {
    // The path travels as the payload without a terminating zero; its length is in param, so
    // "/a.m" gives 4.
    return init(std::vector<uint8_t>(path.begin(), path.end()), flags | kInitModelPath, ctx_id,
                status);
}

int NNClient::deinit(int64_t ctx_id, uint32_t* status) {
    Message reply;
    const int ret = call(makeRequest(MSG_DEINIT, ctx_id, 0, nextMsgId()), MSG_DEINIT_ACK, &reply);
    if (ret != 0) return ret;
    *status = reply.status();
    return 0;
}

int NNClient::setCore(int64_t ctx_id, uint32_t mask, uint32_t* status) {
    Message reply;
    const int ret =
        call(makeRequest(MSG_SET_CORE, ctx_id, mask, nextMsgId()), MSG_SET_CORE_ACK, &reply);
    if (ret != 0) return ret;
    *status = reply.status();
    return 0;
}

int NNClient::setInputShape(int64_t ctx_id, const std::vector<PackedTensorAttr>& shapes,
                            ShapeReply* out) {
    std::vector<uint8_t> r =
        makeRequest(MSG_SET_INPUT_SHAPE, ctx_id, static_cast<uint32_t>(shapes.size()), nextMsgId(),
                    shapes.size() * PACKED_TENSOR_ATTR_SIZE);
    // With no shapes the request has param 0 and no records, and data() of an empty vector may be
    // null, so the copy is skipped.
    if (!shapes.empty()) {
        std::memcpy(r.data() + SET_SHAPE_RECORDS_OFFSET, shapes.data(),
                    shapes.size() * PACKED_TENSOR_ATTR_SIZE);
    }
    Message reply;
    const int ret = call(r, MSG_SET_INPUT_SHAPE_ACK, &reply);
    if (ret != 0) return ret;
    // A reply too short to parse gives -1, the same result as a failed connection.
    return parseShapeReply(reply, out) ? 0 : -1;
}

namespace {
const char* pick(const char* const* names, size_t n, uint32_t code) {
    return code < n ? names[code] : "UNKNOW";
}
}  // namespace

const char* formatName(uint32_t fmt) {
    // The position is the code, so order matters: 2 gives "NC1HWC2" and 4 gives "UNKNOW". A new
    // entry also needs the count passed to pick raised.
    static const char* const names[] = {"NCHW", "NHWC", "NC1HWC2", "UNDEFINED"};
    return pick(names, 4, fmt);
}

const char* typeName(uint32_t type) {
    static const char* const names[] = {"FP32",   "FP16",  "INT8",   "UINT8", "INT16",
                                        "UINT16", "INT32", "UINT32", "INT64", "BOOL"};
    return pick(names, 10, type);
}

const char* qntTypeName(uint32_t qnt_type) {
    static const char* const names[] = {"NONE", "DFP", "AFFINE"};
    return pick(names, 3, qnt_type);
}

std::string describe(const PackedTensorAttr& attr) {
    PackedTensorAttr a;
    std::memcpy(&a, &attr, sizeof(a));
    std::string dims;
    // Caps the loop whatever n_dims holds; a value of 20 prints 16 dimensions.
    const uint32_t n = std::min<uint32_t>(a.n_dims, 16);
    for (uint32_t i = 0; i < n; ++i) {
        if (i) dims += ", ";
        dims += std::to_string(a.dims[i]);
    }
    char line[640];
    // Longer text is cut to 639 characters plus the terminator. The name is printed with an
    // explicit length because it may fill its array with no zero at the end.
    snprintf(line, sizeof(line),
             "index=%u name=%.*s dims=[%s] n_elems=%u size=%u fmt=%s type=%s qnt_type=%s "
             "zp=%d scale=%f",
             a.index, static_cast<int>(strnlen(a.name, sizeof(a.name))), a.name, dims.c_str(),
             a.n_elems, a.size, formatName(a.fmt), typeName(a.type), qntTypeName(a.qnt_type), a.zp,
             static_cast<double>(a.scale));
    return line;
}

}  // namespace qvnn_client
