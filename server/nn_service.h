// NNService: everything the inference server holds, its message loop on the main thread
// and the dispatcher that hands each request to its handler.
//
// Threads: the main thread runs init, the loop, the dispatcher and every handler;
// "QVNNMsgThread" receives from the link, checks the magic and queues; pool workers finish
// model runs. All request handling is one message at a time, in arrival order.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "client_budget.h"
#include "lock_free_queue.h"
#include "msg_header.h"
#include "transfer_buffer.h"
#include "transfer_server.h"

class RuntimeManager;
class PluginManager;
class ThreadPool;
class NNRuntime;
struct FinishTask;
struct qvnn_output;

// Queue item: client id and request buffer; no buffer means the client closed.
using MsgItem = std::pair<int, std::shared_ptr<QV::TransferBuffer>>;

// The message queue object: the ring with its lock and wake-ups, and the bytes each client
// has waiting in it (under queue_mutex).
struct MsgQueue : LockedQueue<MsgItem*, MSG_QUEUE_SIZE> {
    MsgQueue();
    // Takes the oldest item, queue_mutex held, and gives its bytes back to its client;
    // false when the ring is empty. The caller signals room_cond once it has unlocked.
    bool popLocked(MsgItem*& item);

    ClientBudget budget;
};
// The bytes a queued item holds: its payload and header block; none for a closing item.
uint64_t queued_bytes(const MsgItem& item);

extern const char* const QVNN_SERVER_VERSION;

class NNService {
  public:
    NNService();
    virtual ~NNService();
    NNService(const NNService&) = delete;
    NNService& operator=(const NNService&) = delete;

    virtual int init();
    virtual int process_msg_multi_inputs(MsgItem* item, QV::MsgHeader* hdr, bool* sync_request);
    virtual int process_msg_init(MsgItem* item, QV::MsgHeader* hdr, bool* sync_request);
    virtual int process_msg_deinit(MsgItem* item, QV::MsgHeader* hdr, bool* sync_request);
    virtual int process_msg_input(MsgItem* item, QV::MsgHeader* hdr, bool* sync_request);
    virtual int process_msg_run(MsgItem* item, QV::MsgHeader* hdr, bool* sync_request);
    virtual int process_msg_ioctl(MsgItem* item, QV::MsgHeader* hdr);
    virtual int process_msg_ver(MsgItem* item, QV::MsgHeader* hdr);
    virtual int process_msg_set_core(MsgItem* item, QV::MsgHeader* hdr);
    virtual int process_msg_set_input_shape(MsgItem* item, QV::MsgHeader* hdr);

    // Main thread.
    int run();
    int process_msg(MsgItem* item);

    // For the message thread.
    MsgQueue* get_queue() { return msg_queue.get(); }
    std::shared_ptr<QV::TransferServer> get_transfer() { return transfer_link; }
    bool is_running() const { return running.load(); }
    void set_running(bool value) { running.store(value); }

    // The item being dispatched, for the crash report; null outside a dispatch.
    const MsgItem* dispatching() const { return current_msg.load(); }

    // Ends a client that holds more than it may: the link closes its handle (the peer is
    // told), and its contexts go. Main thread.
    void disconnect_client(int client);

    // The crash report of a fatal signal (crash_report.cpp); ends the process.
    [[noreturn]] void handle_fatal_signal(int sig);

  protected:
    // Pool worker: fetches a run's outputs into its MSG_FINISH, gives the context's run
    // lock back and sends the reply (inference_handlers.cpp).
    int finish_run(FinishTask* task);

    // init with the link opened as `type` with `param`; init() uses AUTO and no parameter.
    // With start_thread false nothing receives: callers feed process_msg themselves.
    int setUp(int transfer_type, const char* param, bool start_thread);

    // Reply storage; a buffer without storage for `length` bytes means no reply can be
    // written. Overridable so the allocation failure can be shown.
    virtual std::shared_ptr<QV::TransferBuffer> allocReply(uint32_t length);
    // The finish task's `n` zero-filled output records; null when they cannot be had.
    virtual std::unique_ptr<qvnn_output[]> allocOutputs(uint32_t n);

    // Reply helpers shared by the handlers (msg_reply.cpp).
    // A zero-filled reply of `length` bytes echoing the request header, with `cmd` set;
    // its buffer is empty when no storage could be had.
    MsgItem makeReply(const MsgItem* request, const QV::MsgHeader* hdr, uint32_t cmd,
                      uint32_t length, const char* name);
    // Syncs and sends; true when the whole reply went out. Logs the outcome under `name`.
    bool sendReply(const MsgItem& reply, const char* name);
    // The request holds at least `need` bytes; otherwise logs and the caller drops it.
    bool requestHolds(const MsgItem* item, const QV::MsgHeader* hdr, uint64_t need);
    // The context named by ctx_id when it exists and belongs to the requester; logs and
    // answers null otherwise (no reply is due then).
    NNRuntime* checkContext(const MsgItem* item, const QV::MsgHeader* hdr);

    std::unique_ptr<RuntimeManager> runtime_manager;
    std::unique_ptr<PluginManager> plugin_manager;
    std::unique_ptr<MsgQueue> msg_queue;
    std::shared_ptr<QV::TransferServer> transfer_link;
    std::unique_ptr<pthread_t> msg_thread;
    std::atomic<bool> running{false};
    int64_t last_run_end_ms = 0;
    std::unique_ptr<ThreadPool> worker_pool;
    std::atomic<MsgItem*> current_msg{nullptr};
};

// The one service of the process; set by main, read by the crash report.
extern std::atomic<NNService*> service_instance;

int start_msg_thread(pthread_t* thread, NNService* service);
void* msg_thread_main(void* service);
int join_msg_thread(pthread_t* thread);
