// "QVNNMsgThread": receives every message from the link, checks its magic and queues it
// for the main thread. It is the only caller of QV::TransferServer::recv.
#include <sys/prctl.h>

#include <cinttypes>
#include <memory>

#include "nn_service.h"
#include "server_log.h"
#include "transfer_header.h"

namespace {

// Pushes under queue_mutex and wakes the main thread. A full ring is waited out: dropping
// would lose a request, or a closing notice and with it the client's contexts, without a
// word. False, keeping `item`, when its client would hold more than it may; otherwise the
// item is gone (queued, or released when the service stops meanwhile).
bool queue_item(NNService* service, MsgQueue* queue, std::unique_ptr<MsgItem>& item) {
    const uint64_t bytes = queued_bytes(*item);
    pthread_mutex_lock(&queue->queue_mutex);
    if (!queue->budget.take(item->first, bytes)) {
        pthread_mutex_unlock(&queue->queue_mutex);
        return false;
    }
    bool pushed = false;
    while (!(pushed = queue->ring.push(item.get())) && service->is_running()) {
        pthread_cond_wait(&queue->room_cond, &queue->queue_mutex);
    }
    if (pushed) {
        item.release();  // the main thread's from here on
    } else {
        queue->budget.give(item->first, bytes);
    }
    pthread_mutex_unlock(&queue->queue_mutex);
    item.reset();
    pthread_cond_broadcast(&queue->queue_cond);
    return true;
}

// A client past its bound loses its connection; its closing item takes its contexts, in
// turn with what it had queued before.
void end_greedy_client(NNService* service, QV::TransferServer* link, MsgQueue* queue, int client) {
    SLOGE("Client %d holds more than %" PRIu64 " bytes of requests, closing it\n", client,
          queue->budget.limit());
    link->closeHandle(client);
    std::unique_ptr<MsgItem> closing(new MsgItem(client, nullptr));
    queue_item(service, queue, closing);
}

// A message the dispatcher can read: it must hold a whole header and carry the magic.
bool is_application_message(const MsgItem& item) {
    const auto& buf = item.second;
    if (!buf || buf->data() == nullptr || buf->size() < MSG_HEADER_SIZE) return false;
    return static_cast<const QV::MsgHeader*>(buf->data())->magic == MSG_MAGIC;
}

uint32_t announced_length(const MsgItem& item) {
    if (!item.second || !item.second->header()) return 0;
    return static_cast<const TransferHeader*>(item.second->header())->data_length;
}

}  // namespace

void* msg_thread_main(void* arg) {
    auto* service = static_cast<NNService*>(arg);
    prctl(PR_SET_NAME, "QVNNMsgThread", 0, 0, 0);
    std::shared_ptr<QV::TransferServer> link = service->get_transfer();
    MsgQueue* queue = service->get_queue();

    while (service->is_running()) {
        std::unique_ptr<MsgItem> item(new MsgItem(0, nullptr));
        const int ret = link->recv(item.get());
        if (ret == TRANSFER_NO_MEMORY) {
            // The link read past it: only this message is lost, not the server.
            SLOGE("Msg dropped, no memory: client id=%d, size=%u\n", item->first,
                  announced_length(*item));
            continue;
        }
        if (ret < 0) {
            // Cleared under the queue mutex, so the main thread cannot miss the stop
            // between its test of running and its wait.
            pthread_mutex_lock(&queue->queue_mutex);
            service->set_running(false);
            pthread_mutex_unlock(&queue->queue_mutex);
            SLOGE("transfer may error, restart server!\n");
            break;
        }
        if (ret == 0) {
            SLOGI("client may close! client id=%d\n", item->first);
            item->second.reset();
            queue_item(service, queue, item);
            continue;
        }
        if (!is_application_message(*item)) {
            if (item->second) item->second->sync();
            SLOGE("Invalid msg!\n");
            continue;
        }
        const auto* hdr = static_cast<const QV::MsgHeader*>(item->second->data());
        SLOGI("Recv a msg, client id=%d, type=%d, cmd=%d\n", item->first, hdr->nn_type, hdr->cmd);
        item->second->sync();
        if (!queue_item(service, queue, item))
            end_greedy_client(service, link.get(), queue, item->first);
    }

    pthread_cond_broadcast(&queue->queue_cond);
    link.reset();
    return nullptr;
}

int start_msg_thread(pthread_t* thread, NNService* service) {
    return pthread_create(thread, nullptr, msg_thread_main, service);
}

int join_msg_thread(pthread_t* thread) {
    return pthread_join(*thread, nullptr);
}
