/*
 * Joins two in-process ends through slot state that both share. An EndOps turns a device's open,
 * mmap, ioctl and wait into work on its End. A sender asks for free slots, fills one in its window
 * and starts a DMA; startDma copies the bytes to the peer and marks the slot ready or keeps it
 * back. The receiver reads the ready bitmap and releases the slot, which frees it for the sender.
 * mutex_ guards this state, and syncLevels must follow a change to it, because the eventfds it
 * sets are what wake a blocked wait.
 */
#include "pcie_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "transfer_context.h"

namespace qvtest {

namespace {

constexpr uint32_t kAllSlots = 0xff;
constexpr char kEndpointCompatible[] = "qelvar,qv-board\0qelvar,qv5971x-npu";

// A slot of -1 gives an empty mask, so End::held can be combined into a bitmap without first
// checking that a part is held.
uint32_t bit(int slot) {
    return slot >= 0 ? 1u << slot : 0;
}

// An eventfd used as a level: readable while set.
class Level {
  public:
    Level() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (!fd_.ok()) throw std::runtime_error("eventfd failed");
    }
    // The early return keeps the eventfd's counter at 0 or 1: one write raises it and one read
    // takes it back to 0.
    void set(bool on) {
        if (on == on_) return;
        uint64_t value = 1;
        ssize_t n = on ? ::write(fd_.get(), &value, sizeof(value))
                       : ::read(fd_.get(), &value, sizeof(value));
        (void)n;
        on_ = on;
    }
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
    bool on_ = false;
};

struct Failure {
    unsigned long request;
    // Counted from construction, not from the injection: failRequest adds the calls already made.
    int at;  // the call count at which it fails
    int error;
};

}  // namespace

struct PCIeSimulator::End {
    int index = 0;
    // RC sends in the lower half and receives in the upper one; EP the reverse.
    size_t send_half = 0;
    size_t receive_half = 0;
    UniqueFd memory;
    uint8_t* view = nullptr;
    Level readable;  // a receive slot holds a part
    Level writable;  // the peer has a free receive slot
    uint32_t ready = 0;
    uint32_t local_busy = 0;
    int held = -1;  // a receive slot whose part is kept back
    // Set once a later part has become ready; the next read-index request then completes the held
    // one.
    bool held_due = false;
    uint32_t read_indexes = 0;  // read-index requests answered
    std::map<unsigned long, int> calls;
    // Answers still to be given without slots, by request.
    std::map<unsigned long, int> empty;
    std::vector<Failure> failures;
    int open_error = 0;
    int mmap_error = 0;
    int wait_error = 0;
    int waits = 0;
    // Waits now between enterWait and leaveWait; munmap checks it.
    int waiting = 0;
    int unmaps_while_waiting = 0;
    int descriptors = 0;
    int mappings = 0;
    int open_flags = 0;
    std::vector<PCIeRequestLog> log;
    std::unique_ptr<EndOps> ops;

    // A held part already lies in its slot, so the slot counts as taken although the receiver
    // can't see it yet. Otherwise the sender would be offered it and overwrite the part.
    uint32_t occupied() const { return ready | bit(held); }
    uint8_t* sendSlot(int slot) { return view + send_half + slot * PCIE_SLOT_SIZE; }
    uint8_t* receiveSlot(int slot) { return view + receive_half + slot * PCIE_SLOT_SIZE; }
};

class PCIeSimulator::EndOps : public PCIeDriverOps {
  public:
    EndOps(PCIeSimulator* sim, End* end) : sim_(sim), end_(end) {}

    int open(const char*, int flags) override {
        std::lock_guard<std::mutex> lock(sim_->mutex_);
        end_->open_flags = flags;
        if (end_->open_error) return fail(end_->open_error);
        // The device gets a duplicate that shares the eventfd's counter, so it follows every later
        // set() and closing it leaves the Level's own descriptor open. F_DUPFD_CLOEXEC picks the
        // lowest free number at or above the given minimum.
        int fd = fcntl(end_->readable.fd(), F_DUPFD_CLOEXEC, sim_->high_descriptors_ ? 1024 : 0);
        if (fd >= 0) ++end_->descriptors;
        return fd;
    }

    int close(int fd) override {
        std::lock_guard<std::mutex> lock(sim_->mutex_);
        --end_->descriptors;
        return ::close(fd);
    }

    void* mmap(int, size_t length) override {
        std::lock_guard<std::mutex> lock(sim_->mutex_);
        if (end_->mmap_error) {
            errno = end_->mmap_error;
            return MAP_FAILED;
        }
        // The memfd is exactly one window long, and touching pages past its end would raise
        // SIGBUS.
        if (length > PCIE_WINDOW_SIZE) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        void* address =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, end_->memory.get(), 0);
        if (address != MAP_FAILED) ++end_->mappings;
        return address;
    }

    int munmap(void* address, size_t length) override {
        std::lock_guard<std::mutex> lock(sim_->mutex_);
        --end_->mappings;
        if (end_->waiting > 0) ++end_->unmaps_while_waiting;
        return ::munmap(address, length);
    }

    int ioctl(int, unsigned long request, PCIeDmaRequest* record) override {
        std::lock_guard<std::mutex> lock(sim_->mutex_);
        return sim_->ioctl(*end_, request, record);
    }

    // The mutex is held only inside enterWait and leaveWait, not during the poll; otherwise the
    // other end's ioctl could not run to change the level that this wait is blocked on. POLLIN is
    // polled in both directions, since a Level signals by being readable. A negative descriptor
    // goes straight to the base class and is not counted.
    int wait(int fd, short events, int timeout_ms) override {
        if (fd < 0) return PCIeDriverOps::wait(fd, events, timeout_ms);
        if (int error = enterWait()) return fail(error);
        // Writability is the peer's state: it has a descriptor of its own. The wait itself
        // is the transport's own, so that its poll is what the tests exercise.
        int ready =
            PCIeDriverOps::wait((events & POLLOUT) ? end_->writable.fd() : fd, POLLIN, timeout_ms);
        if (int error = leaveWait()) return fail(error);
        return ready;
    }

  private:
    static int fail(int error) {
        errno = error;
        return -1;
    }
    int enterWait() {
        std::lock_guard<std::mutex> lock(sim_->mutex_);
        ++end_->waits;
        sim_->wait_begun_.notify_all();
        // With an error injected, wait() returns without calling leaveWait, so counting it here
        // would leave waiting too high for good.
        if (end_->wait_error == 0) ++end_->waiting;
        return end_->wait_error;
    }
    int leaveWait() {
        std::lock_guard<std::mutex> lock(sim_->mutex_);
        --end_->waiting;
        // Read again because failWaits may have set it during the poll; it then replaces the
        // poll's own result.
        return end_->wait_error;
    }

    PCIeSimulator* sim_;
    End* end_;
};

PCIeSimulator::PCIeSimulator() {
    for (int i = 0; i < 2; ++i) {
        ends_[i] = std::make_unique<End>();
        End& e = *ends_[i];
        e.index = i;
        e.send_half = i == 0 ? 0 : PCIE_HALF_SIZE;
        e.receive_half = i == 0 ? PCIE_HALF_SIZE : 0;
        e.memory = UniqueFd(memfd_create("qv-pcie-sim", MFD_CLOEXEC));
        if (!e.memory.ok() || ftruncate(e.memory.get(), PCIE_WINDOW_SIZE) != 0) {
            throw std::runtime_error("memfd for a simulated window failed");
        }
        void* view = ::mmap(nullptr, PCIE_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED,
                            e.memory.get(), 0);
        if (view == MAP_FAILED) throw std::runtime_error("mapping a simulated window failed");
        e.view = static_cast<uint8_t*>(view);
        e.ops = std::make_unique<EndOps>(this, &e);
    }
    // The explicit length keeps the NUL between the two entries and the one at the end; building
    // the string from the pointer alone would stop after "qelvar,qv-board".
    soc_roots_[1].write(kSocCompatible,
                        std::string(kEndpointCompatible, sizeof(kEndpointCompatible)));
    std::lock_guard<std::mutex> lock(mutex_);
    // Both ends start with eight free receive slots, so this makes the writable levels readable;
    // without it a first wait for writing would block until some request had run.
    syncLevels();
}

PCIeSimulator::~PCIeSimulator() {
    for (auto& e : ends_) ::munmap(e->view, PCIE_WINDOW_SIZE);
}

PCIeSimulator::End& PCIeSimulator::peer(const End& of) {
    return *ends_[1 - of.index];
}

template <typename T>
T PCIeSimulator::get(PCIeEnd which, T End::*field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end(which).*field;
}

// Does not call syncLevels, so it suits fields that the levels don't depend on. A change to ready
// or held needs a sync under the same lock.
template <typename T>
void PCIeSimulator::set(PCIeEnd which, T End::*field, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    end(which).*field = value;
}

PCIeDriverOps& PCIeSimulator::ops(PCIeEnd which) {
    return *end(which).ops;
}

const std::string& PCIeSimulator::socRoot(PCIeEnd which) const {
    return soc_roots_[static_cast<int>(which)].path();
}

std::shared_ptr<PCIeDevice> PCIeSimulator::device(PCIeEnd which) {
    return std::make_shared<PCIeDevice>("/dev/pcie-dev", ops(which), socRoot(which));
}

// An end is writable by its peer's slots, not its own. The mask drops the upper bits that ~ sets:
// with occupied 0xff, ~ gives 0xffffff00 and the mask leaves 0, so not writable.
void PCIeSimulator::syncLevels() {
    for (auto& e : ends_) {
        e->readable.set(e->ready != 0);
        e->writable.set((~peer(*e).occupied() & kAllSlots) != 0);
    }
}

int PCIeSimulator::startDma(End& sender, const PCIeDmaRequest& record) {
    const uint32_t local = record.words[1];
    const uint32_t remote = record.words[2];
    const uint32_t count = record.words[3];
    End& receiver = peer(sender);
    // The range checks come before bit(), whose shift needs a small slot number. A refused request
    // returns before anything is copied or marked.
    if (local >= PCIE_SLOT_COUNT || remote >= PCIE_SLOT_COUNT || count == 0 ||
        count > PCIE_SLOT_SIZE || (sender.local_busy & bit(local))) {
        errno = EINVAL;
        return -1;
    }
    if (receiver.occupied() & bit(remote)) {
        errno = EBUSY;
        return -1;
    }
    // The receiver's window holds the sender's half at the same offset.
    uint8_t* target = receiver.view + sender.send_half + remote * PCIE_SLOT_SIZE;
    memcpy(target, sender.sendSlot(local), count);

    PCIePartHeader part;
    memcpy(&part, target, sizeof(part));
    // For a message of 10000 bytes, a part at offset 4096 with length 4096 ends at 8192 and is not
    // the last; one at 8192 with length 1808 ends at 10000 and is. The sum is made in 64 bits so
    // that it can't wrap at 32.
    bool last = uint64_t{part.part_offset} + part.part_length >= part.transfer.data_length;
    // One part per receiver is held at a time, and never the last, since no further part of its
    // message would come to release it. With parts sent to slots 0, 1 and 2, slot 0 is held, slot
    // 1 becomes ready and makes slot 0 due, and the next read-index answer shows slot 1 without
    // slot 0.
    if (reorder_ && receiver.held < 0 && !last) {
        receiver.held = static_cast<int>(remote);
        receiver.held_due = false;
    } else {
        receiver.ready |= bit(remote);
        if (receiver.held >= 0) receiver.held_due = true;
    }
    return 0;
}

// Runs with mutex_ held by the caller. An injected failure returns before the request is carried
// out, so it changes no slot and uses up no empty answer, but it is still counted and logged.
int PCIeSimulator::ioctl(End& e, unsigned long request, PCIeDmaRequest* record) {
    PCIeRequestLog entry{request, *record, {}, 0};
    const int call = ++e.calls[request];
    for (const Failure& f : e.failures) {
        if (f.request == request && f.at == call) {
            entry.result = -1;
            entry.out = *record;
            e.log.push_back(entry);
            errno = f.error;
            return -1;
        }
    }
    bool empty = e.empty[request] > 0;
    if (empty) --e.empty[request];
    int result = 0;
    switch (request) {
        case START_DMA:
            result = startDma(e, *record);
            break;
        // Word 0 offers the free local slots and word 1 the peer's free receive slots. With the
        // peer's slots 0 and 1 ready and slot 2 held, occupied is 0x07 and word 1 is 0xf8.
        case PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX:
            *record = PCIeDmaRequest{{empty ? 0 : ~e.local_busy & kAllSlots,
                                      empty ? 0 : ~peer(e).occupied() & kAllSlots, 0, 0, 0}};
            break;
        case PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX:
            // Raised before the record is built, so words 1 and 2 differ from one answer to the
            // next: the third carries 3 and 0x5A000003.
            ++e.read_indexes;
            *record = PCIeDmaRequest{
                {empty ? 0 : e.ready, e.read_indexes, 0x5A000000u | e.read_indexes, 0, 0}};
            // A part kept back completes once the receiver has been shown the bitmap
            // without it.
            if (e.held >= 0 && e.held_due) {
                // The record is already filled in, so this answer lacks the held part. It counts
                // as overtaken only if another part is still ready.
                if (e.ready) ++overtaken_looks_;
                e.ready |= bit(e.held);
                e.held = -1;
            }
            break;
        case PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX: {
            const uint32_t slot = record->words[0];
            // Only a slot that is ready can be released, so releasing the same slot twice fails
            // with EINVAL the second time.
            if (slot >= PCIE_SLOT_COUNT || !(e.ready & bit(slot)) ||
                record->words[3] != PCIE_RELEASE_WORD3 || record->words[4] != PCIE_RELEASE_WORD4) {
                errno = EINVAL;
                result = -1;
            } else {
                e.ready &= ~bit(slot);
            }
            break;
        }
        default:
            errno = ENOTTY;
            result = -1;
    }
    entry.out = *record;
    entry.result = result;
    e.log.push_back(entry);
    // Wakes the other end too: a DMA makes the receiver readable, and a release can make the
    // sender writable.
    syncLevels();
    return result;
}

void PCIeSimulator::failRequest(PCIeEnd which, unsigned long request, int nth, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    End& e = end(which);
    // With 3 calls made so far and nth 1, the failure is set for call 4.
    e.failures.push_back(Failure{request, e.calls[request] + nth, error});
}

void PCIeSimulator::failOpen(PCIeEnd which, int error) {
    set(which, &End::open_error, error);
}

void PCIeSimulator::failMmap(PCIeEnd which, int error) {
    set(which, &End::mmap_error, error);
}

void PCIeSimulator::failWaits(PCIeEnd which, int error) {
    set(which, &End::wait_error, error);
}

void PCIeSimulator::emptyBitmaps(PCIeEnd which, unsigned long request, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts add up: calls with 2 and then 3 leave five empty answers.
    end(which).empty[request] += count;
}

void PCIeSimulator::busyLocalSlots(PCIeEnd which, uint32_t mask) {
    set(which, &End::local_busy, mask);
}

void PCIeSimulator::reorderParts(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    reorder_ = on;
    if (on) return;
    for (auto& e : ends_) {
        // Nothing happens for an end without a held part, as bit(-1) is 0. held_due may stay set,
        // but startDma resets it when it next holds a part.
        e->ready |= bit(e->held);
        e->held = -1;
    }
    syncLevels();
}

void PCIeSimulator::highDescriptors(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    high_descriptors_ = on;
}

std::vector<PCIeRequestLog> PCIeSimulator::requests(PCIeEnd which) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end(which).log;
}

void PCIeSimulator::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : ends_) e->log.clear();
}

int PCIeSimulator::overtakenLooks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overtaken_looks_;
}

int PCIeSimulator::waits(PCIeEnd which) const {
    return get(which, &End::waits);
}

bool PCIeSimulator::awaitWaits(PCIeEnd which, int count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it reads waits directly; get() would lock the mutex
    // a second time. count is compared with the total since construction, not with waits begun
    // after this call.
    return wait_begun_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return end(which).waits >= count; });
}

int PCIeSimulator::unmapsWhileWaiting(PCIeEnd which) const {
    return get(which, &End::unmaps_while_waiting);
}

int PCIeSimulator::openDescriptors(PCIeEnd which) const {
    return get(which, &End::descriptors);
}

int PCIeSimulator::mappings(PCIeEnd which) const {
    return get(which, &End::mappings);
}

int PCIeSimulator::lastOpenFlags(PCIeEnd which) const {
    return get(which, &End::open_flags);
}

uint32_t PCIeSimulator::readyBitmap(PCIeEnd which) const {
    return get(which, &End::ready);
}

// Takes no lock and checks no range: the caller passes a valid slot and makes sure no DMA is
// writing to it. The pointer is valid until the simulator is destroyed.
uint8_t* PCIeSimulator::receiveSlot(PCIeEnd which, int slot) {
    return end(which).receiveSlot(slot);
}

namespace {

std::mutex queued_mutex;
// Shared by the QueuedContext objects, so a new context goes on where the previous one stopped.
std::deque<std::shared_ptr<TransferInterface>> queued;

class QueuedContext : public QV::TransferContext {
  public:
    QueuedContext() : QV::TransferContext(PCIE) {}
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override {
        std::lock_guard<std::mutex> lock(queued_mutex);
        if (queued.empty()) return {};
        std::shared_ptr<TransferInterface> next = queued.front();
        queued.pop_front();
        return {next};
    }
};

std::shared_ptr<QV::TransferContext> make_queued_context() {
    return std::make_shared<QueuedContext>();
}

}  // namespace

PCIeSimTransport::PCIeSimTransport(std::vector<std::shared_ptr<TransferInterface>> devices) {
    {
        std::lock_guard<std::mutex> lock(queued_mutex);
        // Filled before the maker is registered, so the first enumeration already finds a device.
        // assign replaces what an earlier transport left, so two of them can't be used side by
        // side.
        queued.assign(devices.begin(), devices.end());
    }
    set_transfer_context_maker_for_test(PCIE, make_queued_context);
}

PCIeSimTransport::~PCIeSimTransport() {
    // Unregistered before the queue is emptied; clear then drops the queue's references to devices
    // that were not handed out.
    set_transfer_context_maker_for_test(PCIE, nullptr);
    std::lock_guard<std::mutex> lock(queued_mutex);
    queued.clear();
}

}  // namespace qvtest
