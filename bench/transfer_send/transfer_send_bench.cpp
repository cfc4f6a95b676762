// QV::TransferServer::send against the writes it makes: a link whose device takes every
// write at once (the cost of the send itself: lock, handle check, header, signal mask),
// the same link over a socket pair drained by a thread, and the header block and payload
// written to such a pair directly. Compare the rows of a size.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "one_device_link.h"
#include "socket/socket_pair.h"
#include "socket_utils.h"
#include "transfer_server.h"

namespace {

constexpr int kSinkType = CASCADE_DEVICE;  // replaced by the test seam
constexpr int kPairType = PCIE;            // replaced by the test seam
constexpr int kBlock = static_cast<int>(QV::TransferBuffer::kHeaderSize);

// The pair end that the next link of kPairType opens.
int g_pair_fd = -1;

class PairEnd : public SocketPairDevice {
  public:
    int open(const char*) override {
        return SocketPairDevice::open(("fd:" + std::to_string(g_pair_fd)).c_str());
    }
};

// Reads whole frames (header block, then data_length bytes) until the stream ends.
void drain_frames(int fd) {
    std::vector<char> buffer;
    std::vector<char> block(kBlock);
    while (recv_all(fd, block.data(), kBlock) == kBlock) {
        uint32_t length = 0;
        std::memcpy(&length, block.data() + 12, sizeof(length));
        buffer.resize(length);
        if (length > 0 && recv_all(fd, buffer.data(), static_cast<int>(length)) <= 0) return;
    }
}

std::shared_ptr<QV::TransferBuffer> payload(size_t size) {
    auto buffer = QV::TransferBuffer::create(255, size);
    std::memset(buffer->data(), 'x', size);
    return buffer;
}

void BM_SendToSink(benchmark::State& state) {
    qvtest::useOneDeviceLink<kSinkType, qvtest::SinkDevice<kSinkType>>();
    auto link = QV::TransferServer::create();
    link->open(kSinkType, nullptr);
    QV::TransferMessage message(1, payload(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(link->send(&message));
}

// A socket pair whose end 1 a thread drains of whole frames; end 0 is the caller's to
// write and to close, which ends the drain.
class DrainedPair {
  public:
    explicit DrainedPair(benchmark::State& state) {
        int fds[2];
        if (fd_socketpair(fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        end0_ = fds[0];
        end1_.reset(fds[1]);
        drain_ = std::thread([this] { drain_frames(end1_.get()); });
    }
    ~DrainedPair() {
        if (drain_.joinable()) drain_.join();
    }
    // -1 when the pair could not be made.
    int end0() const { return end0_; }

  private:
    int end0_ = -1;
    UniqueFd end1_;
    std::thread drain_;
};

void BM_SendToSocketPair(benchmark::State& state) {
    DrainedPair pair(state);
    if (pair.end0() < 0) return;
    g_pair_fd = pair.end0();  // the link's pair end takes it over
    qvtest::useOneDeviceLink<kPairType, PairEnd>();
    auto link = QV::TransferServer::create();
    link->open(kPairType, nullptr);
    QV::TransferMessage message(1, payload(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        if (link->send(&message) <= 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    link.reset();  // closes end 0
}

void BM_WriteToSocketPair(benchmark::State& state) {
    DrainedPair pair(state);
    if (pair.end0() < 0) return;
    UniqueFd sender(pair.end0());
    auto buffer = payload(static_cast<size_t>(state.range(0)));
    auto* header = static_cast<uint8_t*>(buffer->header());
    const uint32_t length = static_cast<uint32_t>(buffer->size());
    std::memcpy(header + 12, &length, sizeof(length));
    for (auto _ : state) {
        if (send_all(sender.get(), header, kBlock) != kBlock ||
            send_all(sender.get(), buffer->data(), static_cast<int>(length)) <= 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    sender.reset();
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {112, 4 << 10, 64 << 10}) b->Arg(size);
    b->UseRealTime();
}

BENCHMARK(BM_SendToSink)->Apply(sizes);
BENCHMARK(BM_SendToSocketPair)->Apply(sizes);
BENCHMARK(BM_WriteToSocketPair)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
