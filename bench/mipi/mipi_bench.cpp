// Frames through the MIPI transport on the simulated card and capture device (one write
// and one read per frame, the capture looping the shown frame back) against a plain memcpy
// of the same frames. The write's copy of the payload is the only copy the transport makes;
// the ratio of the two rows of a size is what the commit, the capture requests, the ring
// and the locks cost on top of it.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "mipi/mipi_settings.h"
#include "mipi_rig.h"

namespace {

using Buffer = std::shared_ptr<QV::TransferBuffer>;

uint16_t width_of(const benchmark::State& state) {
    return static_cast<uint16_t>(state.range(0));
}
uint16_t height_of(const benchmark::State& state) {
    return static_cast<uint16_t>(state.range(1));
}

// RGB332 frames: one byte per pixel, rows of whole 64-byte pitches.
size_t frame_bytes(const benchmark::State& state) {
    return (width_of(state) + 63) / 64 * 64 * size_t{height_of(state)};
}

void BM_MipiWriteRead(benchmark::State& state) {
    mipisim::restore_mipi_settings();
    mipisim::CaptureModel loopback;
    loopback.auto_capture = true;
    mipisim::MipiRig rig(mipisim::CardModel::standard(width_of(state), height_of(state)), loopback);
    if (mipisim::open_quietly(&rig, "mipi:size=[0,0],mode=[1,0,1],crop=[0,0,0,0,0]") != 0) {
        state.SkipWithError("open failed");
        return;
    }
    Buffer payload = QV::TransferBuffer::create(255, frame_bytes(state));
    std::memset(payload->data(), 0x42, payload->size());
    for (auto _ : state) {
        Buffer frame;
        if (rig.device.read(&frame) != 0 || rig.device.write(&payload) != 0) {
            state.SkipWithError("frame lost");
            break;
        }
        benchmark::DoNotOptimize(frame->data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload->size()));
    mipisim::OutputCapture quiet;
    rig.device.close();
}

// Four frames of the same kind of memory as the transport's: shared mappings of memfds.
class MappedFrames {
  public:
    explicit MappedFrames(size_t size) : size_(size) {
        for (void*& frame : frames_) {
            UniqueFd fd(memfd_create("qv-bench-frame", MFD_CLOEXEC));
            if (!fd.ok() || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) continue;
            void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            if (map != MAP_FAILED) frame = map;
        }
    }
    ~MappedFrames() {
        for (void* frame : frames_) {
            if (frame) munmap(frame, size_);
        }
    }
    bool ok() const {
        for (void* frame : frames_) {
            if (!frame) return false;
        }
        return true;
    }
    void* operator[](size_t i) const { return frames_[i]; }

  private:
    size_t size_;
    void* frames_[4] = {};
};

void BM_Memcpy(benchmark::State& state) {
    Buffer source = QV::TransferBuffer::create(255, frame_bytes(state));
    std::memset(source->data(), 0x42, source->size());
    MappedFrames frames(source->size());
    if (!frames.ok()) {
        state.SkipWithError("no frame memory");
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        std::memcpy(frames[next], source->data(), source->size());
        benchmark::DoNotOptimize(frames[next]);
        next = (next + 1) % 4;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source->size()));
}

void frame_sizes(benchmark::internal::Benchmark* b) {
    b->Args({64, 32})->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160});
}

BENCHMARK(BM_MipiWriteRead)->Apply(frame_sizes);
BENCHMARK(BM_Memcpy)->Apply(frame_sizes);

}  // namespace

BENCHMARK_MAIN();
