// Model lifecycle handlers: MSG_INIT, MSG_DEINIT, MSG_SET_CORE, MSG_SET_INPUT_SHAPE.
// MSG_VER lives in version_handler.cpp.
#include <algorithm>
#include <cstring>

#include "nn_runtime.h"
#include "nn_service.h"
#include "packed_tensor_attr.h"
#include "plugin_manager.h"
#include "runtime_manager.h"
#include "server_log.h"
#include "tensor_utils.h"

namespace {

uint8_t* reply_bytes(const MsgItem& reply) {
    return static_cast<uint8_t*>(reply.second->data());
}

// Leaves a null reply alone, so a handler can call it straight after makeReply and let sendReply
// report the failure.
void set_status(const MsgItem& reply, uint32_t status) {
    if (reply.second) QV::putU32(reply_bytes(reply) + offsetof(QV::MsgHeader, param), status);
}

// Packs at most the 128 slots the reply has; returns the number packed.
uint32_t pack_attrs(const std::vector<std::unique_ptr<TensorAttr>>& attrs, uint8_t* slots,
                    const char* which, int64_t ctx_id) {
    // With 130 attributes n is 128, and the last two show up only in the warning's count.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(attrs.size(), MSG_MAX_TENSORS));
    if (attrs.size() > MSG_MAX_TENSORS) {
        SLOGW("ctx_id=%ld has %zu %s attrs, only %u fit the reply\n", static_cast<long>(ctx_id),
              attrs.size(), which, MSG_MAX_TENSORS);
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Slot 1 starts 361 bytes in. A null attribute leaves its slot as makeReply zeroed it, yet
        // still counts in n.
        packTensorAttr(attrs[i].get(),
                       reinterpret_cast<PackedTensorAttr*>(slots + i * PACKED_TENSOR_ATTR_SIZE));
    }
    return n;
}

}  // namespace

// Runs an else-if chain: header version, exclusive flags, request length, plug-in, then
// registration and model load. The first step that fails picks the status and the common tail
// sends it; a short request and a full registry return early instead. `created` stays null until a
// plug-in has made a context, which tells the tail whether there is one to remove.
int NNService::process_msg_init(MsgItem* item, QV::MsgHeader* hdr, bool* /*sync_request*/) {
    MsgItem reply = makeReply(item, hdr, MSG_INIT_ACK, MSG_INIT_ACK_SIZE, "MSG_INIT_ACK");
    if (!reply.second) {
        // No reply could ever be sent, and a context whose reply fails is removed: so no
        // context is made at all.
        return 0;
    }
    uint8_t* out = reply_bytes(reply);
    auto* out_hdr = reinterpret_cast<QV::MsgHeader*>(out);
    // Copied without its terminator into a zeroed field, and before the checks, so refusals carry
    // the server version too.
    std::memcpy(out + MSG_TEXT_OFFSET, QVNN_SERVER_VERSION, std::strlen(QVNN_SERVER_VERSION));

    uint32_t status = ACK_SUCCESS;
    NNRuntime* created = nullptr;
    if (hdr->version != MSG_HEADER_VERSION) {
        SLOGE("Invalid header version, except %d, got %d\n", MSG_HEADER_VERSION, hdr->version);
        // The echoed header holds the client's version; the refusal names the expected one
        // instead.
        out_hdr->version = MSG_HEADER_VERSION;
        status = ACK_VERSION_MISMATCH;
    } else if ((hdr->flags & (INIT_FLAG_PERF_DETAIL | INIT_FLAG_DUMP)) != 0 &&
               runtime_manager->runtimeCount() > 0) {
        status = ACK_EXCLUSIVE_REFUSED;
    } else if (!requestHolds(item, hdr, MSG_HEADER_SIZE + uint64_t{hdr->param})) {
        // The model is the param bytes behind the 112-byte header, so a param of 1000 needs 1112
        // bytes. The sum is 64-bit, so a param near 2^32 cannot wrap to a small need. A short
        // request gets no reply.
        return 0;
    } else if ((created = plugin_manager->createRuntime(hdr->nn_type, hdr->flags)) == nullptr) {
        SLOGE("Can not find valid plugin!\n");
        status = ACK_FAIL;
    } else {
        NNRuntime* rt = created;
        // Later requests are matched against client_fd, so the owner is set before the registry
        // can hand the context out.
        rt->client_fd = item->first;
        rt->input_status = 0;
        const int64_t id = runtime_manager->addRuntime(rt);
        if (id < 0) {
            // Every key is in use: the registry did not take the context, so it is ours
            // to drop, and the client gets a refusal instead of an id it cannot use.
            delete rt;
            // `created` still points at the deleted context, so this path sends its own reply and
            // returns before the tail could pass it to removeRuntime.
            out_hdr->param = ACK_FAIL;
            sendReply(reply, "MSG_INIT_ACK");
            return 0;
        }
        const auto* model = reinterpret_cast<const uint8_t*>(hdr) + MSG_HEADER_SIZE;
        const int ret = rt->init(model, static_cast<int32_t>(hdr->param));
        // A library's init succeeds with any result of 0 or more.
        if (ret < 0) {
            // Only -2 has a status of its own; -1 or -5 both become ACK_FAIL.
            status = ret == -2 ? ACK_INIT_MINUS2 : ACK_FAIL;
            SLOGE("Client %d init model fail!\n", item->first);
        } else {
            out_hdr->ctx_id = id;
            rt->queryInputs();
            rt->queryOutputs();
            rt->queryShapeRanges();
            // Capped before it indexes output_sizes; output_attrs has a length of its own, tested
            // inside the loop.
            const uint64_t n_out = std::min<uint64_t>(rt->n_output, MAX_OUTPUT_NUM);
            for (uint64_t i = 0; i < n_out; ++i) {
                SLOGD("ctx_id=%ld, output[%d] data len =%d\n", static_cast<long>(id),
                      static_cast<int>(i), rt->output_sizes[i]);
                if (i < rt->output_attrs.size()) {
                    const TensorAttr& a = *rt->output_attrs[i];
                    SLOGD("output info: type=%s, qnt_type=%s, fl=%d, zero_point=%d, scale=%f\n",
                          get_type_string(a.type), get_qnt_type_string(a.qnt_type), a.fl, a.zp,
                          static_cast<double>(a.scale));
                }
            }
            rt->prepareIoMemory();
            rt->init_flags = hdr->flags;
            SLOGD("Client %d: flags=%x\n", item->first, hdr->flags);
            if (hdr->flags & INIT_FLAG_REPEAT_FIRST_FINISH) rt->repeat_first_finish = true;
        }
    }

    out_hdr->param = status;
    // A client that got no reply never learns its context id, so the context is dropped. A partial
    // send counts as failed too.
    if (!sendReply(reply, "MSG_INIT_ACK") && created != nullptr) {
        runtime_manager->removeRuntime(created);
    }
    return 0;
}

// Looks the context up itself instead of through checkContext, because an unknown or foreign
// context is answered with ACK_FAIL here rather than with no reply.
int NNService::process_msg_deinit(MsgItem* item, QV::MsgHeader* hdr, bool* /*sync_request*/) {
    uint32_t status = ACK_FAIL;
    const uint32_t key = QV::contextKey(hdr);
    NNRuntime* rt = runtime_manager->getRuntime(key);
    if (rt != nullptr && rt->client_fd == item->first) {
        SLOGD("delete nnRuntime: client=%d, ctx=%d\n", item->first, static_cast<int>(key));
        // Removed before the reply is built, so the context is gone even when the reply cannot be
        // allocated or sent.
        runtime_manager->removeRuntime(key);
        status = ACK_SUCCESS;
    }
    MsgItem reply = makeReply(item, hdr, MSG_DEINIT_ACK, MSG_DEINIT_ACK_SIZE, "MSG_DEINIT_ACK");
    set_status(reply, status);
    sendReply(reply, "MSG_DEINIT_ACK");
    return 0;
}

int NNService::process_msg_set_core(MsgItem* item, QV::MsgHeader* hdr) {
    NNRuntime* rt = checkContext(item, hdr);
    if (rt == nullptr) return -1;
    SLOGD("MSG_SET_CORE: core_mask = %d\n", hdr->param);
    uint32_t status = ACK_SUCCESS;
    if (rt->setCoreMask(hdr->param) != 0) {
        SLOGE("Set Core Mask failed, runtime ctx id:%ld\n", static_cast<long>(hdr->ctx_id));
        status = ACK_SET_CORE_FAIL;
    }
    MsgItem reply =
        makeReply(item, hdr, MSG_SET_CORE_ACK, MSG_SET_CORE_ACK_SIZE, "MSG_SET_CORE_ACK");
    set_status(reply, status);
    // sendReply is also false for a null reply, so a failed allocation removes the context as
    // well; a refused core mask alone does not.
    if (!sendReply(reply, "MSG_SET_CORE_ACK")) runtime_manager->removeRuntime(rt);
    return 0;
}

int NNService::process_msg_set_input_shape(MsgItem* item, QV::MsgHeader* hdr) {
    NNRuntime* rt = checkContext(item, hdr);
    if (rt == nullptr) return -1;
    const uint32_t n = hdr->param;
    // Two records need 112 + 2 * 361 = 834 bytes. This must hold before the loop reads them.
    if (!requestHolds(item, hdr,
                      SET_SHAPE_RECORDS_OFFSET + uint64_t{n} * PACKED_TENSOR_ATTR_SIZE)) {
        return -1;
    }

    uint32_t status = ACK_SUCCESS;
    const auto* records = reinterpret_cast<const uint8_t*>(hdr) + SET_SHAPE_RECORDS_OFFSET;
    TensorAttr scratch;
    for (uint32_t i = 0; i < n; ++i) {
        unpackTensorAttr(
            reinterpret_cast<const PackedTensorAttr*>(records + i * PACKED_TENSOR_ATTR_SIZE),
            &scratch);
        // Records take effect one by one: if the third fails, the first two have already reached
        // the runtime and the rest are skipped.
        if (rt->setInputShape(&scratch) != 0) {
            SLOGE("Set input shape failed, runtime ctx id:%ld\n", static_cast<long>(hdr->ctx_id));
            status = ACK_SET_INPUT_SHAPE_FAIL;
            break;
        }
    }
    if (status == ACK_SUCCESS && rt->queryCurrentAttrs() != 0) {
        SLOGE("Get bind input shape failed, runtime ctx id:%ld\n", static_cast<long>(hdr->ctx_id));
        status = ACK_FAIL;
    }

    MsgItem reply = makeReply(item, hdr, MSG_SET_INPUT_SHAPE_ACK, MSG_SET_INPUT_SHAPE_ACK_SIZE,
                              "MSG_SET_INPUT_SHAPE_ACK");
    if (reply.second) {
        uint8_t* out = reply_bytes(reply);
        set_status(reply, status);
        // Both lists are packed whatever the status. The output count sits at a fixed offset
        // behind all 128 input slots, however few are filled.
        QV::putU32(out + SET_SHAPE_ACK_N_INPUT,
                   pack_attrs(rt->input_attrs, out + SET_SHAPE_ACK_INPUTS, "input", hdr->ctx_id));
        QV::putU32(
            out + SET_SHAPE_ACK_N_OUTPUT,
            pack_attrs(rt->output_attrs, out + SET_SHAPE_ACK_OUTPUTS, "output", hdr->ctx_id));
    }
    if (!sendReply(reply, "MSG_SET_INPUT_SHAPE_ACK")) runtime_manager->removeRuntime(rt);
    return 0;
}
