// The dispatcher and the model lifecycle handlers on arbitrary request bytes, in process:
// a real service with the reference runtime, whose replies go to a link that discards
// them (or fails them, or whose reply storage cannot be had, as the input chooses).
//
// Input: records of [client][control][length lo][length hi] then that many request bytes.
// control bit 0-1: 0-2 replaces ctx_id with one of the contexts made so far, 3 keeps the
// bytes' own; bit 2: the magic is left as it came; bit 3: the command is left as it came
// (else it is one of the lifecycle commands); bit 4: sends fail; bit 5: reply storage
// fails. A request that the receive thread would drop (short, wrong magic) is dropped here.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "msg_header.h"
#include "nn_runtime.h"
#include "nn_service.h"
#include "one_device_link.h"
#include "runtime_manager.h"

namespace {

constexpr int kLinkType = CASCADE_DEVICE;  // replaced by the test seam
constexpr int kClients = 3;

bool g_fail_sends = false;
// Ids of the contexts that MSG_INIT reported made, read from the replies going out.
std::vector<int64_t> g_contexts;

// Takes every reply, or fails it when the input says so, and notes the contexts made.
class SinkDevice : public qvtest::SinkDevice<kLinkType> {
  public:
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override {
        const auto& b = *buffer;
        if (g_fail_sends) return TRANSFER_FAILED;
        if (b->size() >= MSG_HEADER_SIZE) {
            const auto* h = static_cast<const QV::MsgHeader*>(b->data());
            if (h->cmd == MSG_INIT_ACK && h->param == ACK_SUCCESS) g_contexts.push_back(+h->ctx_id);
        }
        return qvtest::SinkDevice<kLinkType>::write(buffer);
    }
};

class FuzzService : public NNService {
  public:
    FuzzService() {
        qvtest::useOneDeviceLink<kLinkType, SinkDevice>();
        setUp(kLinkType, nullptr, /*start_thread=*/false);
    }
    RuntimeManager* registry() { return runtime_manager.get(); }
    bool fail_alloc = false;

  protected:
    std::shared_ptr<QV::TransferBuffer> allocReply(uint32_t length) override {
        return QV::TransferBuffer::create(255, fail_alloc ? 0 : length);
    }
};

FuzzService& service() {
    static FuzzService* s = [] {
        setenv("QVNPU_RT_DIR", QV_NPU_RUNTIME_DIR, 0);
        // Held for the whole run: each context unloads the library when it goes, and the
        // fuzzer's coverage counters of an unloaded library would be left dangling.
        dlopen(QV_NPU_RUNTIME_DIR "/vazorerod.so", RTLD_NOW);
        return new FuzzService();
    }();
    return *s;
}

// Dump mode writes system properties and a dump tree, and a model path makes the runtime
// read a file named by the input: neither belongs in a fuzz run.
constexpr uint32_t kFlagsKept = ~(INIT_FLAG_DUMP | INIT_FLAG_DUMP_QUANT | INIT_FLAG_MODEL_PATH);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzService& svc = service();
    std::vector<int64_t>& contexts = g_contexts;
    contexts.clear();
    size_t pos = 0;
    while (pos + 4 <= size) {
        const int client = data[pos] % kClients;
        const uint8_t control = data[pos + 1];
        size_t len = data[pos + 2] | (size_t{data[pos + 3]} << 8);
        pos += 4;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> r(data + pos, data + pos + len);
        pos += len;
        if (r.size() < 4) continue;
        auto* h = reinterpret_cast<QV::MsgHeader*>(r.data());
        if (!(control & 0x04)) QV::putU32(r.data(), MSG_MAGIC);
        // What the receive thread lets through.
        if (r.size() < MSG_HEADER_SIZE || QV::getU32(r.data()) != MSG_MAGIC) continue;
        if (!(control & 0x08)) {
            static const uint32_t kCmds[] = {
                MSG_INIT, MSG_DEINIT, MSG_SET_CORE, MSG_SET_INPUT_SHAPE, MSG_VER, MSG_INIT, 6};
            h->cmd = kCmds[h->cmd % (sizeof(kCmds) / sizeof(kCmds[0]))];
        }
        if ((control & 0x03) != 3 && !contexts.empty()) {
            h->ctx_id = contexts[(control & 0x03) % contexts.size()];
        }
        if (h->cmd == MSG_INIT) h->flags &= kFlagsKept;
        g_fail_sends = (control & 0x10) != 0;
        svc.fail_alloc = (control & 0x20) != 0;

        auto buf = QV::TransferBuffer::create(10, r.size());
        if (!buf->data()) continue;
        std::memcpy(buf->data(), r.data(), r.size());
        MsgItem item(client, buf);
        svc.process_msg(&item);
        // A client's closing item now and then.
        if (control & 0x40) {
            MsgItem closing(client, nullptr);
            svc.process_msg(&closing);
        }
    }
    g_fail_sends = false;
    svc.fail_alloc = false;
    for (int client = 0; client < kClients; ++client) {
        while (svc.registry()->removeClientRuntime(client) == 0) {
        }
    }
    return 0;
}
