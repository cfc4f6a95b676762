// NNService: construction, init, the message loop, the dispatcher and the destructor.
#include "nn_service.h"

#include "crash_report.h"
#include "nn_plugin.h"
#include "plugin_manager.h"
#include "runtime_manager.h"
#include "server_log.h"
#include "tensor_utils.h"
#include "thread_pool.h"

const char* const QVNN_SERVER_VERSION = "1.5.0 (17e11b1 build: 2023-05-18 21:43:32)";

std::atomic<NNService*> service_instance{nullptr};

namespace {
constexpr int kWorkers = 4;
}  // namespace

NNService::NNService() = default;

// The order follows who still uses what: a finish task fetches outputs from its context and sends
// a reply, so the pool goes while runtime_manager and transfer_link still exist, and the receive
// thread is joined before the queue it fills is freed.
NNService::~NNService() {
    worker_pool.reset();  // runs the finish tasks still queued
    // Null when setUp was told not to start the thread or when the start failed; there is nothing
    // to join then.
    if (msg_thread) {
        join_msg_thread(msg_thread.get());
        msg_thread.reset();
    }
    if (msg_queue) {
        // Items still queued are not dispatched; they are only released.
        MsgItem* item = nullptr;
        while (msg_queue->ring.pop(item)) delete item;
        msg_queue.reset();
    }
    plugin_manager.reset();
    runtime_manager.reset();
    // Up to here a fatal signal is still reported over the link.
    withdraw_from_crash_report(this);
    transfer_link.reset();
}

int NNService::init() {
    return setUp(AUTO, nullptr, true);
}

int NNService::setUp(int transfer_type, const char* param, bool start_thread) {
    runtime_manager.reset(new RuntimeManager());
    plugin_manager.reset(new PluginManager());
    plugin_manager->loadPlugins(RUNTIME_INTERFACE_FULL);
    msg_queue.reset(new MsgQueue());
    // Stored before the thread start, so that the false written after a failed start is the last
    // word and run() returns at once.
    running.store(true);
    // Gives the first MSG_RUN a starting point: its "other time" is counted from here.
    last_run_end_ms = now_ms();
    transfer_link = QV::TransferServer::create();
    transfer_link->open(transfer_type, param);
    if (start_thread) {
        msg_thread.reset(new pthread_t());
        const int ret = start_msg_thread(msg_thread.get(), this);
        if (ret != 0) {
            // Without the receive thread nothing would ever arrive: stop as after a dead
            // link, so the server ends with status 0 and can be restarted.
            SLOGE("start msg thread failed, ret=%d, restart server!\n", ret);
            msg_thread.reset();
            running.store(false);
        }
    }
    // Messages may be queued already, but nothing dispatches them until this thread enters run(),
    // so no handler meets a missing pool.
    worker_pool.reset(new ThreadPool(kWorkers));
    return 0;
}

int NNService::run() {
    MsgQueue* queue = msg_queue.get();
    while (running.load()) {
        MsgItem* item = nullptr;
        pthread_mutex_lock(&queue->queue_mutex);
        if (!queue->ring.pop(item)) {
            // Both conditions are tested again after each wake-up: a condition wait may end
            // without a signal, and a stop has to end the wait although the ring is still empty.
            while (queue->ring.size() == 0 && running.load()) {
                pthread_cond_wait(&queue->queue_cond, &queue->queue_mutex);
            }
            pthread_mutex_unlock(&queue->queue_mutex);
            // Nothing has been taken yet. Going back to the top tests running before the next pop,
            // so after a stop the queued items stay for the destructor to release.
            continue;
        }
        pthread_mutex_unlock(&queue->queue_mutex);
        current_msg.store(item);
        process_msg(item);
        // Cleared before the delete, so that dispatching() cannot hand the crash report a freed
        // item.
        current_msg.store(nullptr);
        delete item;
    }
    return 0;
}

int NNService::process_msg(MsgItem* item) {
    // A closing item has no buffer and thus no header, so it must be dealt with before the checks
    // below dereference item->second.
    if (!item->second) {
        runtime_manager->removeClientRuntime(item->first);
        SLOGI("Close client %d!\n", item->first);
        return 0;
    }
    // The receive thread queues only messages that hold a header; a caller that feeds the
    // dispatcher itself gets the same rule.
    if (item->second->data() == nullptr || item->second->size() < MSG_HEADER_SIZE) {
        SLOGE("Invalid msg!\n");
        return 0;
    }
    auto* hdr = static_cast<QV::MsgHeader*>(item->second->data());
    // Handlers given this flag can clear it to keep the request from being synced at the end. The
    // four handlers without it, and an unknown command, leave it true.
    bool sync_request = true;
    SLOGD("nn type=%d, ctx_id=%ld, msg_id=%ld\n", hdr->nn_type, static_cast<long>(hdr->ctx_id),
          static_cast<long>(hdr->msg_id));

    const uint32_t cmd = hdr->cmd;
    int64_t before = 0;
    switch (cmd) {
        case MSG_INIT:
            SLOGD("receive MSG_INIT\n");
            process_msg_init(item, hdr, &sync_request);
            break;
        case MSG_DEINIT:
            SLOGD("receive MSG_DEINIT\n");
            process_msg_deinit(item, hdr, &sync_request);
            break;
        case MSG_INPUT:
            SLOGD("receive MSG_INPUT\n");
            before = now_ms();
            process_msg_input(item, hdr, &sync_request);
            SLOGD("MSG_INPUT: use %ld ms\n", static_cast<long>(now_ms() - before));
            break;
        case MSG_RUN: {
            SLOGD("receive MSG_RUN\n");
            before = now_ms();
            process_msg_run(item, hdr, &sync_request);
            // With last_run_end_ms at 940, before at 1000 and after at 1030, the log shows 30 ms
            // for the handler and 60 ms since the previous run ended; 1030 then becomes the new
            // mark.
            const int64_t after = now_ms();
            SLOGD("MSG_RUN: use %ldms, other time=%ldms\n", static_cast<long>(after - before),
                  static_cast<long>(before - last_run_end_ms));
            last_run_end_ms = after;
            break;
        }
        case MSG_IOCTL:
            process_msg_ioctl(item, hdr);
            break;
        case MSG_MULTI_INPUTS:
            SLOGD("receive MSG_MULTI_INPUTS\n");
            before = now_ms();
            process_msg_multi_inputs(item, hdr, &sync_request);
            SLOGD("MSG_MULTI_INPUTS: use %ld ms\n", static_cast<long>(now_ms() - before));
            break;
        case MSG_VER:
            process_msg_ver(item, hdr);
            break;
        case MSG_SET_CORE:
            SLOGD("receive MSG_SET_CORE\n");
            process_msg_set_core(item, hdr);
            break;
        case MSG_SET_INPUT_SHAPE:
            SLOGD("receive MSG_SET_INPUT_SHAPE\n");
            process_msg_set_input_shape(item, hdr);
            break;
        default:
            SLOGE("unknown msg:cmd=%d!\n", cmd);
            break;
    }
    if (sync_request) item->second->sync();
    return 0;
}
