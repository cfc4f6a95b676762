// The PCIe transport (PCIE): framed messages between two boards joined by PCIe, through
// the endpoint driver's character device "/dev/pcie-dev" and its shared 16 MiB window
// (pcie_driver.h). Which half of the window a side writes follows from its SoC: the
// endpoint side (chip 5906, or a device tree compatible with "qv5971x-npu") writes the
// upper half, the root-complex side the lower one. A message goes as parts of at most
// PCIE_PART_MAX payload bytes, one per slot, each behind its own copy of the header block.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pcie/pcie_driver.h"
#include "transfer_context.h"
#include "transfer_interface.h"

// The endpoint driver's node, found as this entry of this folder.
constexpr const char* PCIE_DEVICE_DIR = "/dev";
constexpr const char* PCIE_DEVICE_ENTRY = "pcie-dev";
// "/dev/pcie-dev": its presence makes an AUTO open look for PCIe.
std::string pcie_device_path();

class PCIeContext : public QV::TransferContext {
  public:
    PCIeContext();
    ~PCIeContext() override;
    // One new device when /dev holds "pcie-dev" and this process may read and write it;
    // empty otherwise.
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override;
};

class PCIeDevice : public TransferInterface {
  public:
    // `ops` and `soc_root` (see soc_info.h) are the driver and the SoC files; only tests
    // name others than the system's.
    explicit PCIeDevice(const char* name, PCIeDriverOps& ops = pcie_system_ops(),
                        std::string soc_root = std::string());
    // Closes the device when it is still open.
    ~PCIeDevice() override;

    // Opens the name (the argument is not used), maps the window and chooses the mode.
    // 0, also when open already; the negated errno when the node cannot be opened or
    // mapped.
    int open(const char* spec) override;
    // Unmaps and closes once a read or write in progress has left the window (each sees
    // the close within one 500 ms wait and returns -1). Always 0.
    int close() override;
    int reserved() override { return 0; }
    // Sends the message part by part. Its payload size; -1 when closed or above INT_MAX;
    // the failing wait's or request's result otherwise (parts already started stay sent).
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override;
    // Receives one message into a new buffer. Its payload size, 0 without payload; -1
    // when closed or when a part is too long or out of sequence; -11 when the payload
    // (above INT_MAX, or not to be had) cannot be allocated; the failing wait's or
    // request's result otherwise.
    int read(std::shared_ptr<QV::TransferBuffer>* out) override;

    // Set by open and cleared by close, which wait for traffic to leave first; read them
    // only between the two.
    int32_t fd = -1;
    uint8_t* window = nullptr;
    // Parts sent by this device; carries on across close and reopen.
    uint64_t send_seqnum = 0;
    uint8_t* send_slot_header[PCIE_SLOT_COUNT] = {};
    uint8_t* recv_slot_header[PCIE_SLOT_COUNT] = {};
    uint8_t* send_slot_data[PCIE_SLOT_COUNT] = {};
    uint8_t* recv_slot_data[PCIE_SLOT_COUNT] = {};

  private:
    // Waits for the descriptor, then asks the driver for its bitmaps, until they offer a
    // slot. 0 with the driver's record; -1 once closed; a failing call's result.
    int awaitSlots(bool sending, PCIeDmaRequest* record);
    int awaitDescriptor(bool sending);
    void pause();
    // The ready slot whose part has the smallest number (the lowest index on a tie).
    int oldestReady(uint32_t bitmap) const;
    // Frees a receive slot, passing back words 1 and 2 of `first`.
    int release(int slot, const PCIeDmaRequest& first);
    void mapSlots(bool endpoint);

    PCIeDriverOps& ops_;
    const std::string soc_root_;
    // Shared by read and write while they use the window and descriptor; open and close
    // take it alone.
    std::shared_mutex window_lock_;
};
