// PCIeDevice::read on arbitrary window contents and driver records. The device reaches the
// driver through an operations table that plays it from the input: each read-index request
// takes its answer from the input and first rewrites the part headers of the receive slots
// it names; waits are ready at once and pauses take no time, so an input runs in
// microseconds. The window is one heap block of exactly 16 MiB, so any access outside it
// is caught.
//
// Input: one option byte (bit 0: the endpoint side), then events, one per read-index
// request: [flags][ready bitmap][rewrite mask][40 header bytes per slot in the mask].
// Flags: 1 the request fails; 2 the releases after it fail; 4 the wait before it times
// out once; 8 that wait is interrupted once; 16 that wait fails. A request after the last
// event fails, which ends the read.
//
// Checked per read: every release names a ready slot with words 3 and 4 = 4, 2 and the
// words 1 and 2 of one read-index answer of that read; a message that comes back is the
// parts released, from offset 0 without gaps, with the bytes of their slots.
#include <android/log.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pcie/pcie_device.h"
#include "pcie/pcie_driver.h"
#include "soc_root.h"

namespace {

constexpr uint8_t kEndpoint = 1;
constexpr uint8_t kRequestFails = 1;
constexpr uint8_t kReleasesFail = 2;
constexpr uint8_t kWaitTimesOut = 4;
constexpr uint8_t kWaitInterrupted = 8;
constexpr uint8_t kWaitFails = 16;
constexpr int kMaxReads = 64;
// Payload lengths up to INT_MAX are cut to 4 MiB, so that an input stays cheap; the larger
// ones are kept, they are refused before any allocation.
constexpr uint32_t kLengthMask = 0x3fffff;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The bytes of the slots' data areas: a pseudo-random run of a prime length, entered at a
// different place for each slot, so that a part copied from the wrong slot or to the
// wrong offset shows.
constexpr size_t kPatternLength = 65521;
constexpr size_t kSlotEntry = 4099;
const std::vector<uint8_t>& pattern() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kPatternLength);
        uint32_t x = 0x9e3779b9;
        for (uint8_t& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<uint8_t>(x);
        }
        return b;
    }();
    return bytes;
}

uint8_t data_byte(int slot, size_t i) {
    return pattern()[(i + slot * kSlotEntry) % kPatternLength];
}

struct Release {
    int slot;
    PCIePartHeader part;
    uint32_t word1, word2;
};

// The driver as one input plays it.
class FuzzDriver : public PCIeDriverOps {
  public:
    FuzzDriver() : window_(new uint8_t[PCIE_WINDOW_SIZE]) {
        for (int i = 0; i < 2 * PCIE_SLOT_COUNT; ++i) {
            uint8_t* data = window_.get() + i * PCIE_SLOT_SIZE + QV::TransferBuffer::kHeaderSize;
            size_t left = PCIE_SLOT_SIZE - QV::TransferBuffer::kHeaderSize;
            size_t at = (i % PCIE_SLOT_COUNT) * kSlotEntry % kPatternLength;
            while (left > 0) {
                size_t n = std::min(left, kPatternLength - at);
                memcpy(data, pattern().data() + at, n);
                data += n;
                left -= n;
                at = 0;
            }
        }
    }

    void start(const uint8_t* data, size_t size, uint8_t* receive_half) {
        next_ = data;
        left_ = size;
        receive_half_ = receive_half;
        flags_ = 0;
        waited_ = 0;
        answers_ = 0;
        for (int i = 0; i < 2 * PCIE_SLOT_COUNT; ++i) {
            memset(window_.get() + i * PCIE_SLOT_SIZE, 0, QV::TransferBuffer::kHeaderSize);
        }
    }
    // A new read begins.
    void newRead() {
        releases.clear();
        answered.clear();
    }

    int open(const char*, int) override { return 1000; }
    int close(int) override { return 0; }
    void* mmap(int, size_t length) override {
        check(length == PCIE_WINDOW_SIZE);
        return window_.get();
    }
    int munmap(void*, size_t) override { return 0; }

    int wait(int fd, short, int) override {
        if (fd < 0) return 0;
        uint8_t flags = left_ > 0 ? next_[0] : 0;
        for (uint8_t once : {kWaitTimesOut, kWaitInterrupted}) {
            if ((flags & once) && !(waited_ & once)) {
                waited_ |= once;
                errno = EINTR;
                return once == kWaitTimesOut ? 0 : -1;
            }
        }
        if (flags & kWaitFails) {
            errno = EIO;
            return -1;
        }
        return 1;
    }

    int ioctl(int, unsigned long request, PCIeDmaRequest* record) override {
        if (request == PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX) return answer(record);
        check(request == PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX);
        const uint32_t slot = record->words[0];
        check(slot < PCIE_SLOT_COUNT && (ready_ & (1u << slot)));
        check(record->words[3] == 4 && record->words[4] == 2);
        bool known = false;
        for (const PCIeDmaRequest& a : answered) {
            known = known || (a.words[1] == record->words[1] && a.words[2] == record->words[2]);
        }
        check(known);
        if (!releases.empty()) {
            check(releases[0].word1 == record->words[1] && releases[0].word2 == record->words[2]);
        }
        if (flags_ & kReleasesFail) {
            errno = EIO;
            return -1;
        }
        PCIePartHeader part;
        memcpy(&part, slot_header(slot), sizeof(part));
        releases.push_back(
            Release{static_cast<int>(slot), part, record->words[1], record->words[2]});
        return 0;
    }

    std::vector<Release> releases;
    std::vector<PCIeDmaRequest> answered;

  private:
    uint8_t* slot_header(uint32_t slot) { return receive_half_ + slot * PCIE_SLOT_SIZE; }

    int answer(PCIeDmaRequest* record) {
        waited_ = 0;
        if (left_ < 3) {
            errno = EIO;
            return -1;
        }
        flags_ = next_[0];
        ready_ = next_[1];
        const uint8_t rewrite = next_[2];
        take(3);
        for (uint32_t slot = 0; slot < PCIE_SLOT_COUNT && left_ > 0; ++slot) {
            if (!(rewrite & (1u << slot))) continue;
            PCIePartHeader part{};
            memcpy(&part, next_, left_ < sizeof(part) ? left_ : sizeof(part));
            take(left_ < sizeof(part) ? left_ : sizeof(part));
            if (part.transfer.data_length <= INT32_MAX) part.transfer.data_length &= kLengthMask;
            memcpy(slot_header(slot), &part, sizeof(part));
        }
        if (flags_ & kRequestFails) {
            errno = EIO;
            return -1;
        }
        ++answers_;
        *record = PCIeDmaRequest{{ready_, answers_, ~answers_, 0, 0}};
        answered.push_back(*record);
        return 0;
    }

    void take(size_t n) {
        next_ += n;
        left_ -= n;
    }

    std::unique_ptr<uint8_t[]> window_;
    const uint8_t* next_ = nullptr;
    size_t left_ = 0;
    uint8_t* receive_half_ = nullptr;
    uint8_t flags_ = 0;
    uint8_t waited_ = 0;
    uint32_t ready_ = 0;
    uint32_t answers_ = 0;
};

// A message that came back: the parts released, in payload order, with their slots' bytes.
void check_message(const FuzzDriver& driver, int result, QV::TransferBuffer& message) {
    check(message.header() != nullptr && message.size() == static_cast<size_t>(result));
    PCIePartHeader header;
    memcpy(&header, message.header(), sizeof(header));
    check(header.transfer.data_length == static_cast<uint32_t>(result));
    check(!driver.releases.empty());
    if (result == 0) {
        check(driver.releases.size() == 1);
        return;
    }
    const auto* payload = static_cast<const uint8_t*>(message.data());
    uint32_t offset = 0;
    for (const Release& r : driver.releases) {
        check(r.part.part_offset == offset);
        check(r.part.transfer.handle_id == header.transfer.handle_id);
        for (uint32_t i = 0; i < r.part.part_length; ++i) {
            check(payload[offset + i] == data_byte(r.slot, i));
        }
        offset += r.part.part_length;
    }
    check(offset == static_cast<uint32_t>(result));
}

FuzzDriver* driver = nullptr;
PCIeDevice* devices[2] = {nullptr, nullptr};

void discard(const __android_logger_data*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_logger(discard);
    // Never destroyed: the process ends with the fuzzer.
    driver = new FuzzDriver();
    static qvtest::SocRoot root_complex;
    static qvtest::SocRoot endpoint({{qvtest::kSocCompatible, "qelvar,qv5971x-npu"}});
    devices[0] = new PCIeDevice("/dev/pcie-dev", *driver, root_complex.path());
    devices[1] = new PCIeDevice("/dev/pcie-dev", *driver, endpoint.path());
    for (PCIeDevice* device : devices) check(device->open(nullptr) == 0);
    check(devices[1]->recv_slot_header[0] == devices[1]->window);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    PCIeDevice& device = *devices[(data[0] & kEndpoint) ? 1 : 0];
    driver->start(data + 1, size - 1, device.recv_slot_header[0]);
    for (int i = 0; i < kMaxReads; ++i) {
        driver->newRead();
        std::shared_ptr<QV::TransferBuffer> message;
        int r = device.read(&message);
        if (r < 0) break;
        check(message != nullptr);
        check_message(*driver, r, *message);
    }
    return 0;
}
