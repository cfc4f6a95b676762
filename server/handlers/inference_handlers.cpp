// Inference handlers: MSG_INPUT, MSG_MULTI_INPUTS and MSG_RUN on the main thread, and the
// finish task that fetches a run's outputs and sends MSG_FINISH from a pool worker.
#include <cinttypes>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "nn_runtime.h"
#include "nn_service.h"
#include "runtime_manager.h"
#include "server_log.h"
#include "tensor_utils.h"
#include "thread_pool.h"

// What MSG_RUN hands to the pool: the reply with its slots described, the status reached
// on the main thread and the context, whose run lock the task gives back.
struct FinishTask {
    MsgItem reply;
    uint32_t status = ACK_SUCCESS;
    uint32_t n_outputs = 0;
    NNRuntime* ctx = nullptr;
};

namespace {

uint8_t* bytes_of(const MsgItem& msg) {
    return static_cast<uint8_t*>(msg.second->data());
}

void set_param(const MsgItem& reply, uint32_t value) {
    QV::putU32(bytes_of(reply) + offsetof(QV::MsgHeader, param), value);
}

// What the exception being handled says; for use inside a catch block.
const char* current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Gives a context's run lock back exactly once: where the finish task says, or when it
// leaves by any other way.
class RunLockReturn {
  public:
    explicit RunLockReturn(RunLock& lock) : lock_(&lock) {}
    ~RunLockReturn() { giveBack(); }
    RunLockReturn(const RunLockReturn&) = delete;
    RunLockReturn& operator=(const RunLockReturn&) = delete;

    void giveBack() {
        if (lock_ == nullptr) return;
        lock_->release();
        lock_ = nullptr;
    }

  private:
    RunLock* lock_;
};

}  // namespace

int NNService::process_msg_input(MsgItem* item, QV::MsgHeader* hdr, bool* sync_request) {
    NNRuntime* rt = checkContext(item, hdr);
    if (rt == nullptr) return -1;
    if (!requestHolds(item, hdr, INPUT_DATA_OFFSET)) return -1;
    uint8_t* base = reinterpret_cast<uint8_t*>(hdr);
    const uint32_t index = hdr->param;
    const uint32_t length = QV::getU32(base + INPUT_LENGTH_OFFSET);
    uint8_t* data = base + INPUT_DATA_OFFSET;
    SLOGD("MSG_INPUT: index=%d, data_len=%d, data=%p\n", index, length, data);
    // 129 indices, 0 to 128, are valid.
    if (index > MSG_MAX_TENSORS) {
        SLOGE("Client %d: invalid runtime input index:%d\n", rt->client_fd, index);
        return -1;
    }
    if (INPUT_DATA_OFFSET + uint64_t{length} > item->second->size()) {
        // The runtime never sees data that lies beyond the message; the input counts as
        // refused, so the next MSG_RUN is dropped.
        SLOGE("MSG_INPUT: data_len=%u beyond the message of %zu bytes\n", length,
              item->second->size());
        rt->input_status = ACK_INPUT_FAIL;
        return -1;
    }
    if (rt->input_buffers.size() < size_t{index} + 1) rt->input_buffers.resize(index + 1);
    std::shared_ptr<QV::TransferBuffer>& slot = rt->input_buffers[index];
    if (slot) {
        slot->sync();
        slot.reset();
    }
    // The data stays in the request buffer, without a copy, while the context keeps it.
    slot = item->second;
    *sync_request = false;
    if (rt->setInput(index, data, length) != 0) rt->input_status = ACK_INPUT_FAIL;
    return 0;
}

int NNService::process_msg_multi_inputs(MsgItem* item, QV::MsgHeader* hdr, bool* /*sync_request*/) {
    NNRuntime* rt = checkContext(item, hdr);
    if (rt == nullptr) return -1;
    if (!requestHolds(item, hdr, MULTI_DATA_OFFSET)) return -1;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(hdr);
    const uint8_t* data_area = base + MULTI_DATA_OFFSET;
    const uint32_t n = hdr->param;
    SLOGD("MSG_MULTI_INPUT: n_inputs=%d\n", n);
    if (n > MSG_MAX_TENSORS) {
        SLOGE("Client %d: invalid runtime input number:%d\n", rt->client_fd, n);
        return -1;
    }
    auto size_of = [base](uint64_t i) { return QV::getU32(base + MULTI_SIZES_OFFSET + 4 * i); };
    auto offset_of = [base](uint64_t i) { return QV::getU32(base + MULTI_OFFSETS_OFFSET + 4 * i); };
    for (uint32_t i = 0; i < n; ++i) {
        SLOGD(
            "MSG_MULTI_INPUT: input[%d]: data_size=%d, data_fmt = %s, data_type = %s, "
            "pass_through = %d,  data=%p\n",
            i, size_of(i), get_format_string(base[MULTI_FMTS_OFFSET + i]),
            get_type_string(base[MULTI_TYPES_OFFSET + i]), base[MULTI_PASS_OFFSET + i], data_area);
    }

    // One record per model input, whatever count the client gave. The arrays describe at
    // most 128 inputs and no data may lie beyond the message: anything else is refused as
    // the runtime refuses inputs.
    const uint64_t count = rt->n_input;
    int ret = -1;
    if (count > MSG_MAX_TENSORS) {
        SLOGE("MSG_MULTI_INPUT: model has %" PRIu64 " inputs, a request describes at most %u\n",
              count, MSG_MAX_TENSORS);
    } else {
        std::unique_ptr<qvnn_input[]> records(new (std::nothrow) qvnn_input[count]());
        if (!records) {
            SLOGE("MSG_MULTI_INPUT: malloc qvnn_input failed\n");
            return -1;
        }
        const uint64_t received = item->second->size();
        bool inside = true;
        for (uint32_t i = 0; i < count && inside; ++i) {
            const uint64_t end = MULTI_DATA_OFFSET + uint64_t{offset_of(i)} + size_of(i);
            if (end > received) {
                SLOGE("MSG_MULTI_INPUT: input[%d] ends at %" PRIu64
                      " beyond the message of %" PRIu64 " bytes\n",
                      i, end, received);
                inside = false;
                break;
            }
            qvnn_input& r = records[i];
            r.index = i;
            r.buf = const_cast<uint8_t*>(data_area) + offset_of(i);
            r.size = size_of(i);
            r.pass_through = base[MULTI_PASS_OFFSET + i];
            r.type = base[MULTI_TYPES_OFFSET + i];
            r.fmt = base[MULTI_FMTS_OFFSET + i];
        }
        if (inside) ret = rt->inputsSet(static_cast<uint32_t>(count), records.get());
    }
    if (ret == 0) return 0;

    rt->input_status = ACK_INPUT_FAIL;
    MsgItem reply =
        makeReply(item, hdr, MSG_SET_INPUT_ACK, MSG_SET_INPUT_ACK_SIZE, "MSG_SET_INPUT_ACK");
    if (reply.second) set_param(reply, static_cast<uint32_t>(rt->input_status));
    if (!sendReply(reply, "MSG_SET_INPUT_ACK")) runtime_manager->removeRuntime(rt);
    return -1;
}

int NNService::process_msg_run(MsgItem* item, QV::MsgHeader* hdr, bool* /*sync_request*/) {
    NNRuntime* rt = checkContext(item, hdr);
    if (rt == nullptr) return -1;
    if (!requestHolds(item, hdr, RUN_COUNT_OFFSET + 4)) return -1;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(hdr);
    uint32_t n = QV::getU32(base + RUN_COUNT_OFFSET);
    if (n != 0 && n <= MSG_MAX_TENSORS && !requestHolds(item, hdr, RUN_SIZES_OFFSET + 4 * n)) {
        return -1;
    }

    uint32_t status = static_cast<uint32_t>(rt->input_status);
    rt->input_status = 0;
    // An input was refused since the last run: this run is dropped, the next starts afresh.
    if (status == ACK_INPUT_FAIL) return -1;

    // The reply describes at most 128 outputs. More (asked for, or a model's full set) is
    // answered like an output that cannot be bound: no run, status 4, no slots.
    uint32_t sizes[MSG_MAX_TENSORS];
    const uint64_t wanted = n != 0 ? n : rt->n_output;
    if (wanted > MSG_MAX_TENSORS) {
        SLOGE("MSG_RUN: %" PRIu64 " outputs, a reply describes at most %u\n", wanted,
              MSG_MAX_TENSORS);
        status = ACK_OUTPUT_FAIL;
        n = 0;
    } else if (n == 0) {
        n = static_cast<uint32_t>(wanted);
        for (uint32_t i = 0; i < n; ++i) sizes[i] = static_cast<uint32_t>(rt->output_sizes[i]);
    } else {
        for (uint32_t i = 0; i < n; ++i) sizes[i] = QV::getU32(base + RUN_SIZES_OFFSET + 4 * i);
    }
    uint64_t length = MSG_FINISH_BASE_SIZE;
    for (uint32_t i = 0; i < n; ++i) length += sizes[i];
    if (length > UINT32_MAX) {
        SLOGE("MSG_RUN: reply of %" PRIu64 " bytes does not fit its length field\n", length);
        return -1;
    }

    auto task = std::make_shared<FinishTask>();
    task->reply = MsgItem(item->first, allocReply(static_cast<uint32_t>(length)));
    const std::shared_ptr<QV::TransferBuffer>& buf = task->reply.second;
    if (!buf || buf->data() == nullptr || buf->size() != length) {
        // No reply can carry this run's outputs: as after a failed MSG_FINISH send, the
        // context stays; the model is not run for nothing.
        SLOGE("Alloc %s failed! size=%" PRIu64 "\n", "MSG_FINISH", length);
        return -1;
    }
    // The slots are cleared by the finish task, behind what the outputs fill.
    uint8_t* reply = static_cast<uint8_t*>(buf->data());
    std::memset(reply, 0, FINISH_DATA_OFFSET);
    QV::initReplyHeader(reply, hdr, MSG_FINISH, static_cast<uint32_t>(length));
    std::memcpy(reply + offsetof(QV::MsgHeader, param), base + offsetof(QV::MsgHeader, param), 8);
    QV::putU32(reply + FINISH_COUNT_OFFSET, n);

    uint32_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        QV::putU32(reply + FINISH_SIZES_OFFSET + 4 * i, sizes[i]);
        QV::putU32(reply + FINISH_OFFSETS_OFFSET + 4 * i, offset);
        if (rt->bindOutput(i, reply + FINISH_DATA_OFFSET + offset, sizes[i]) != 0) {
            status = ACK_OUTPUT_FAIL;
            break;
        }
        offset += sizes[i];
    }

    // Holds the main thread while the previous run of this context is still being fetched.
    rt->run_lock.acquire();
    if (status == ACK_SUCCESS) {
        const int64_t start = now_us();
        status = rt->run() != 0 ? ACK_FAIL : ACK_SUCCESS;
        rt->run_time_us = now_us() - start;
        SLOGD("real run time:%ld ms\n", static_cast<long>(rt->run_time_us / 1000));
    }

    task->status = status;
    task->n_outputs = n;
    task->ctx = rt;
    try {
        worker_pool->enqueue([this, task] { finish_run(task.get()); });
    } catch (...) {
        // Nothing will fetch this run: give the lock back so the context stays usable.
        SLOGE("MSG_RUN: finish task not queued\n");
        rt->run_lock.release();
        return -1;
    }
    return 0;
}

std::unique_ptr<qvnn_output[]> NNService::allocOutputs(uint32_t n) {
    return std::unique_ptr<qvnn_output[]>(new (std::nothrow) qvnn_output[n]());
}

int NNService::finish_run(FinishTask* task) {
    SLOGD("enter get output thread\n");
    NNRuntime* rt = task->ctx;
    // The lock goes back on every way out, also past an exception nobody foresaw.
    RunLockReturn lock(rt->run_lock);
    const uint32_t n = task->n_outputs;
    uint8_t* reply = bytes_of(task->reply);
    uint8_t* slots = reply + FINISH_DATA_OFFSET;
    const size_t slots_size = task->reply.second->size() - FINISH_DATA_OFFSET;
    uint32_t status = task->status;
    int result = 0;

    // Set once every slot has been written; until then nothing of them may go out.
    bool filled = false;
    if (status == ACK_SUCCESS) {
        try {
            const int64_t start = now_ms();
            std::unique_ptr<qvnn_output[]> outputs = allocOutputs(n);
            if (!outputs) {
                // The client still gets its answer, so it is not left waiting for this run.
                SLOGE("MSG_FINISH: malloc qvnn_output failed\n");
                status = ACK_OUTPUT_FAIL;
                result = -1;
            } else {
                // A runtime that writes in place gets each output's slot as its destination.
                const bool in_place = rt->writesOutputsInPlace();
                for (uint32_t i = 0; i < n; ++i) {
                    outputs[i].index = i;
                    if (in_place) {
                        outputs[i].caller_buf = 1;
                        outputs[i].buf =
                            slots + QV::getU32(reply + FINISH_OFFSETS_OFFSET + 4 * i);
                        outputs[i].size = QV::getU32(reply + FINISH_SIZES_OFFSET + 4 * i);
                    }
                }
                if (rt->outputsGet(n, outputs.get()) != 0) status = ACK_OUTPUT_FAIL;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t size = QV::getU32(reply + FINISH_SIZES_OFFSET + 4 * i);
                    const uint32_t offset = QV::getU32(reply + FINISH_OFFSETS_OFFSET + 4 * i);
                    if (outputs[i].size != size) {
                        SLOGE(
                            "Output[%d] size not match, query OUTPUT_ATTR size = %d, but "
                            "qvnn_outputs_get buffer size = %d\n",
                            i, size, outputs[i].size);
                    }
                    uint32_t copied = 0;
                    if (outputs[i].buf != nullptr) {
                        copied = outputs[i].size < size ? outputs[i].size : size;
                        // Written in place already: only what lies behind it is cleared.
                        if (outputs[i].buf != slots + offset) {
                            std::memcpy(slots + offset, outputs[i].buf, copied);
                        }
                    }
                    std::memset(slots + offset + copied, 0, size - copied);
                }
                filled = true;
                if (rt->outputsRelease(n, outputs.get()) != 0) status = ACK_OUTPUT_FAIL;
                SLOGD("real getOutput time:%ldms\n", static_cast<long>(now_ms() - start));
            }
        } catch (...) {
            // A runtime's allocation, say: answered like records that cannot be had.
            SLOGE("MSG_FINISH: get output failed: %s\n", current_exception_text());
            status = ACK_OUTPUT_FAIL;
            result = -1;
        }
    }
    if (!filled) std::memset(slots, 0, slots_size);

    if (rt->init_flags & INIT_FLAG_PERF_DETAIL) {
        try {
            rt->perf_detail.reset();
            if (rt->queryPerfDetail() == nullptr) SLOGW("NO performance info!\n");
        } catch (...) {
            // A huge text length, say: no text, and the client learns the query failed.
            SLOGE("MSG_FINISH: query perf detail failed: %s\n", current_exception_text());
            rt->perf_detail.reset();
            status = ACK_OUTPUT_FAIL;
            result = -1;
        }
    }

    QV::putU32(reply + FINISH_STATUS_OFFSET, status);
    const int64_t send_start = now_ms();
    bool repeat = false;
    if (rt->first_finish_pending) {
        repeat = rt->repeat_first_finish;
        rt->first_finish_pending = false;
    }
    task->reply.second->sync();
    // Nothing of the context is touched from here on: it may be removed at once.
    lock.giveBack();
    SLOGD("leave get output lock mode!\n");

    for (int sends = repeat ? 2 : 1; sends > 0; --sends) {
        int sent = 0;
        try {
            sent = transfer_link->send(&task->reply);
        } catch (...) {
            SLOGE("MSG_FINISH: send failed: %s\n", current_exception_text());
        }
        if (sent > 0) {
            SLOGD("send %s success!\n", "MSG_FINISH");
        } else {
            SLOGD("send %s fail!\n", "MSG_FINISH");
        }
    }
    SLOGD("real send ack time:%ldms\n", static_cast<long>(now_ms() - send_start));
    task->reply = MsgItem();
    return result;
}
