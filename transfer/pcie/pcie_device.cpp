/*
 * Moves framed messages through the driver's shared window: write cuts a message into numbered
 * parts, fills a local slot for each and starts a DMA, while read picks the oldest arrived part,
 * checks it, copies it out and frees its slot until the message is complete. Both first wait for
 * the descriptor and then for the driver's slot bitmaps. They hold window_lock_ shared for the
 * whole message, and open and close take it alone, so the mapping cannot disappear during a copy.
 * Clearing opened_ is what makes a waiting call give up.
 */
#include "pcie/pcie_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "log.h"
#include "pcie/pcie_part_sequence.h"
#include "soc_info.h"
#include "socket_utils.h"

namespace {

constexpr const char* kDeviceId = "3486003256BAEEDC";
constexpr int kEndpointChip = 5906;
constexpr const char* kEndpointCompatible = "qv5971x-npu";

// Also the longest that one wait on the descriptor sleeps before opened_ is looked at again.
constexpr int kWaitMs = 500;
// A descriptor that reports ready while the bitmaps offer nothing would otherwise make the
// wait return at once, over and over.
constexpr int kEmptyPauseMs = 1;
// How many looks, one pause apart, a receiver gives a part that a later one overtook
// before it takes the message for broken (about a second).
constexpr int kOvertakenLooks = 1000;

constexpr size_t kHeaderSize = QV::TransferBuffer::kHeaderSize;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Some file systems leave the entry type unknown, and only then is stat asked. A failing stat
// counts as not a directory, which leaves the decision to the caller's access check.
bool is_directory(const struct dirent* entry, const std::string& path) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the low eight bits count: 0x0c gives slot 2, while 0 and 0x100 both give -1.
int lowest_slot(uint32_t bitmap) {
    bitmap &= 0xff;
    return bitmap ? __builtin_ctz(bitmap) : -1;
}

}  // namespace

std::string pcie_device_path() {
    return string_printf("%s/%s", PCIE_DEVICE_DIR, PCIE_DEVICE_ENTRY);
}

PCIeContext::PCIeContext() : QV::TransferContext(PCIE) {}

PCIeContext::~PCIeContext() = default;

std::vector<std::shared_ptr<TransferInterface>> PCIeContext::findDevices() {
    std::vector<std::shared_ptr<TransferInterface>> devices;
    std::unique_ptr<DIR, DirCloser> dir(opendir(PCIE_DEVICE_DIR));
    if (!dir) {
        TLOGW("Could not open %s directory", PCIE_DEVICE_DIR);
        return devices;
    }
    while (const struct dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, PCIE_DEVICE_ENTRY) != 0) continue;
        std::string path = string_printf("%s/%s", PCIE_DEVICE_DIR, entry->d_name);
        if (is_directory(entry, path) || access(path.c_str(), R_OK | W_OK) != 0) continue;
        devices.push_back(std::make_shared<PCIeDevice>(path.c_str()));
        // A name occurs once in a folder, so nothing after the match can matter.
        break;
    }
    return devices;
}

PCIeDevice::PCIeDevice(const char* name, PCIeDriverOps& ops, std::string soc_root)
    : TransferInterface(PCIE), ops_(ops), soc_root_(std::move(soc_root)) {
    setId(kDeviceId);
    setName(name);
}

PCIeDevice::~PCIeDevice() {
    close();
}

int PCIeDevice::open(const char*) {
    std::unique_lock<std::shared_mutex> lock(window_lock_);
    if (opened_) {
        TLOGW("PCIe device has been opened!");
        return 0;
    }
    // Close-on-exec: the MSG_VER probe runs a shell, which must not inherit the device.
    int descriptor = ops_.open(name(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        // Kept before logging, since the log call may change errno.
        int error = errno;
        TLOGE("Open %s device failed! %s", name(), strerror(error));
        return error > 0 ? -error : TRANSFER_FAILED;
    }
    void* mapping = ops_.mmap(descriptor, PCIE_WINDOW_SIZE);
    if (mapping == MAP_FAILED) {
        int error = errno;
        TLOGE("Exe mmap %s failed: %s", name(), strerror(error));
        // The fields are not set yet, so dropping the local descriptor leaves the device in its
        // closed state.
        ops_.close(descriptor);
        return error > 0 ? -error : TRANSFER_FAILED;
    }
    // Either sign is enough; the device tree is asked only when the chip number differs.
    bool endpoint = get_chip_number(soc_root_) == kEndpointChip ||
                    is_compatible(kEndpointCompatible, soc_root_);
    if (endpoint) {
        TLOGD("Entry EP mode");
    } else {
        TLOGD("Entry RC mode");
    }
    fd = descriptor;
    window = static_cast<uint8_t*>(mapping);
    mapSlots(endpoint);
    // Set last, because read and write take it as proof that the descriptor, window and slot
    // pointers are in place.
    opened_ = true;
    return 0;
}

// Lays out both directions from the one window pointer. On the root-complex side send slot 2
// starts 2 * PCIE_SLOT_SIZE into the window, with its payload kHeaderSize further on, and receive
// slot 2 lies PCIE_HALF_SIZE above it. With a null window every pointer becomes null, which is how
// close clears them.
void PCIeDevice::mapSlots(bool endpoint) {
    uint8_t* lower = window;
    uint8_t* upper = window + PCIE_HALF_SIZE;
    uint8_t* sending = endpoint ? upper : lower;
    uint8_t* receiving = endpoint ? lower : upper;
    for (int i = 0; i < PCIE_SLOT_COUNT; ++i) {
        send_slot_header[i] = window ? sending + i * PCIE_SLOT_SIZE : nullptr;
        send_slot_data[i] = window ? send_slot_header[i] + kHeaderSize : nullptr;
        recv_slot_header[i] = window ? receiving + i * PCIE_SLOT_SIZE : nullptr;
        recv_slot_data[i] = window ? recv_slot_header[i] + kHeaderSize : nullptr;
    }
}

int PCIeDevice::close() {
    // Cleared first, so that a read or write waiting on the descriptor leaves at its next
    // look; the lock is then had once both are out of the window.
    opened_ = false;
    std::unique_lock<std::shared_mutex> lock(window_lock_);
    // Both releases are guarded, so closing twice, or destroying a device that was closed already,
    // does nothing more.
    if (window) ops_.munmap(window, PCIE_WINDOW_SIZE);
    window = nullptr;
    mapSlots(false);
    if (fd >= 0) ops_.close(fd);
    fd = -1;
    return 0;
}

// A timeout or an interrupting signal only leads round to the opened_ check again; the loop ends
// with a ready descriptor, a close or a real error.
int PCIeDevice::awaitDescriptor(bool sending) {
    for (;;) {
        if (!opened_) return TRANSFER_FAILED;
        int ready = ops_.wait(fd, sending ? POLLOUT : POLLIN, kWaitMs);
        if (ready > 0) return ready;
        if (ready == 0 || errno == EINTR) continue;
        int error = errno;
        if (sending) {
            TLOGE("PCIe send listener error %d: %s", ready, strerror(error));
        } else {
            TLOGE("PCIe recv listener error %d: %s", ready, strerror(error));
        }
        return ready;
    }
}

void PCIeDevice::pause() {
    // With descriptor -1 and no events there is nothing to become ready, so this is a plain sleep
    // that still goes through ops_.
    ops_.wait(-1, 0, kEmptyPauseMs);
}

int PCIeDevice::awaitSlots(bool sending, PCIeDmaRequest* record) {
    for (;;) {
        int r = awaitDescriptor(sending);
        if (r < 0) return r;
        *record = PCIeDmaRequest{};
        if (sending) {
            r = ops_.ioctl(fd, PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX, record);
            if (r < 0) {
                TLOGE(
                    "Exe ioctl PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX failed!, ret = %d: %s",
                    r, strerror(errno));
                return r;
            }
            // A send needs a slot free at both ends: local 0x04 with remote 0x00 still waits.
            // Testing the same eight bits as lowest_slot ensures that write never gets slot -1.
            if ((record->words[0] & 0xff) && (record->words[1] & 0xff)) return 0;
        } else {
            r = ops_.ioctl(fd, PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX, record);
            if (r < 0) {
                TLOGE("Exe ioctl PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX failed!, ret = %d: %s", r,
                      strerror(errno));
                return r;
            }
            if (record->words[0] & 0xff) return 0;
        }
        // Readable or writable without a slot to show for it: look again later rather
        // than take slot -1.
        pause();
    }
}

int PCIeDevice::write(std::shared_ptr<QV::TransferBuffer>* buffer) {
    std::shared_lock<std::shared_mutex> lock(window_lock_);
    if (!opened_ || !buffer || !*buffer || !(*buffer)->header()) return TRANSFER_FAILED;
    QV::TransferBuffer& message = **buffer;
    // Results are signed 32-bit lengths.
    if (message.size() > INT_MAX) return TRANSFER_FAILED;
    const uint32_t size = static_cast<uint32_t>(message.size());
    const auto* next = static_cast<const uint8_t*>(message.data());
    auto* block = static_cast<uint8_t*>(message.header());
    uint32_t remaining = size;
    // The body runs at least once, so an empty message still sends its header in one part of
    // length 0. With PCIE_PART_MAX + 10 bytes the first part has offset 0 and full length, the
    // second offset PCIE_PART_MAX and length 10.
    do {
        PCIeDmaRequest free_slots;
        int r = awaitSlots(true, &free_slots);
        if (r < 0) return r;
        // The two ends are chosen independently and may differ: local 0x04 and remote 0x02 send
        // from slot 2 into slot 1.
        const int local = lowest_slot(free_slots.words[0]);
        const int remote = lowest_slot(free_slots.words[1]);
        const uint32_t length = remaining < PCIE_PART_MAX ? remaining : PCIE_PART_MAX;

        PCIePartHeader part;
        // The part fields are rewritten in the message's own header block, so after the call the
        // caller's header still carries the number, offset and length of the last part.
        memcpy(&part, block, sizeof(part));
        part.transfer.seqnum = send_seqnum++;
        part.part_offset = size - remaining;
        part.part_length = length;
        memcpy(block, &part, sizeof(part));
        // Header and payload must both be in the slot before START_DMA, which names the slot to
        // send from.
        memcpy(send_slot_header[local], block, kHeaderSize);
        if (length > 0) memcpy(send_slot_data[local], next, length);

        PCIeDmaRequest dma{{0, static_cast<uint32_t>(local), static_cast<uint32_t>(remote),
                            length + PCIE_DMA_OVERHEAD, 0}};
        r = ops_.ioctl(fd, START_DMA, &dma);
        if (r < 0) {
            TLOGE("Exe ioctl START_DMA failed!, ret = %d: %s", r, strerror(errno));
            return r;
        }
        next += length;
        remaining -= length;
    } while (remaining > 0);
    return static_cast<int>(size);
}

// A slot's index says nothing about age, because the sender takes whichever slot is free. With
// slots 0 and 2 ready and holding numbers 9 and 8, slot 2 is returned.
int PCIeDevice::oldestReady(uint32_t bitmap) const {
    int oldest = -1;
    uint64_t oldest_seqnum = 0;
    for (int slot = 0; slot < PCIE_SLOT_COUNT; ++slot) {
        if (!(bitmap & (1u << slot))) continue;
        uint64_t seqnum;
        memcpy(&seqnum, recv_slot_header[slot] + offsetof(TransferHeader, seqnum), sizeof(seqnum));
        if (oldest < 0 || seqnum < oldest_seqnum) {
            oldest = slot;
            oldest_seqnum = seqnum;
        }
    }
    return oldest;
}

int PCIeDevice::release(int slot, const PCIeDmaRequest& first) {
    // The copy keeps words 1 and 2 of the answer; word 0 was a bitmap there and is a single slot
    // index here.
    PCIeDmaRequest record = first;
    record.words[0] = static_cast<uint32_t>(slot);
    record.words[3] = PCIE_RELEASE_WORD3;
    record.words[4] = PCIE_RELEASE_WORD4;
    int r = ops_.ioctl(fd, PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX, &record);
    if (r < 0) {
        TLOGE("Exe ioctl PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX failed!, ret = %d: %s", r,
              strerror(errno));
    }
    return r;
}

// The first part supplies the header and the total length, which sizes the payload once; later
// parts are copied in at their offsets. *out is replaced before anything arrives, so after a
// failure it may hold an incomplete message.
int PCIeDevice::read(std::shared_ptr<QV::TransferBuffer>* out) {
    std::shared_lock<std::shared_mutex> lock(window_lock_);
    if (!opened_ || !out) return TRANSFER_FAILED;
    *out = QV::TransferBuffer::create(type_, 0);
    QV::TransferBuffer& message = **out;
    PCIePartSequence parts;
    // The read-index answer that offered the message's first part: every release of the
    // message passes its words 1 and 2 back.
    PCIeDmaRequest first{};
    int looks = 0;
    for (;;) {
        PCIeDmaRequest ready;
        int r = awaitSlots(false, &ready);
        if (r < 0) return r;
        const int slot = oldestReady(ready.words[0]);
        // The peer's bytes are judged and used from one copy.
        PCIePartHeader part;
        memcpy(&part, recv_slot_header[slot], sizeof(part));

        PCIePartSequence::Verdict verdict = parts.judge(part);
        // Going round again fetches a fresh bitmap, in which the missing part may have appeared.
        // The 1001st WAIT in a row fails this test and drops into the error below.
        if (verdict == PCIePartSequence::WAIT && ++looks <= kOvertakenLooks) {
            pause();
            continue;
        }
        if (verdict != PCIePartSequence::TAKE) {
            TLOGE("Recv data part out of sequence!, handle = %d, offset = %u, expected = %u",
                  part.transfer.handle_id, part.part_offset, parts.received());
            return TRANSFER_FAILED;
        }
        // Reset so that each part has the full allowance of looks.
        looks = 0;

        const uint32_t length = part.transfer.data_length;
        if (!parts.started()) {
            first = ready;
            uint8_t block[kHeaderSize];
            memcpy(block, recv_slot_header[slot], kHeaderSize);
            // The block was read from the window a second time, so its leading bytes are replaced
            // by the copy that was judged.
            memcpy(block, &part, sizeof(part));
            message.setHeader(block);
            // Without payload there is nothing to allocate or copy, but the slot must still be
            // given back.
            if (length == 0) {
                r = release(slot, first);
                return r < 0 ? r : 0;
            }
            // Results are signed 32-bit lengths.
            if (length > INT_MAX || message.alloc(length) < 0) return TRANSFER_NO_MEMORY;
        }
        // Keeps the copy inside the allocated payload: with length 100 and 60 received, a part of
        // 40 fits and one of 41 is refused.
        if (part.part_length > PCIE_PART_MAX || part.part_length > length - parts.received()) {
            TLOGE("Recv data part length invalid!");
            return TRANSFER_FAILED;
        }
        memcpy(static_cast<uint8_t*>(message.data()) + part.part_offset, recv_slot_data[slot],
               part.part_length);
        // Only after the copy, since a freed slot may be filled again by the peer.
        r = release(slot, first);
        if (r < 0) return r;
        parts.take(part);
        if (parts.complete()) return static_cast<int>(length);
    }
}
