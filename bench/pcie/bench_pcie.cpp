// Messages from a root-complex PCIeDevice to an endpoint PCIeDevice through the simulated
// endpoint driver, against a memcpy of the same bytes in the same run. The simulated DMA
// is itself one memcpy, so the ratio of a transport row to the memcpy row of its size is
// the transport's own cost: the copies into and out of the window, the requests, the
// waits and the received buffer.
//   SameThread: one thread writes a message, then reads it (up to 8 parts fit the slots).
//   Threaded:   a receiver thread reads while the sender writes, each message waited for.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pcie_simulator.h"
#include "transfer_header.h"

namespace {

using qvtest::PCIeEnd;

std::shared_ptr<QV::TransferBuffer> message(size_t size) {
    auto buffer = QV::TransferBuffer::create(AUTO, size);
    memset(buffer->data(), 'x', size);
    TransferHeader h{TRANSFER_CMD_SEND,  1, PEER_STATUS_READY, static_cast<uint32_t>(size), 0,
                     ~TRANSFER_CMD_SEND, 0};
    memcpy(buffer->header(), &h, sizeof(h));
    return buffer;
}

struct Ends {
    Ends() {
        rc->open(nullptr);
        ep->open(nullptr);
    }
    qvtest::PCIeSimulator sim;
    std::shared_ptr<PCIeDevice> rc = sim.device(PCIeEnd::RC);
    std::shared_ptr<PCIeDevice> ep = sim.device(PCIeEnd::EP);
};

// The message's payload copied into a slot's data area, as the sender's first copy does.
void BM_Memcpy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto from = message(size);
    // Page-aligned, as the window's mapping is: memcpy's speed on some machines depends on
    // how source and target lie to each other.
    std::unique_ptr<uint8_t, decltype(&free)> window(
        static_cast<uint8_t*>(aligned_alloc(4096, PCIE_WINDOW_SIZE)), &free);
    uint8_t* slot_data = window.get() + QV::TransferBuffer::kHeaderSize;
    for (auto _ : state) {
        memcpy(slot_data, from->data(), size);
        benchmark::DoNotOptimize(slot_data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PCIeSameThread(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    Ends ends;
    auto sent = message(size);
    for (auto _ : state) {
        std::shared_ptr<QV::TransferBuffer> got;
        if (ends.rc->write(&sent) != size || ends.ep->read(&got) != size) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_PCIeThreaded(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    Ends ends;
    std::mutex mutex;
    std::condition_variable arrived;
    int64_t received = 0;
    std::thread receiver([&] {
        for (;;) {
            std::shared_ptr<QV::TransferBuffer> got;
            if (ends.ep->read(&got) != size) return;
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            arrived.notify_one();
        }
    });
    auto sent = message(size);
    int64_t sent_count = 0;
    for (auto _ : state) {
        if (ends.rc->write(&sent) != size) {
            state.SkipWithError("write failed");
            break;
        }
        ++sent_count;
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [&] { return received == sent_count; });
    }
    ends.ep->close();
    receiver.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void small_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {4 << 10, 64 << 10, 1 << 20, 4 << 20}) b->Arg(size);
    b->UseRealTime();
}

void large_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {1 << 20, 4 << 20, 16 << 20}) b->Arg(size);
    b->UseRealTime();
}

BENCHMARK(BM_Memcpy)->Apply(small_sizes)->Arg(16 << 20);
BENCHMARK(BM_PCIeSameThread)->Apply(small_sizes);
BENCHMARK(BM_PCIeThreaded)->Apply(large_sizes);

}  // namespace

BENCHMARK_MAIN();
