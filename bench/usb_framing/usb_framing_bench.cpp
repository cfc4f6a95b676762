// Messages of one size through a FIFO to a receiver thread, two ways in the same run:
// the USB framing through the gadget's endpoint calls (a handle whose bulk endpoints are
// the FIFO's two ends; a new buffer per received message, as the transport makes), and a
// plain write / read loop of the same bytes (header block and whole payload blocks) into
// a buffer made once. Compare the two rows of a size: their ratio is the framing's cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socket_utils.h"
#include "transfer_header.h"
#include "transfer_interface.h"
#include "usb_device/usb_ffs_calls.h"
#include "usb_device/usb_ffs_handle.h"
#include "usb_device/usb_framing.h"

namespace {

// A FIFO in a folder of its own, open at both ends.
class Fifo {
  public:
    Fifo() {
        char dir[] = "/tmp/qv-usb-bench-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        path_ = dir_ + "/ep";
        if (mkfifo(path_.c_str(), 0600) != 0) return;
        // The read end first and without waiting, so opening the write end does not block.
        reader_.reset(fd_open_cloexec(path_.c_str(), O_RDONLY | O_NONBLOCK));
        writer_.reset(fd_open_cloexec(path_.c_str(), O_WRONLY));
        if (reader_.ok()) fcntl(reader_.get(), F_SETFL, 0);
    }
    ~Fifo() {
        reader_.reset();
        writer_.reset();
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    bool ok() const { return reader_.ok() && writer_.ok(); }
    int reader() const { return reader_.get(); }
    int writer() const { return writer_.get(); }
    void closeWriter() { writer_.reset(); }

  private:
    std::string dir_, path_;
    UniqueFd reader_, writer_;
};

std::shared_ptr<QV::TransferBuffer> message(size_t size) {
    auto b = QV::TransferBuffer::create(USB_DEVICE, size);
    if (size > 0) std::memset(b->data(), 'x', size);
    TransferHeader h{};
    h.command = TRANSFER_CMD_SEND;
    h.peer_status = PEER_STATUS_READY;
    h.data_length = static_cast<uint32_t>(size);
    h.magic = ~TRANSFER_CMD_SEND;
    std::memcpy(b->header(), &h, sizeof(h));
    return b;
}

void BM_UsbFraming(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Fifo fifo;
    if (!fifo.ok()) {
        state.SkipWithError("no FIFO");
        return;
    }
    // A handle of the benchmark's own, its endpoints the FIFO's ends.
    UsbFfsHandle handle;
    handle.read.store(usb_ffs_read);
    handle.write.store(usb_ffs_write);
    handle.bulk_out.store(fifo.reader());
    handle.bulk_in.store(fifo.writer());

    std::thread drain([&] {
        for (;;) {
            UsbFfsCalls calls(&handle);
            std::shared_ptr<QV::TransferBuffer> got;
            if (usb_frame_receive(calls, USB_DEVICE, &got) != static_cast<int>(size)) return;
        }
    });
    auto m = message(size);
    for (auto _ : state) {
        UsbFfsCalls calls(&handle);
        if (usb_frame_send(calls, *m) != static_cast<int>(size)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    // An empty message ends the receiver (a 0-byte read, as at the FIFO's end, is retried).
    UsbFfsCalls calls(&handle);
    usb_frame_send(calls, *message(0));
    drain.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

template <typename Char, typename Io>
bool plain_loop(int fd, Char* bytes, size_t length, Io io) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = io(fd, bytes + done, length - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void BM_PlainWriteRead(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t wire = 1024 + usb_blocks_size(size);
    Fifo fifo;
    if (!fifo.ok()) {
        state.SkipWithError("no FIFO");
        return;
    }
    std::thread drain([&] {
        std::vector<char> buffer(wire);
        while (plain_loop(fifo.reader(), buffer.data(), wire, ::read)) {
        }
    });
    std::vector<char> data(wire, 'x');
    for (auto _ : state) {
        if (!plain_loop(fifo.writer(), data.data(), wire, ::write)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    fifo.closeWriter();
    drain.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {1 << 10, 64 << 10, 1 << 20, (1 << 20) + 1, 4 << 20, 16 << 20}) {
        b->Arg(size);
    }
    b->UseRealTime();
}

BENCHMARK(BM_UsbFraming)->Apply(sizes);
BENCHMARK(BM_PlainWriteRead)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
