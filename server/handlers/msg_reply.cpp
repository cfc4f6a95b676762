// Reply building, sending and judging, the short-request rule and the context check that
// every handler shares.
#include <cinttypes>

#include "nn_runtime.h"
#include "nn_service.h"
#include "runtime_manager.h"
#include "server_log.h"

std::shared_ptr<QV::TransferBuffer> NNService::allocReply(uint32_t length) {
    return QV::TransferBuffer::create(255, length);
}

MsgItem NNService::makeReply(const MsgItem* request, const QV::MsgHeader* hdr, uint32_t cmd,
                             uint32_t length, const char* name) {
    std::shared_ptr<QV::TransferBuffer> buf = allocReply(length);
    if (!buf || buf->data() == nullptr || buf->size() != length) {
        // Nothing may be written into a reply without storage; the caller treats it as a
        // reply that could not be sent.
        SLOGE("Alloc %s failed! size=%u\n", name, length);
        return MsgItem(request->first, nullptr);
    }
    // Every byte the reply does not set is zero: pool storage is not cleared and would
    // otherwise carry bytes of an earlier message.
    std::memset(buf->data(), 0, length);
    QV::initReplyHeader(buf->data(), hdr, cmd, length);
    return MsgItem(request->first, std::move(buf));
}

bool NNService::sendReply(const MsgItem& reply, const char* name) {
    if (!reply.second) return false;
    reply.second->sync();
    const int ret = transfer_link->send(&reply);
    if (ret >= 0 && static_cast<uint64_t>(ret) == reply.second->size()) {
        SLOGD("send %s success!\n", name);
        return true;
    }
    SLOGE("send %s fail! ret=%d\n", name, ret);
    return false;
}

bool NNService::requestHolds(const MsgItem* item, const QV::MsgHeader* hdr, uint64_t need) {
    const uint64_t got = item->second ? item->second->size() : 0;
    if (got >= need) return true;
    SLOGE("Short msg dropped: cmd=%u, size=%" PRIu64 ", need=%" PRIu64 "\n", hdr->cmd, got, need);
    return false;
}

NNRuntime* NNService::checkContext(const MsgItem* item, const QV::MsgHeader* hdr) {
    NNRuntime* rt = runtime_manager->getRuntime(QV::contextKey(hdr));
    if (rt == nullptr) {
        SLOGE("Invalid runtime ctx id:%ld\n", static_cast<long>(hdr->ctx_id));
        return nullptr;
    }
    if (rt->client_fd != item->first) {
        SLOGE("Invalid runtime client_fd:%d vs %d\n", rt->client_fd, item->first);
        return nullptr;
    }
    return rt;
}
