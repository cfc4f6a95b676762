// Payload allocation through the buffer pool against the heap, for the block sizes
// messages use (4 KiB .. 16 MiB): a bare alloc/free pair, and a whole transfer buffer
// (header block + payload) created and dropped, as every message does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer_pool.h"
#include "transfer_buffer.h"

namespace {

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size = 4 << 10; size <= 16 << 20; size *= 4) b->Arg(size);
}

// A private pool with room for the largest block and its record.
BufferPool& bench_pool() {
    static BufferPool pool(32u << 20);
    return pool;
}

void BM_PoolAllocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    BufferPool& pool = bench_pool();
    for (auto _ : state) {
        void* p = pool.alloc(size, 8);
        benchmark::DoNotOptimize(p);
        static_cast<char*>(p)[0] = 1;
        pool.free(p);
    }
}

void BM_MallocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        static_cast<char*>(p)[0] = 1;
        std::free(p);
    }
}

// The pool with eight other blocks live and holes between them, so alloc walks a list.
void BM_PoolAllocFreeFragmented(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    BufferPool& pool = bench_pool();
    std::vector<void*> live;
    for (int i = 0; i < 16; ++i) live.push_back(pool.alloc(1024, 8));
    for (size_t i = 0; i < live.size(); i += 2) pool.free(live[i]);
    for (auto _ : state) {
        void* p = pool.alloc(size, 8);
        benchmark::DoNotOptimize(p);
        static_cast<char*>(p)[0] = 1;
        pool.free(p);
    }
    for (size_t i = 1; i < live.size(); i += 2) pool.free(live[i]);
}

void BM_TransferBufferPool(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto buffer = QV::TransferBuffer::create(255, size);
        benchmark::DoNotOptimize(buffer->data());
    }
}

// The same buffers while the process pool is taken up, so every payload comes from the
// heap: the transfer buffer's own fallback path.
void BM_TransferBufferHeap(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    void* hog = buffer_pool().alloc(BufferPool::kDefaultCapacity - 16, 8);
    for (auto _ : state) {
        auto buffer = QV::TransferBuffer::create(255, size);
        benchmark::DoNotOptimize(buffer->data());
    }
    if (!hog) state.SkipWithError("the process pool was in use");
    buffer_pool().free(hog);
}

// Message traffic: sizes from 4 KiB to 4 MiB in turn, three of them alive at a time (a
// queued request, the one being handled, its reply).
constexpr size_t kMixed[] = {4 << 10, 1 << 20, 64 << 10, 4 << 20, 16 << 10, 256 << 10};

template <typename Alloc, typename Free>
void mixed(benchmark::State& state, Alloc alloc, Free release) {
    void* live[3] = {nullptr, nullptr, nullptr};
    size_t turn = 0;
    for (auto _ : state) {
        void*& slot = live[turn % 3];
        if (slot) release(slot);
        slot = alloc(kMixed[turn % (sizeof(kMixed) / sizeof(kMixed[0]))]);
        benchmark::DoNotOptimize(slot);
        static_cast<char*>(slot)[0] = 1;
        ++turn;
    }
    for (void* p : live) {
        if (p) release(p);
    }
}

void BM_PoolMixed(benchmark::State& state) {
    BufferPool& pool = bench_pool();
    mixed(
        state, [&pool](size_t n) { return pool.alloc(n, 8); }, [&pool](void* p) { pool.free(p); });
}

void BM_MallocMixed(benchmark::State& state) {
    mixed(
        state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

BENCHMARK(BM_PoolAllocFree)->Apply(Sizes);
BENCHMARK(BM_MallocFree)->Apply(Sizes);
BENCHMARK(BM_PoolAllocFreeFragmented)->Apply(Sizes);
BENCHMARK(BM_TransferBufferPool)->Apply(Sizes);
BENCHMARK(BM_TransferBufferHeap)->Apply(Sizes);
BENCHMARK(BM_PoolMixed);
BENCHMARK(BM_MallocMixed);

}  // namespace

BENCHMARK_MAIN();
