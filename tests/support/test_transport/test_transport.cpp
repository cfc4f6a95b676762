/*
 * Stands in for a real transport by keeping each device's traffic in memory. Creating a
 * TestTransport puts its state into a per-type registry and hands the factory a maker function,
 * which looks that state up and wraps it in a context. The context builds devices from the scripts
 * on request, and each device shares its link with the test, which queues reads and inspects
 * writes. Mutexes guard the registry, each state and each link separately.
 */
#include "test_transport.h"

#include <array>
#include <cassert>
#include <cstring>
#include <utility>

namespace qvtest {

struct TestTransport::State {
    struct Script {
        std::string id;
        std::string name;
        std::shared_ptr<TestLink> link;
    };

    explicit State(int type) : type(type) {}

    // Every call builds new device objects on the same links, so queued reads and recorded writes
    // carry over from one enumeration to the next.
    std::vector<std::shared_ptr<TransferInterface>> findDevices() {
        std::lock_guard<std::mutex> lock(mutex);
        ++enumerations;
        last.clear();
        std::vector<std::shared_ptr<TransferInterface>> devices;
        for (const Script& script : scripts) {
            auto device = std::make_shared<TestDevice>(type, script.id, script.name, script.link);
            last.push_back(device);
            devices.push_back(device);
        }
        return devices;
    }

    const int type;
    std::mutex mutex;
    std::vector<Script> scripts;
    std::vector<std::shared_ptr<TestDevice>> last;
    int enumerations = 0;
};

namespace {

std::mutex registry_mutex;
// Makers take no arguments, so they find their state here, in the slot indexed by transfer type.
std::array<std::shared_ptr<TestTransport::State>, MAX> registered;

class TestContext : public QV::TransferContext {
  public:
    explicit TestContext(std::shared_ptr<TestTransport::State> state)
        : QV::TransferContext(state->type), state_(std::move(state)) {}
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override {
        return state_->findDevices();
    }

  private:
    std::shared_ptr<TestTransport::State> state_;
};

// The type is a template parameter because a maker gets no argument that could tell it which slot
// to read.
template <int Type>
std::shared_ptr<QV::TransferContext> make_test_context() {
    std::shared_ptr<TestTransport::State> state;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // Copying the shared pointer under the lock keeps the state alive even if the slot is
        // reset right afterwards.
        state = registered[Type];
    }
    if (!state) return nullptr;
    return std::make_shared<TestContext>(std::move(state));
}

// Builds the table with one instantiation per type, so that entry 3 is &make_test_context<3>.
template <size_t... Types>
constexpr std::array<TransferContextMaker, MAX> makers_for(std::index_sequence<Types...>) {
    return {&make_test_context<static_cast<int>(Types)>...};
}

constexpr std::array<TransferContextMaker, MAX> kMakers =
    makers_for(std::make_index_sequence<MAX>());

}  // namespace

TransferHeader make_header(int32_t handle, uint32_t length, uint64_t seqnum, uint32_t data_check) {
    TransferHeader header{};
    header.command = TRANSFER_CMD_SEND;
    header.handle_id = handle;
    header.peer_status = PEER_STATUS_READY;
    header.data_length = length;
    header.data_check = data_check;
    // The magic field is the bitwise complement of the command, so changing one means changing the
    // other.
    header.magic = ~TRANSFER_CMD_SEND;
    header.seqnum = seqnum;
    return header;
}

void TestLink::queueFrame(const TransferHeader& header, const std::vector<uint8_t>& payload) {
    // The block starts as kHeaderSize zero bytes and the header is copied to its front, leaving
    // the rest zero.
    Event event{0, std::vector<uint8_t>(QV::TransferBuffer::kHeaderSize, 0), payload};
    std::memcpy(event.header_block.data(), &header, sizeof(header));
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back(std::move(event));
}

void TestLink::queueReadError(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The code must not be 0: read() takes 0 to mean a frame, and this event carries no header
    // block.
    reads_.push_back(Event{code, {}, {}});
}

void TestLink::setOpenResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_result_ = result;
}

void TestLink::setWriteResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A separate flag marks the override, so any result can be forced, including 0 and negative
    // values.
    override_write_ = true;
    write_result_ = result;
}

std::vector<WrittenMessage> TestLink::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::vector<std::string> TestLink::openSpecs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_specs_;
}

int TestLink::opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(open_specs_.size());
}

int TestLink::closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
}

TestDevice::TestDevice(int type, const std::string& id, const std::string& name,
                       std::shared_ptr<TestLink> link)
    : TransferInterface(type), link_(std::move(link)) {
    setId(id.c_str());
    setName(name.c_str());
}

int TestDevice::open(const char* spec) {
    std::lock_guard<std::mutex> lock(link_->mutex_);
    // The attempt is recorded before its result is considered, so opens() counts failed opens too.
    link_->open_specs_.push_back(spec ? spec : "(null)");
    opened_ = link_->open_result_ >= 0;
    return link_->open_result_;
}

int TestDevice::close() {
    std::lock_guard<std::mutex> lock(link_->mutex_);
    ++link_->closes_;
    opened_ = false;
    return 0;
}

// Records the message even when an override makes the call report failure, so written() counts
// attempts, not successes.
int TestDevice::write(std::shared_ptr<QV::TransferBuffer>* buffer) {
    QV::TransferBuffer& b = **buffer;
    WrittenMessage message;
    auto* block = static_cast<const uint8_t*>(b.header());
    message.header_block.assign(block, block + QV::TransferBuffer::kHeaderSize);
    std::memcpy(&message.header, block, sizeof(message.header));
    auto* data = static_cast<const uint8_t*>(b.data());
    // Without a data area the recorded payload stays empty.
    if (data) message.payload.assign(data, data + b.size());
    std::lock_guard<std::mutex> lock(link_->mutex_);
    link_->written_.push_back(std::move(message));
    return link_->override_write_ ? link_->write_result_ : static_cast<int>(b.size());
}

int TestDevice::read(std::shared_ptr<QV::TransferBuffer>* out) {
    TestLink::Event event;
    {
        std::lock_guard<std::mutex> lock(link_->mutex_);
        // An empty queue fails at once rather than blocking, so callers that wait for a frame have
        // to poll.
        if (link_->reads_.empty()) return TRANSFER_FAILED;
        // The event leaves the queue before it is examined, so an error or a truncated frame is
        // reported once and the next read moves on.
        event = std::move(link_->reads_.front());
        link_->reads_.pop_front();
    }
    if (event.error != 0) return event.error;
    // The buffer starts with no payload and is sized from the header. With data_length 4 and 6
    // queued bytes, 4 are copied, the other 2 are dropped and the result is 4.
    auto buffer = QV::TransferBuffer::create(type_, 0);
    buffer->setHeader(event.header_block.data());
    TransferHeader header;
    std::memcpy(&header, event.header_block.data(), sizeof(header));
    if (header.data_length > 0) {
        // The queued bytes end inside the payload: the stream was cut short. Also keeps a
        // release build (no assert) from copying past the queued bytes.
        if (event.payload.size() < header.data_length) return TRANSFER_FAILED;
        if (buffer->alloc(header.data_length) != 0) return TRANSFER_NO_MEMORY;
        std::memcpy(buffer->data(), event.payload.data(), header.data_length);
    }
    *out = std::move(buffer);
    return static_cast<int>(header.data_length);
}

TestTransport::TestTransport(int type) : state_(std::make_shared<State>(type)) {
    assert(type >= 0 && type < MAX);
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        assert(!registered[type] && "one TestTransport per type at a time");
        // The slot is filled before the maker is installed, otherwise a context requested in
        // between would come back null.
        registered[type] = state_;
    }
    set_transfer_context_maker_for_test(type, kMakers[type]);
}

TestTransport::~TestTransport() {
    // Teardown runs the other way round: the factory lets go of the maker first, then the slot is
    // emptied.
    set_transfer_context_maker_for_test(state_->type, nullptr);
    std::lock_guard<std::mutex> lock(registry_mutex);
    registered[state_->type].reset();
}

std::shared_ptr<TestLink> TestTransport::addDevice(const std::string& id, const std::string& name,
                                                   int open_result) {
    auto link = std::make_shared<TestLink>();
    // The open result is set before the script is published, so no enumeration can hand out a
    // device that still has the default.
    link->setOpenResult(open_result);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->scripts.push_back(State::Script{id, name, link});
    return link;
}

int TestTransport::enumerations() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->enumerations;
}

std::vector<std::shared_ptr<TestDevice>> TestTransport::lastDevices() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->last;
}

}  // namespace qvtest
