// Echo round trips of one message size, two ways in the same run:
//   UsbLink     the USB host transport sends to the board side (the USB device transport
//               on the gadget function), which sends it back; both are in this process,
//               joined by the kernel's dummy_hcd, FunctionFS and libusb.
//   SocketPair  the same bytes written to a raw socket pair, read by an echo thread and
//               written back.
// Needs a kernel with the gadget g1 set up and unbound (the VM of tests/vm); without one
// it says so and runs nothing. Bytes count both ways.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "transfer_server.h"

namespace {

constexpr const char* kHostDevice = "/sys/bus/usb/devices/1-1";

std::shared_ptr<QV::TransferServer> board_link;
std::shared_ptr<QV::TransferServer> host_link;

bool waitFor(const char* path, int ms) {
    for (int waited = 0; access(path, F_OK) != 0; waited += 10) {
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Opens both ends of the link; the board echoes on a thread of its own until the link
// closes.
bool openUsbLink() {
    board_link = QV::TransferServer::create();
    if (board_link->open(USB_DEVICE, nullptr) < 0) return false;
    if (!waitFor(kHostDevice, 60000)) return false;
    host_link = QV::TransferServer::create();
    if (host_link->open(USB_HOST, nullptr) < 0) return false;
    std::thread([] {
        QV::TransferMessage m;
        while (board_link->recv(&m) > 0 && board_link->send(&m) > 0) {
        }
    }).detach();
    return true;
}

void UsbLink(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto buffer = QV::TransferBuffer::create(255, size);
    std::memset(buffer->data(), 'u', size);
    const QV::TransferMessage out(1, buffer);
    for (auto _ : state) {
        QV::TransferMessage back;
        if (host_link->send(&out) != static_cast<int>(size) ||
            host_link->recv(&back) != static_cast<int>(size)) {
            state.SkipWithError("the link failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

bool moveAll(int fd, uint8_t* p, size_t n, bool reading) {
    while (n > 0) {
        const ssize_t r = reading ? read(fd, p, n) : write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void SocketPair(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([fd = fds[1], size] {
        std::vector<uint8_t> b(size);
        while (moveAll(fd, b.data(), size, true) && moveAll(fd, b.data(), size, false)) {
        }
    });
    std::vector<uint8_t> out(size, 's'), back(size);
    for (auto _ : state) {
        if (!moveAll(fds[0], out.data(), size, false) ||
            !moveAll(fds[0], back.data(), size, true)) {
            state.SkipWithError("the socket pair failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(4096)->Arg(64 * 1024)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
}

BENCHMARK(UsbLink)->Apply(sizes);
BENCHMARK(SocketPair)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!openUsbLink()) {
        std::fprintf(stderr, "usb_link_bench: no USB link here (it runs in the VM of tests/vm)\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // The board's echo thread still waits in its read, which only the end of the process
    // ends: leave without running static destructors under it.
    std::fflush(stdout);
    std::cout.flush();
    _exit(0);
}
