// The inference and IOCTL handlers on arbitrary request bytes, in process: the dispatcher
// of a real service, with contexts over the reference runtime and a scripted context
// with more inputs, outputs and shape ranges than the protocol's tables hold. Replies go
// to a link that discards them; pool workers send MSG_FINISH as in the server.
//
// Input: records of [client][context pick][length lo][length hi] then that many request
// bytes (zero-padded to a header). A context pick below 0x80 replaces ctx_id with one of
// the contexts made for this input; otherwise the bytes' own ctx_id stays.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "model_builder.h"
#include "msg_header.h"
#include "nn_runtime.h"
#include "nn_service.h"
#include "one_device_link.h"
#include "runtime_manager.h"
#include "scripted_runtime.h"

namespace {

constexpr int kLinkType = CASCADE_DEVICE;  // replaced by the test seam
constexpr int kClients = 3;
// Runs asking for more than this are cut down, so that the fuzzer's memory limit is not
// what a run finds; the 32-bit length check is still reached with larger sums.
constexpr uint64_t kMaxOutputs = 64u << 20;

class FuzzService : public NNService {
  public:
    FuzzService() {
        qvtest::useOneDeviceLink<kLinkType, qvtest::SinkDevice<kLinkType>>();
        setUp(kLinkType, nullptr, /*start_thread=*/false);
    }
    RuntimeManager* registry() { return runtime_manager.get(); }
};

std::vector<uint8_t> model(bool several) {
    qvnn::ModelBuilder b;
    if (several) {
        const uint32_t x0 = b.input("x0", {1, 2});
        const uint32_t x1 = b.input("x1", {1, 2});
        b.output("sum", b.add(x0, x1));
        b.output("prod", b.mul(x0, x1));
    } else {
        const uint32_t x = b.input("x", {1, 4});
        b.shapes(x, {{1, 4}, {2, 4}});
        b.output("y", b.relu(b.fullyConnected(x, 3, std::vector<float>(12, 0.5f), {0, 1, 2})));
    }
    return b.build();
}

FuzzService& service() {
    static FuzzService* s = [] {
        setenv("QVNPU_RT_DIR", QV_NPU_RUNTIME_DIR, 0);
        // Held for the whole run: each context unloads its library when it goes, and the
        // fuzzer's coverage counters of an unloaded library would be left dangling.
        dlopen(QV_NPU_RUNTIME_DIR "/vazorerod.so", RTLD_NOW);
        return new FuzzService();
    }();
    return *s;
}

void dispatch(int client, std::vector<uint8_t> bytes) {
    auto buf = QV::TransferBuffer::create(255, bytes.size());
    if (!buf->data()) return;
    std::memcpy(buf->data(), bytes.data(), bytes.size());
    MsgItem item(client, buf);
    service().process_msg(&item);
}

// A context of the reference runtime for `client`, made by MSG_INIT.
void load(int client, bool several) {
    const std::vector<uint8_t> m = model(several);
    std::vector<uint8_t> r(MSG_HEADER_SIZE + m.size(), 0);
    auto* h = reinterpret_cast<QV::MsgHeader*>(r.data());
    h->magic = MSG_MAGIC;
    h->version = MSG_HEADER_VERSION;
    h->cmd = MSG_INIT;
    h->param = static_cast<uint32_t>(m.size());
    std::memcpy(r.data() + MSG_HEADER_SIZE, m.data(), m.size());
    dispatch(client, r);
}

// The scripted context: 130 inputs and outputs, 130 shape ranges of 600 rows.
int64_t addScripted(int client) {
    inftest::Script s;
    s.n_inputs = 130;
    s.output_sizes.assign(130, 8);
    auto* rt = new inftest::ScriptedRuntime(s);
    rt->client_fd = client;
    rt->init_flags = INIT_FLAG_PERF_DETAIL | INIT_FLAG_REPEAT_FIRST_FINISH;
    rt->repeat_first_finish = true;
    for (uint32_t i = 0; i < 130; ++i) {
        rt->input_attrs.push_back(inftest::make_attr(i, i));
        rt->output_attrs.push_back(inftest::make_attr(i, i + 7));
    }
    ShapeRange range;
    std::memset(&range, 0xEE, sizeof(range));
    range.shape_number = 600;
    range.n_dims = 40;
    rt->shape_ranges.assign(130, range);
    rt->has_shape_ranges = true;
    MeanScaleRecord ms;
    std::memset(&ms, 0, sizeof(ms));
    ms.n = 1000;
    rt->mean_scales.assign(130, ms);
    rt->mem_detail.assign("memory", 6);
    rt->dump_dir = "/nonexistent/dumps";
    return service().registry()->addRuntime(rt);
}

uint64_t outputsAsked(const std::vector<uint8_t>& r, NNRuntime* rt) {
    if (r.size() < RUN_COUNT_OFFSET + 4) return 0;
    const uint32_t n = QV::getU32(r.data() + RUN_COUNT_OFFSET);
    uint64_t sum = 0;
    if (n == 0 && rt != nullptr) {
        for (uint64_t i = 0; i < rt->n_output && i < MAX_OUTPUT_NUM; ++i) {
            sum += static_cast<uint32_t>(rt->output_sizes[i]);
        }
    }
    for (uint32_t i = 0; i < n && i < MSG_MAX_TENSORS; ++i) {
        if (RUN_SIZES_OFFSET + 4 * i + 4 > r.size()) break;
        sum += QV::getU32(r.data() + RUN_SIZES_OFFSET + 4 * i);
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzService& svc = service();
    // Contexts of this input. Ids are handed out in order, so the loaded ones took the
    // ids just below the scripted one.
    for (int client = 0; client < kClients; ++client) load(client, client == 1);
    std::vector<int64_t> contexts{addScripted(2)};
    for (int64_t id = contexts[0] - kClients; id < contexts[0]; ++id) {
        if (id > 0 && svc.registry()->getRuntime(static_cast<uint32_t>(id))) contexts.push_back(id);
    }

    size_t pos = 0;
    while (pos + 4 <= size) {
        const int client = data[pos] % kClients;
        const uint8_t pick = data[pos + 1];
        size_t len = data[pos + 2] | (size_t{data[pos + 3]} << 8);
        pos += 4;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> r(data + pos, data + pos + len);
        pos += len;
        if (r.size() < MSG_HEADER_SIZE) r.resize(MSG_HEADER_SIZE, 0);
        auto* h = reinterpret_cast<QV::MsgHeader*>(r.data());
        h->magic = MSG_MAGIC;
        // Mostly the commands of these handlers.
        static const uint32_t kCmds[] = {MSG_INPUT, MSG_MULTI_INPUTS, MSG_RUN,   MSG_IOCTL,
                                         MSG_RUN,   MSG_IOCTL,        MSG_DEINIT};
        h->cmd = kCmds[h->cmd % (sizeof(kCmds) / sizeof(kCmds[0]))];
        if (pick < 0x80 && !contexts.empty()) h->ctx_id = contexts[pick % contexts.size()];
        if (h->cmd == MSG_RUN) {
            NNRuntime* rt = svc.registry()->getRuntime(QV::contextKey(h));
            const uint64_t asked = outputsAsked(r, rt);
            if (asked > kMaxOutputs && asked + MSG_FINISH_BASE_SIZE <= UINT32_MAX) continue;
        }
        dispatch(client, std::move(r));
    }

    // Every context goes, each once its run has been fetched.
    for (int client = 0; client < kClients; ++client) {
        while (svc.registry()->removeClientRuntime(client) == 0) {
        }
    }
    return 0;
}
