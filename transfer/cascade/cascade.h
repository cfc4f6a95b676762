// The cascade transport (CASCADE_DEVICE): one link made of two USB links, for chained
// boards. Messages come in through the USB device side (this board as the gadget of the
// host upstream) and go out through the USB host side (this board as the host of the
// board downstream). Each side is looked for by a reconnect thread of its own, once a
// second while it is away, and opened with each transport's own default (so the host side
// reaches only a board with the default serial); a side whose read or write fails is
// dropped and looked for again.
// Nothing in this system asks for this type; AUTO never picks it.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "cascade/cascade_state.h"
#include "transfer_context.h"
#include "transfer_interface.h"

class CascadeContext : public QV::TransferContext {
  public:
    CascadeContext();
    ~CascadeContext() override;
    // One new CascadeDevice: id "0", name "cascade-device", both sides away.
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override;
};

// The first device of `type` that opens with the transport's own default; null when there
// is none (said only when devices were found and none of them opened).
std::shared_ptr<TransferInterface> open_first_device(int type);

// The pauses of the cascade, in milliseconds.
struct CascadeTiming {
    int reconnect_poll_ms = 1000;  // between two looks for a side that is away
    int open_wait_ms = 3000;       // before open returns, for the sides to come
};

class CascadeDevice : public TransferInterface {
  public:
    CascadeDevice();
    // Closes: the reconnect threads are stopped and waited for.
    ~CascadeDevice() override;

    // Starts the two reconnect threads and returns 0 after the open wait (sooner when a
    // close comes meanwhile); 0 with a warning when open already; -1, and still closed,
    // when a thread cannot be created.
    int open(const char* spec) override;
    // Stops the reconnect threads at once (a thread inside a side's open finishes that
    // open first) and waits for them, then drops both sides. Always 0.
    int close() override;
    int reserved() override { return 0; }
    // The host side's write; -1 when closed or the host side is away. A failed write
    // drops the side.
    int write(std::shared_ptr<QV::TransferBuffer>* buf) override;
    // The device side's read; -1 when closed or the device side is away. A failed read
    // drops the side.
    int read(std::shared_ptr<QV::TransferBuffer>* out) override;

    // For tests: shorter pauses. Call before open.
    void setTiming(const CascadeTiming& timing) { timing_ = timing; }

  private:
    // Signals the reconnect threads to stop and joins those that run.
    void stopReconnecting();

    // The two sides, shared with the reconnect threads, which never touch the device.
    std::shared_ptr<CascadeState> state_;
    std::thread host_reconnect_;
    std::thread device_reconnect_;
    CascadeTiming timing_;
};
