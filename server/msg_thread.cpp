// "QVNNMsgThread": receives every message from the link, checks its magic and queues it
// for the main thread. It is the only caller of QV::TransferServer::recv.
#include <sys/prctl.h>

#include <memory>

#include "nn_service.h"
#include "server_log.h"

namespace {

// Pushes under queue_mutex and wakes the main thread; a full ring drops the item.
void queue_item(MsgQueue* queue, MsgItem* item) {
    pthread_mutex_lock(&queue->queue_mutex);
    const bool pushed = queue->ring.push(item);
    pthread_mutex_unlock(&queue->queue_mutex);
    if (!pushed) delete item;
    pthread_cond_broadcast(&queue->queue_cond);
}

// A message the dispatcher can read: it must hold a whole header and carry the magic.
bool is_application_message(const MsgItem& item) {
    const auto& buf = item.second;
    if (!buf || buf->data() == nullptr || buf->size() < MSG_HEADER_SIZE) return false;
    return static_cast<const QV::MsgHeader*>(buf->data())->magic == MSG_MAGIC;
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
            queue_item(queue, item.release());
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
        queue_item(queue, item.release());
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
