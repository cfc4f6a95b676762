// MSG_IOCTL: what the server knows about one context (model description, perf and memory
// texts, run time, mean and scale values, dump directory, shape ranges), read from the
// context only, without calling the vendor runtime.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "ioctl_records.h"
#include "nn_runtime.h"
#include "nn_service.h"
#include "runtime_manager.h"
#include "server_log.h"

namespace {

// The 9 bytes around a text are its 8-byte length in front and one zero byte behind, so an empty
// text still takes 9 bytes and a 5-byte text takes 14.
uint64_t text_payload_size(uint64_t length) {
    return QV::IOCTL_TEXT_OVERHEAD + length;
}

// P of a sub-command for this context; 0 for an unknown one.
uint64_t payload_size(uint32_t sub, const NNRuntime& rt) {
    // The sizes here and the writes in the switch of process_msg_ioctl belong together: the reply
    // is allocated from this result, and the writers do not check the room they have. A new
    // sub-command needs a case in both places; with a case only there, P would be 0 and its
    // payload would land behind the buffer.
    switch (sub) {
        case IOCTL_CMD_MODEL_INFO:
            return QV::IOCTL_MODEL_INFO_SIZE;
        case IOCTL_CMD_PERF_DETAIL:
            // A length counts only while there is data. write_owned_text applies the same test, so
            // the bytes reserved and the bytes written agree.
            return text_payload_size(rt.perf_detail.data ? rt.perf_detail.length : 0);
        case IOCTL_CMD_PERF_RUN:
            return QV::IOCTL_PERF_RUN_SIZE;
        case IOCTL_CMD_MEMORY_DETAIL:
            return text_payload_size(rt.mem_detail.data ? rt.mem_detail.length : 0);
        case IOCTL_CMD_QVNN_PRECOMPILE:
            return text_payload_size(rt.precompile_data.data ? rt.precompile_data.length : 0);
        case IOCTL_CMD_MEAN_SCALE:
            return QV::IOCTL_MEAN_SCALE_SIZE;
        case IOCTL_CMD_DUMP:
            return text_payload_size(rt.dump_dir.size());
        case IOCTL_CMD_SHAPE_RANGE:
            return QV::IOCTL_SHAPE_RANGE_SIZE;
        default:
            // With no payload the reply is just its base size, which still has room for the status
            // that reports the unknown command.
            return 0;
    }
}

void write_owned_text(uint8_t* payload, const OwnedBytes& text) {
    QV::writeTextPayload(payload, text.data.get(), text.data ? text.length : 0);
}

// The minimum is taken in 64 bits before narrowing: a count of 2^32 + 1 gives 128, where narrowing
// first would give 1.
uint32_t capped(uint64_t count) {
    return static_cast<uint32_t>(std::min<uint64_t>(count, QV::IOCTL_MAX_RECORDS));
}

// Packs up to `count` attributes (at most 128, at most what the list holds) into the
// entries at `entries` and logs their dims under `which`.
void pack_tensor_infos(const std::vector<std::unique_ptr<TensorAttr>>& attrs, uint32_t count,
                       uint8_t* entries, const char* which) {
    // Both limits matter, since the caller's count may come from a field other than the list: a
    // count of 3 with 2 attributes packs 2 entries.
    const uint32_t n = std::min<uint32_t>(count, capped(attrs.size()));
    for (uint32_t i = 0; i < n; ++i) {
        const TensorAttr& attr = *attrs[i];
        QV::packModelTensorInfo(attr, entries + i * sizeof(QV::ModelTensorInfo));
        // Logs the same low 8 bits that the packed entry carries, so an n_dims of 258 shows as 2.
        // The loop below stops at 16 values even if num is larger.
        const uint8_t num = static_cast<uint8_t>(attr.n_dims);
        SLOGD("cmdModelInfo->%s_dims[%d].num=%d\n", which, i, num);
        for (uint32_t d = 0; d < std::min<uint32_t>(num, QV::MODEL_INFO_MAX_DIMS); ++d) {
            SLOGD("cmdModelInfo->%s_dims[%d].dims[%d]=%d\n", which, i, d, attr.dims[d]);
        }
    }
}

void write_model_info(const NNRuntime& rt, uint8_t* payload) {
    // The output count comes from the context's own field, whereas the input count further down is
    // the length of the attribute list.
    const uint32_t n_output = capped(rt.n_output);
    QV::putU32(payload + offsetof(QV::CmdModelInfo, n_output), n_output);
    pack_tensor_infos(rt.output_attrs, n_output, payload + offsetof(QV::CmdModelInfo, output_dims),
                      "output");
    const uint32_t n_input = capped(rt.input_attrs.size());
    QV::putU32(payload + offsetof(QV::CmdModelInfo, n_input), n_input);
    pack_tensor_infos(rt.input_attrs, n_input, payload + offsetof(QV::CmdModelInfo, input_dims),
                      "input");
}

void write_mean_scales(const NNRuntime& rt, uint8_t* payload) {
    const uint32_t records = capped(rt.mean_scales.size());
    for (uint32_t i = 0; i < records; ++i) {
        const MeanScaleRecord& r = rt.mean_scales[i];
        uint8_t* entry = payload + i * sizeof(QV::MeanScale);
        // The cap keeps both copies within the 128 floats that each array of a MeanScale holds.
        // Scale values start at the fixed offset 516 however few mean values precede them.
        const uint32_t n = capped(r.n);
        QV::putU32(entry + offsetof(QV::MeanScale, n), n);
        std::memcpy(entry + offsetof(QV::MeanScale, mean), r.mean, n * sizeof(float));
        std::memcpy(entry + offsetof(QV::MeanScale, scale), r.scale, n * sizeof(float));
    }
    // This loop only logs. It runs over the model's inputs, not over the records, so an input
    // without a record gets its heading and no values.
    const uint32_t inputs = capped(rt.input_attrs.size());
    for (uint32_t i = 0; i < inputs; ++i) {
        SLOGD("input %d:\n", i);
        if (i >= records) continue;
        const MeanScaleRecord& r = rt.mean_scales[i];
        const uint32_t n = capped(r.n);
        for (uint32_t k = 0; k < n; ++k) SLOGD("mean[%d]=%f\n", k, r.mean[k]);
        for (uint32_t k = 0; k < n; ++k) SLOGD("scale[%d]=%f\n", k, r.scale[k]);
    }
}

void write_shape_ranges(const NNRuntime& rt, uint8_t* payload) {
    // The payload has its full fixed size whatever this count is; only the first count entries are
    // filled, and count tells the client where to stop. Entries are 33037 bytes apart, so the
    // second starts at 116 + 33037 = 33153.
    const uint32_t count = capped(rt.shape_ranges.size());
    QV::putU32(payload + offsetof(QV::ShapeRangePayload, count), count);
    QV::putU32(payload + offsetof(QV::ShapeRangePayload, has_shape_ranges),
               rt.has_shape_ranges ? 1 : 0);
    uint8_t* entries = payload + offsetof(QV::ShapeRangePayload, ranges);
    for (uint32_t i = 0; i < count; ++i) {
        QV::packShapeRange(rt.shape_ranges[i], entries + i * sizeof(QV::PackedShapeRange));
    }
}

}  // namespace

// Checks the context, sizes the payload, allocates the reply, fills it in and sends it. An unknown
// sub-command is answered with a status instead of being refused; -1 is returned only for a failed
// context check or a reply too long for its length field.
int NNService::process_msg_ioctl(MsgItem* item, QV::MsgHeader* hdr) {
    NNRuntime* rt = checkContext(item, hdr);
    if (rt == nullptr) return -1;
    const uint32_t sub = hdr->param;

    // A pool worker replaces perf_detail while it holds the run lock; holding it for the
    // size and the copy keeps the text and its length together.
    const bool locked = sub == IOCTL_CMD_PERF_DETAIL;
    // May wait: process_msg_run takes this lock before a run, and finish_run gives it back only
    // after the outputs are fetched and the perf text is renewed.
    if (locked) rt->run_lock.acquire();

    const uint64_t payload_len = payload_size(sub, *rt);
    // Summed in 64 bits so that a huge text length shows up in the check below instead of being
    // cut off by the cast to 32 bits in makeReply's argument.
    const uint64_t length = MSG_IOCTL_ACK_BASE_SIZE + payload_len;
    if (length > UINT32_MAX) {
        if (locked) rt->run_lock.release();
        SLOGE("MSG_IOCTL: reply of %" PRIu64 " bytes does not fit its length field\n", length);
        return -1;
    }
    MsgItem reply =
        makeReply(item, hdr, MSG_IOCTL_ACK, static_cast<uint32_t>(length), "MSG_IOCTL_ACK");
    if (reply.second) {
        uint8_t* data = static_cast<uint8_t*>(reply.second->data());
        uint8_t* payload = data + IOCTL_ACK_PAYLOAD_OFFSET;
        uint32_t status = ACK_SUCCESS;
        // In the request, param names the sub-command; in the reply it carries the status, so the
        // sub-command is repeated in a field of its own.
        QV::putU32(data + IOCTL_ACK_SUBCMD_OFFSET, sub);
        QV::putU64(data + IOCTL_ACK_PLEN_OFFSET, payload_len);
        switch (sub) {
            case IOCTL_CMD_MODEL_INFO:
                SLOGD("IOCTL_CMD_MODEL_INFO\n");
                write_model_info(*rt, payload);
                break;
            case IOCTL_CMD_PERF_DETAIL:
                SLOGD("IOCTL_CMD_PERF_DETAIL\n");
                write_owned_text(payload, rt->perf_detail);
                break;
            case IOCTL_CMD_PERF_RUN:
                SLOGD("IOCTL_CMD_PERF_RUN\n");
                // Microseconds spent in the last rt->run() call. A run that was dropped or whose
                // outputs could not be bound leaves the earlier value in place.
                QV::putU64(payload, static_cast<uint64_t>(rt->run_time_us));
                break;
            case IOCTL_CMD_MEMORY_DETAIL:
                SLOGD("IOCTL_CMD_MEMORY_DETAIL\n");
                write_owned_text(payload, rt->mem_detail);
                break;
            case IOCTL_CMD_QVNN_PRECOMPILE:
                SLOGD("IOCTL_CMD_QVNN_PRECOMPILE\n");
                write_owned_text(payload, rt->precompile_data);
                break;
            case IOCTL_CMD_MEAN_SCALE:
                SLOGD("IOCTL_CMD_MEAN_SCALE\n");
                write_mean_scales(*rt, payload);
                break;
            case IOCTL_CMD_DUMP:
                SLOGD("IOCTL_CMD_DUMP, dump path: %s\n", rt->dump_dir.c_str());
                QV::writeTextPayload(payload, rt->dump_dir.data(), rt->dump_dir.size());
                break;
            case IOCTL_CMD_SHAPE_RANGE:
                write_shape_ranges(*rt, payload);
                break;
            default:
                SLOGW("ACK_IOCTL_UNKNOWN_CMD:%d\n", sub);
                status = ACK_IOCTL_UNKNOWN_CMD;
                break;
        }
        QV::putU32(data + offsetof(QV::MsgHeader, param), status);
    }
    // Given back before a failed send removes the context, which waits for this lock.
    if (locked) rt->run_lock.release();
    // Reached without a reply buffer too, so the result of sendReply alone decides whether the
    // context goes. rt must not be used after its removal, and the handler returns 0 either way.
    if (!sendReply(reply, "MSG_IOCTL_ACK")) runtime_manager->removeRuntime(rt);
    return 0;
}
