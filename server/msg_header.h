// Application protocol between clients and the inference server: the 112-byte message
// header, the command, reply and status codes, the fixed reply sizes, and the small
// helpers that build a reply header from a request header.
//
// Every message is little-endian; multi-byte fields fall where the wire puts them, some
// of them unaligned (msg_id at 20), so the header is a packed record and payload fields
// are read and written with the memcpy helpers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the application protocol is little-endian and is read in place"
#endif

namespace QV {

#pragma pack(push, 1)
struct MsgHeader {
    uint32_t magic;         // MSG_MAGIC; tested by the message thread only
    uint8_t reserved0[4];   // echoed
    int64_t ctx_id;         // context id; looked up by its low 32 bits
    uint32_t flags;         // MSG_INIT: init flags of the new context
    int64_t msg_id;         // client's message id, echoed
    int32_t nn_type;        // plug-in key
    uint32_t version;       // MSG_HEADER_VERSION, compared by MSG_INIT only
    uint32_t cmd;           // command code in a request, reply code in a reply
    uint32_t length;        // whole message length; never read from a request
    uint8_t reserved1[64];  // echoed
    uint32_t param;         // request: first argument; reply: status
};
#pragma pack(pop)

static_assert(sizeof(MsgHeader) == 112, "MsgHeader is 112 bytes on the wire");
static_assert(offsetof(MsgHeader, magic) == 0, "magic at 0");
static_assert(offsetof(MsgHeader, reserved0) == 4, "reserved word at 4");
static_assert(offsetof(MsgHeader, ctx_id) == 8, "ctx_id at 8");
static_assert(offsetof(MsgHeader, flags) == 16, "flags at 16");
static_assert(offsetof(MsgHeader, msg_id) == 20, "msg_id at 20");
static_assert(offsetof(MsgHeader, nn_type) == 28, "nn_type at 28");
static_assert(offsetof(MsgHeader, version) == 32, "version at 32");
static_assert(offsetof(MsgHeader, cmd) == 36, "cmd at 36");
static_assert(offsetof(MsgHeader, length) == 40, "length at 40");
static_assert(offsetof(MsgHeader, reserved1) == 44, "reserved block at 44");
static_assert(offsetof(MsgHeader, param) == 108, "param at 108");

}  // namespace QV

constexpr uint32_t MSG_MAGIC = 0x05019D62;
constexpr uint32_t MSG_HEADER_VERSION = 20181212;
constexpr size_t MSG_HEADER_SIZE = sizeof(QV::MsgHeader);
// Replies echo the request header up to, not including, param.
constexpr size_t MSG_ECHO_SIZE = 108;

// Command and reply codes (values of cmd). 6 is no code at all.
enum MsgCmd : uint32_t {
    MSG_INIT = 0,
    MSG_INIT_ACK = 1,
    MSG_DEINIT = 2,
    MSG_DEINIT_ACK = 3,
    MSG_INPUT = 4,
    MSG_RUN = 5,
    MSG_FINISH = 7,
    MSG_IOCTL = 8,
    MSG_IOCTL_ACK = 9,
    MSG_MULTI_INPUTS = 10,
    MSG_VER = 11,
    MSG_VER_ACK = 12,
    MSG_FAIL_ACK = 13,
    MSG_SET_CORE = 14,
    MSG_SET_CORE_ACK = 15,
    MSG_SET_INPUT_SHAPE = 16,
    MSG_SET_INPUT_SHAPE_ACK = 17,
    MSG_SET_INPUT_ACK = 18,
};

// Status codes: param of a reply, offset 116 of MSG_FINISH. 2 is not used.
enum MsgAck : uint32_t {
    ACK_SUCCESS = 0,
    ACK_FAIL = 1,
    ACK_INPUT_FAIL = 3,
    ACK_OUTPUT_FAIL = 4,
    ACK_VERSION_MISMATCH = 5,
    ACK_EXCLUSIVE_REFUSED = 6,
    ACK_IOCTL_UNKNOWN_CMD = 7,
    ACK_INIT_MINUS2 = 8,
    ACK_SET_CORE_FAIL = 9,
    ACK_SET_INPUT_SHAPE_FAIL = 10,
};

// MSG_IOCTL sub-commands (param of the request).
enum IoctlCmd : uint32_t {
    IOCTL_CMD_MODEL_INFO = 0,
    IOCTL_CMD_PERF_DETAIL = 1,
    IOCTL_CMD_PERF_RUN = 2,
    IOCTL_CMD_MEMORY_DETAIL = 3,
    IOCTL_CMD_QVNN_PRECOMPILE = 4,
    IOCTL_CMD_MEAN_SCALE = 5,
    IOCTL_CMD_DUMP = 6,
    IOCTL_CMD_SHAPE_RANGE = 7,
};

// Whole reply lengths, header included.
constexpr uint32_t MSG_INIT_ACK_SIZE = 368;
constexpr uint32_t MSG_DEINIT_ACK_SIZE = 112;
constexpr uint32_t MSG_SET_CORE_ACK_SIZE = 112;
constexpr uint32_t MSG_SET_INPUT_ACK_SIZE = 112;
constexpr uint32_t MSG_VER_ACK_SIZE = 368;
constexpr uint32_t MSG_FAIL_ACK_SIZE = 4208;
constexpr uint32_t MSG_FINISH_BASE_SIZE = 1148;    // plus the output slots
constexpr uint32_t MSG_IOCTL_ACK_BASE_SIZE = 125;  // plus the sub-command's payload

// MSG_INIT_ACK and MSG_VER_ACK: a 256-byte text field at 112.
constexpr size_t MSG_TEXT_OFFSET = 112;
constexpr size_t MSG_TEXT_SIZE = 256;
// MSG_FAIL_ACK: a 4096-byte report text at 112.
constexpr size_t MSG_FAIL_TEXT_SIZE = 4096;

// The most tensors any fixed array of the protocol describes.
constexpr uint32_t MSG_MAX_TENSORS = 128;

// MSG_SET_INPUT_SHAPE request and reply.
constexpr size_t PACKED_TENSOR_ATTR_SIZE = 361;
constexpr size_t SET_SHAPE_RECORDS_OFFSET = 112;
constexpr size_t SET_SHAPE_ACK_N_INPUT = 112;
constexpr size_t SET_SHAPE_ACK_INPUTS = 116;
constexpr size_t SET_SHAPE_ACK_N_OUTPUT = 46324;
constexpr size_t SET_SHAPE_ACK_OUTPUTS = 46328;
constexpr uint32_t MSG_SET_INPUT_SHAPE_ACK_SIZE = 92536;
static_assert(SET_SHAPE_ACK_N_OUTPUT == SET_SHAPE_ACK_INPUTS + 128 * PACKED_TENSOR_ATTR_SIZE,
              "output count follows the 128 input slots");
static_assert(MSG_SET_INPUT_SHAPE_ACK_SIZE == SET_SHAPE_ACK_OUTPUTS + 128 * PACKED_TENSOR_ATTR_SIZE,
              "the reply ends after the 128 output slots");

// MSG_INPUT request: data length at 112, data from 116.
constexpr size_t INPUT_LENGTH_OFFSET = 112;
constexpr size_t INPUT_DATA_OFFSET = 116;

// MSG_MULTI_INPUTS request: per-input arrays, data area from 1520.
constexpr size_t MULTI_SIZES_OFFSET = 112;
constexpr size_t MULTI_OFFSETS_OFFSET = 624;
constexpr size_t MULTI_FMTS_OFFSET = 1136;
constexpr size_t MULTI_TYPES_OFFSET = 1264;
constexpr size_t MULTI_PASS_OFFSET = 1392;
constexpr size_t MULTI_DATA_OFFSET = 1520;

// MSG_RUN request and MSG_FINISH reply.
constexpr size_t RUN_COUNT_OFFSET = 116;
constexpr size_t RUN_SIZES_OFFSET = 632;
constexpr size_t FINISH_STATUS_OFFSET = 116;
constexpr size_t FINISH_COUNT_OFFSET = 120;
constexpr size_t FINISH_SIZES_OFFSET = 124;
constexpr size_t FINISH_OFFSETS_OFFSET = 636;
constexpr size_t FINISH_DATA_OFFSET = 1148;

// MSG_IOCTL_ACK: sub-command at 112, payload length (u64) at 116, payload at 124.
constexpr size_t IOCTL_ACK_SUBCMD_OFFSET = 112;
constexpr size_t IOCTL_ACK_PLEN_OFFSET = 116;
constexpr size_t IOCTL_ACK_PAYLOAD_OFFSET = 124;

namespace QV {

inline uint32_t getU32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void putU32(void* p, uint32_t v) {
    std::memcpy(p, &v, sizeof(v));
}
inline uint64_t getU64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void putU64(void* p, uint64_t v) {
    std::memcpy(p, &v, sizeof(v));
}

// Writes the header of a reply of `length` bytes into `reply`: bytes 0-107 of the request,
// then the reply code and length; param is left to the caller (status, or echo in
// MSG_FINISH).
inline void initReplyHeader(void* reply, const MsgHeader* request, uint32_t cmd, uint32_t length) {
    std::memcpy(reply, request, MSG_ECHO_SIZE);
    MsgHeader* h = static_cast<MsgHeader*>(reply);
    h->cmd = cmd;
    h->length = length;
}

// Low 32 bits of ctx_id, the key under which the registry keeps a context.
inline uint32_t contextKey(const MsgHeader* h) {
    return static_cast<uint32_t>(h->ctx_id);
}

}  // namespace QV
