// The PCIe endpoint driver as the transport sees it: its 16 MiB window, the slots, the
// four requests with their record, and PCIeDriverOps, the table through which the
// transport calls the driver. The driver itself is the board vendor's; this is our own
// account of what the transport relies on.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

#include "transfer_header.h"

// The window: two halves of 8 slots. The lower half carries parts from the root-complex
// side to the endpoint side, the upper half the reverse.
constexpr size_t PCIE_WINDOW_SIZE = 0x1000000;
constexpr size_t PCIE_SLOT_SIZE = 0x100000;
constexpr int PCIE_SLOT_COUNT = 8;
constexpr size_t PCIE_HALF_SIZE = PCIE_SLOT_SIZE * PCIE_SLOT_COUNT;
// A slot: the message's 1024-byte header block, then at most PCIE_PART_MAX payload bytes;
// its last 16 bytes are not written, though the DMA of a full part covers them.
constexpr uint32_t PCIE_PART_MAX = 0xffbf0;
constexpr uint32_t PCIE_DMA_OVERHEAD = 1040;

// The header block of a part: the message's own, with seqnum replaced by the part's
// number and the part's place in the payload in bytes 32-39 (zero on other transports).
struct PCIePartHeader {
    TransferHeader transfer;  // data_length: the whole payload, in every part
    uint32_t part_offset;
    uint32_t part_length;
};
static_assert(sizeof(PCIePartHeader) == 40, "part fields end at byte 40 of the block");

// The record of every request: five words in the machine's byte order.
struct PCIeDmaRequest {
    uint32_t words[5];
};
static_assert(sizeof(PCIeDmaRequest) == 20, "the driver's request record is 20 bytes");

// In: {0, local slot, remote slot, byte count, 0}. Copies the byte count from the local
// slot to the slot of that index in the same half of the peer's window, where it is then
// ready.
constexpr unsigned long START_DMA = 0x40145000;
// Out: word 0 bits 0-7, the receive slots that hold a part.
constexpr unsigned long PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX = 0x80145001;
// Out: word 0 bits 0-7, the free local send slots; word 1 bits 0-7, the free slots on the
// peer.
constexpr unsigned long PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX = 0x80145002;
// In: {receive slot, words 1 and 2 as the message's first read-index request returned
// them, 4, 2}. Frees the slot for the peer.
constexpr unsigned long PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX = 0x40145003;

static_assert(START_DMA == _IOW('P', 0, PCIeDmaRequest), "Linux ioctl encoding");
static_assert(PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX == _IOR('P', 1, PCIeDmaRequest), "");
static_assert(PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX == _IOR('P', 2, PCIeDmaRequest), "");
static_assert(PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX == _IOW('P', 3, PCIeDmaRequest), "");

// Words 3 and 4 of every release; their meaning is the driver's.
constexpr uint32_t PCIE_RELEASE_WORD3 = 4;
constexpr uint32_t PCIE_RELEASE_WORD4 = 2;

// Every call the transport makes to the driver. The base class makes the system calls;
// tests put a simulator of the driver behind a subclass. Results and errno as the system
// calls give them.
class PCIeDriverOps {
  public:
    virtual ~PCIeDriverOps();
    // open(2) of the device node.
    virtual int open(const char* path, int flags);
    virtual int close(int fd);
    // mmap(2) of `length` bytes at offset 0, readable, writable and shared; MAP_FAILED on
    // failure.
    virtual void* mmap(int fd, size_t length);
    virtual int munmap(void* address, size_t length);
    // ioctl(2) with one request record.
    virtual int ioctl(int fd, unsigned long request, PCIeDmaRequest* record);
    // poll(2) of `fd` for `events`: > 0 ready, 0 when timeout_ms passed, -1 on failure (an
    // invalid descriptor included). With fd -1 it only pauses for timeout_ms.
    virtual int wait(int fd, short events, int timeout_ms);
};

// The system calls.
PCIeDriverOps& pcie_system_ops();
