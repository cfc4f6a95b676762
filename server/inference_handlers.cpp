// Inference and IOCTL handlers: MSG_INPUT, MSG_MULTI_INPUTS, MSG_RUN and MSG_IOCTL.
// Not served yet: each request is logged and dropped without a reply.
#include "nn_service.h"
#include "server_log.h"

int NNService::process_msg_input(MsgItem* item, QV::MsgHeader* hdr, bool* /*sync_request*/) {
    SLOGW("MSG_INPUT not served yet: client %d, ctx_id=%ld\n", item->first,
          static_cast<long>(hdr->ctx_id));
    return -1;
}

int NNService::process_msg_multi_inputs(MsgItem* item, QV::MsgHeader* hdr, bool* /*sync_request*/) {
    SLOGW("MSG_MULTI_INPUTS not served yet: client %d, ctx_id=%ld\n", item->first,
          static_cast<long>(hdr->ctx_id));
    return -1;
}

int NNService::process_msg_run(MsgItem* item, QV::MsgHeader* hdr, bool* /*sync_request*/) {
    SLOGW("MSG_RUN not served yet: client %d, ctx_id=%ld\n", item->first,
          static_cast<long>(hdr->ctx_id));
    return -1;
}

int NNService::process_msg_ioctl(MsgItem* item, QV::MsgHeader* hdr) {
    SLOGW("MSG_IOCTL not served yet: client %d, ctx_id=%ld\n", item->first,
          static_cast<long>(hdr->ctx_id));
    return -1;
}
