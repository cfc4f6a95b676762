// A simulator of the PCIe endpoint driver, for tests and benchmarks: two ends, root complex
// and endpoint, each with its own 16 MiB window, joined as the driver joins two boards.
// A PCIeDevice built on one end's operations table talks to a device on the other end as
// to a real peer:
//   - its descriptor is an eventfd that is readable while a receive slot holds a part, and
//     its wait for writing polls a second eventfd that is readable while the peer has a
//     free slot, so the device's own waits block and time out for real;
//   - START_DMA copies the byte count from the local slot into the slot of that index in
//     the same half of the peer's window and marks it ready there; SET_LOCAL_READ frees it
//     for the sender. The copy is synchronous, so local send slots are always free;
//   - each window is a memfd that every mmap maps anew and munmap really unmaps, so a
//     device that touched its window after close would fault.
// Injections (failing requests, waits, opens and maps; empty bitmaps; parts that complete
// out of order) and a log of every request with its records show what the device did.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pcie/pcie_device.h"
#include "pcie/pcie_driver.h"
#include "soc_root.h"
#include "socket_utils.h"

namespace qvtest {

enum class PCIeEnd { RC = 0, EP = 1 };

// One request as an end's driver saw it.
struct PCIeRequestLog {
    unsigned long request;
    PCIeDmaRequest in;   // the record as passed
    PCIeDmaRequest out;  // the record as handed back
    int result;
};

class PCIeSimulator {
  public:
    PCIeSimulator();
    // Devices built on the simulator must be gone first.
    ~PCIeSimulator();

    PCIeDriverOps& ops(PCIeEnd end);
    // A root (soc_info.h) whose files make SoC identification choose this end's mode: the
    // endpoint's device tree is compatible with "qv5971x-npu", the root complex's has
    // nothing.
    const std::string& socRoot(PCIeEnd end) const;
    // A new device named "/dev/pcie-dev" on `end`, in that end's mode.
    std::shared_ptr<PCIeDevice> device(PCIeEnd end);

    // Injections, counted from now on.
    // The nth call (1: the next) of `request` on `end` fails with `error` and changes
    // nothing.
    void failRequest(PCIeEnd end, unsigned long request, int nth, int error);
    // Opens, maps or waits on `end` fail with `error` until it is set to 0. A wait that
    // is blocked already sees it when it times out.
    void failOpen(PCIeEnd end, int error);
    void failMmap(PCIeEnd end, int error);
    void failWaits(PCIeEnd end, int error);
    // The next `count` answers to the bitmap request `request` on `end` offer no slot,
    // while the descriptor stays ready.
    void emptyBitmaps(PCIeEnd end, unsigned long request, int count);
    // Local send slots of `end` in `mask` are reported busy and refused by START_DMA.
    void busyLocalSlots(PCIeEnd end, uint32_t mask);
    // While on, every part but the last of a message completes only after the part sent
    // next, once the receiver has been shown a ready bitmap without it. Off completes a
    // part kept back at once.
    void reorderParts(bool on);
    // Descriptors handed to devices from now on are numbered 1024 or above (the caller
    // raises RLIMIT_NOFILE).
    void highDescriptors(bool on);

    // What the ends saw.
    std::vector<PCIeRequestLog> requests(PCIeEnd end) const;
    void clearRequests();
    // Ready bitmaps handed to a receiver while a part of the same half was kept back.
    int overtakenLooks() const;
    // Waits on the descriptor begun so far.
    int waits(PCIeEnd end) const;
    // True once `count` waits on the descriptor of `end` have begun, false when that has
    // not happened within timeout_ms.
    bool awaitWaits(PCIeEnd end, int count, int timeout_ms) const;
    // Windows unmapped while a wait on that end's descriptor was still in progress.
    int unmapsWhileWaiting(PCIeEnd end) const;
    int openDescriptors(PCIeEnd end) const;
    int mappings(PCIeEnd end) const;
    int lastOpenFlags(PCIeEnd end) const;
    // Receive slots of `end` that hold a part (kept back ones not included).
    uint32_t readyBitmap(PCIeEnd end) const;
    // Receive slot `slot` of `end` in the driver's own view of the window: what the peer's
    // DMA wrote, for tests that forge or inspect a part.
    uint8_t* receiveSlot(PCIeEnd end, int slot);

    PCIeSimulator(const PCIeSimulator&) = delete;
    PCIeSimulator& operator=(const PCIeSimulator&) = delete;

  private:
    struct End;
    class EndOps;

    End& end(PCIeEnd which) { return *ends_[static_cast<int>(which)]; }
    const End& end(PCIeEnd which) const { return *ends_[static_cast<int>(which)]; }
    End& peer(const End& of);
    // A field of an end, read or written under mutex_.
    template <typename T>
    T get(PCIeEnd which, T End::*field) const;
    template <typename T>
    void set(PCIeEnd which, T End::*field, T value);
    // Sets each descriptor's readiness from the slot state; with mutex_ held.
    void syncLevels();
    int startDma(End& sender, const PCIeDmaRequest& record);
    int ioctl(End& end, unsigned long request, PCIeDmaRequest* record);

    mutable std::mutex mutex_;
    mutable std::condition_variable wait_begun_;
    std::unique_ptr<End> ends_[2];
    bool reorder_ = false;
    bool high_descriptors_ = false;
    int overtaken_looks_ = 0;
    SocRoot soc_roots_[2];
};

// From its construction to its end, links opened as PCIE through the factory get these
// devices, one per enumeration, in order; an enumeration after the last finds none.
class PCIeSimTransport {
  public:
    explicit PCIeSimTransport(std::vector<std::shared_ptr<TransferInterface>> devices);
    ~PCIeSimTransport();
    PCIeSimTransport(const PCIeSimTransport&) = delete;
    PCIeSimTransport& operator=(const PCIeSimTransport&) = delete;
};

}  // namespace qvtest
