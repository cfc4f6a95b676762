// PCIeDevice against the simulated endpoint driver: a root-complex device and an
// endpoint device on the two ends of one simulator. Writes and reads are mostly made one
// after the other, so that the slots, bitmaps and request records are known exactly; the
// blocking cases run the blocked side on a thread of its own.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pcie_test_util.h"
#include "soc_root.h"

namespace pcietest {
namespace {

// Works out at 1,047,536 bytes: the tests see a full part go out as a DMA of 0x100000 bytes, 1,040
// of which are PCIE_DMA_OVERHEAD. Sizes just below, at and above it decide how many parts a
// message takes.
constexpr uint32_t kPart = PCIE_PART_MAX;
// The C library's text for EIO, the error these tests inject. Expected log lines end with it, so
// they also check that errno reached the log unchanged.
constexpr const char* kIoError = "Input/output error";

// Opens both ends of one simulator, so a write on rc leaves its parts in the endpoint's receive
// slots until ep reads them. Between the two calls a test can look at those slots or alter them,
// which is how the ordering and forgery cases are built.
class PCIeDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(rc->open(nullptr), 0);
        ASSERT_EQ(ep->open(nullptr), 0);
        // Empties the request records after both opens, so that a test which counts requests or
        // indexes into them starts from its own first call.
        sim.clearRequests();
    }

    bool logged(const std::string& text, int priority = ANDROID_LOG_ERROR) const {
        return log.has(text, priority);
    }
    // The part in receive slot `slot` of the endpoint, as the root complex's DMA left it.
    PCIePartHeader epSlot(int slot) { return part_fields(sim.receiveSlot(PCIeEnd::EP, slot)); }

    qvtest::LogCapture log;
    // Must stay declared before rc and ep, whose initialisers call it. Members are destroyed in
    // reverse order, so the fixture lets go of both devices before the simulator goes.
    qvtest::PCIeSimulator sim;
    std::shared_ptr<PCIeDevice> rc = sim.device(PCIeEnd::RC);
    std::shared_ptr<PCIeDevice> ep = sim.device(PCIeEnd::EP);
};

// Shows that the mode comes from the chip files under the given root and not from the simulator
// end, since each device here is built with the root complex's ops. The mode then decides which
// half of the window is for sending.
TEST(PCIeMode, FollowsTheSoc) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        qvtest::SocFiles files;
        bool endpoint;
    } cases[] = {
        {"nothing names the chip", {}, false},
        {"efuse chip 5906", {{qvtest::kSocEfuse, "QV\x95\x60"}}, true},
        {"compatible with qv5971x-npu",
         {{qvtest::kSocCompatible, "x,board\0x,qv5971x-npu\0"s}},
         true},
        {"chip 5906 from the device tree's digits", {{qvtest::kSocCompatible, "qv5906\0"s}}, true},
        {"another chip", {{qvtest::kSocOtp, "TJ52"}}, false},
    };
    for (const Case& c : cases) {
        qvtest::LogCapture log;
        qvtest::PCIeSimulator sim;
        qvtest::SocRoot root(c.files);
        PCIeDevice device("/dev/pcie-dev", sim.ops(PCIeEnd::RC), root.path());
        ASSERT_EQ(device.open(nullptr), 0) << c.what;
        EXPECT_TRUE(log.has(c.endpoint ? "Entry EP mode" : "Entry RC mode", ANDROID_LOG_DEBUG))
            << c.what;
        // The two modes mirror each other: an endpoint sends from the upper half of the window and
        // receives in the lower, a root complex the other way round. In both halves slot i starts
        // at i * PCIE_SLOT_SIZE, with its data 1024 bytes after its header.
        uint8_t* sending = device.window + (c.endpoint ? PCIE_HALF_SIZE : 0);
        uint8_t* receiving = device.window + (c.endpoint ? 0 : PCIE_HALF_SIZE);
        for (int i = 0; i < PCIE_SLOT_COUNT; ++i) {
            EXPECT_EQ(device.send_slot_header[i], sending + i * PCIE_SLOT_SIZE) << c.what;
            EXPECT_EQ(device.send_slot_data[i], sending + i * PCIE_SLOT_SIZE + 1024) << c.what;
            EXPECT_EQ(device.recv_slot_header[i], receiving + i * PCIE_SLOT_SIZE) << c.what;
            EXPECT_EQ(device.recv_slot_data[i], receiving + i * PCIE_SLOT_SIZE + 1024) << c.what;
        }
    }
}

TEST_F(PCIeDeviceTest, OpenAndCloseLifecycle) {
    EXPECT_STREQ(rc->id(), "3486003256BAEEDC");
    EXPECT_STREQ(rc->name(), "/dev/pcie-dev");
    EXPECT_STREQ(rc->title(), "PCIE");
    EXPECT_EQ(sim.lastOpenFlags(PCIeEnd::RC), O_RDWR | O_CLOEXEC);

    uint8_t* window = rc->window;
    // A second open succeeds with a warning and changes nothing: the window pointer stays the same
    // and there is still one mapping, so a single close is enough to undo both opens.
    EXPECT_EQ(rc->open(nullptr), 0);
    EXPECT_TRUE(logged("PCIe device has been opened!", ANDROID_LOG_WARN));
    EXPECT_EQ(rc->window, window);
    EXPECT_EQ(sim.mappings(PCIeEnd::RC), 1);

    // This message is left unread over the close. It waits in the endpoint's slot and is the first
    // one read after the reopen.
    auto first = message(10);
    ASSERT_EQ(rc->write(&first), 10);
    EXPECT_EQ(rc->close(), 0);
    // Closing twice is allowed and returns 0 both times. After that the descriptor is -1, the
    // window and slot pointers are null, and read and write return -1.
    EXPECT_EQ(rc->close(), 0);
    EXPECT_EQ(sim.mappings(PCIeEnd::RC), 0);
    EXPECT_EQ(sim.openDescriptors(PCIeEnd::RC), 0);
    EXPECT_EQ(rc->fd, -1);
    EXPECT_EQ(rc->window, nullptr);
    EXPECT_EQ(rc->send_slot_header[0], nullptr);
    EXPECT_EQ(rc->write(&first), -1);
    std::shared_ptr<QV::TransferBuffer> got;
    EXPECT_EQ(rc->read(&got), -1);

    // Reopened, it maps again and numbers its parts on from where it was.
    ASSERT_EQ(rc->open(nullptr), 0);
    EXPECT_EQ(sim.mappings(PCIeEnd::RC), 1);
    auto second = message(10);
    ASSERT_EQ(rc->write(&second), 10);
    ASSERT_EQ(ep->read(&got), 10);
    // The first read took the message from before the close, number 0. This one must carry number
    // 1, which leaves send_seqnum at 2. Were the count to restart on open, both waiting parts
    // would have number 0 and the reader could not order them by number.
    ASSERT_EQ(ep->read(&got), 10);
    EXPECT_EQ(part_fields(got->header()).transfer.seqnum, 1u);
    EXPECT_EQ(rc->send_seqnum, 2u);
}

TEST(PCIeOpen, FailuresCloseWhatWasOpened) {
    qvtest::LogCapture log;
    qvtest::PCIeSimulator sim;
    auto device = sim.device(PCIeEnd::RC);

    sim.failOpen(PCIeEnd::RC, ENOENT);
    // A failed open returns the negated errno, unlike the read and write failures in these tests,
    // which return a plain -1.
    EXPECT_EQ(device->open(nullptr), -ENOENT);
    EXPECT_TRUE(log.has("Open /dev/pcie-dev device failed! No such file or directory"));
    // An error of 0 switches the injected failure off, so the next open gets as far as mmap.
    sim.failOpen(PCIeEnd::RC, 0);

    sim.failMmap(PCIeEnd::RC, ENOMEM);
    EXPECT_EQ(device->open(nullptr), -ENOMEM);
    EXPECT_TRUE(log.has("Exe mmap /dev/pcie-dev failed: Cannot allocate memory"));
    // By the time mmap fails the descriptor is already open, so the failure path has to close it.
    // Otherwise each failed attempt would leak one.
    EXPECT_EQ(sim.openDescriptors(PCIeEnd::RC), 0);
    EXPECT_FALSE(device->isOpened());
    auto m = message(1);
    EXPECT_EQ(device->write(&m), -1);
}

// A message goes as parts of at most PCIE_PART_MAX bytes, each in the lowest free slots
// with its own number, offset and length; the receiver puts them back together.
TEST_F(PCIeDeviceTest, SplitsMessagesIntoParts) {
    // The parts column lists the expected payload lengths in sending order. Size 0 still gives one
    // part, because the header has to travel; kPart + 1 gives a full part and one of a single
    // byte.
    struct Case {
        size_t size;
        std::vector<uint32_t> parts;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {kPart - 1, {kPart - 1}},
        {kPart, {kPart}},
        {kPart + 1, {kPart, 1}},
        {3 * size_t{kPart} + 7, {kPart, kPart, kPart, 7}},
    };
    // Runs on over all the cases, since the device stays open and numbers parts, not messages. The
    // six cases send 1, 1, 1, 1, 2 and 4 parts, so send_seqnum ends at 10.
    uint64_t seqnum = 0;
    for (const Case& c : cases) {
        sim.clearRequests();
        auto sent = message(c.size, 9, static_cast<uint32_t>(c.size));
        ASSERT_EQ(rc->write(&sent), static_cast<int>(c.size));

        auto dmas = requests_of(sim, PCIeEnd::RC, START_DMA);
        ASSERT_EQ(dmas.size(), c.parts.size()) << c.size;
        uint32_t offset = 0;
        for (size_t i = 0; i < c.parts.size(); ++i) {
            const int slot = static_cast<int>(i);
            // Part i lands in slot i because the previous case's read released its slots. The DMA
            // length includes the overhead: for kPart + 1 the second part asks for 1 + 1040 = 1041
            // bytes.
            EXPECT_EQ(words(dmas[i].in), (std::vector<uint32_t>{0, 0, static_cast<uint32_t>(slot),
                                                                c.parts[i] + PCIE_DMA_OVERHEAD, 0}))
                << c.size;
            PCIePartHeader part = epSlot(slot);
            EXPECT_EQ(part.transfer.seqnum, seqnum + i) << c.size;
            EXPECT_EQ(part.transfer.data_length, c.size);
            EXPECT_EQ(part.transfer.handle_id, 9);
            // The offset is where the part's payload starts in the whole message. For 3 * kPart +
            // 7 the offsets are 0, kPart, 2 * kPart and 3 * kPart, and the last part holds 7
            // bytes.
            EXPECT_EQ(part.part_offset, offset);
            EXPECT_EQ(part.part_length, c.parts[i]);
            offset += c.parts[i];
        }
        // Every part asked for the free slots first.
        EXPECT_EQ(
            requests_of(sim, PCIeEnd::RC, PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX).size(),
            c.parts.size());

        std::shared_ptr<QV::TransferBuffer> got;
        ASSERT_EQ(ep->read(&got), static_cast<int>(c.size));
        EXPECT_EQ(got->type(), PCIE);
        ASSERT_EQ(got->size(), c.size);
        EXPECT_TRUE(holds_pattern(*got, static_cast<uint32_t>(c.size))) << c.size;
        // The receiver's header block is the first part's.
        PCIePartHeader header = part_fields(got->header());
        EXPECT_EQ(header.transfer.seqnum, seqnum);
        EXPECT_EQ(header.part_offset, 0u);
        EXPECT_EQ(header.part_length, c.parts[0]);
        // No bit is left set, so the read released the slot of every part it joined, not just the
        // first.
        EXPECT_EQ(sim.readyBitmap(PCIeEnd::EP), 0u);
        seqnum += c.parts.size();
    }
    EXPECT_EQ(rc->send_seqnum, seqnum);
}

// The records of the four requests, as the two ends passed them.
TEST_F(PCIeDeviceTest, RequestRecords) {
    // Makes the sender's own slots 0 and 1 busy, so its lowest free one is slot 2. The local and
    // remote slot numbers then differ in the records, and a mix-up of the two would show.
    sim.busyLocalSlots(PCIeEnd::RC, 0x03);
    auto sent = message(kPart + 1);
    ASSERT_EQ(rc->write(&sent), static_cast<int>(kPart + 1));
    auto rc_log = sim.requests(PCIeEnd::RC);
    ASSERT_EQ(rc_log.size(), 4u);
    // Request numbers and words are written out here instead of using the named constants, so a
    // change to a constant or to the record layout fails this test.
    EXPECT_EQ(rc_log[0].request, 0x80145002u);
    EXPECT_EQ(words(rc_log[0].out), (std::vector<uint32_t>{0xfc, 0xff, 0, 0, 0}));
    EXPECT_EQ(rc_log[1].request, 0x40145000u);
    EXPECT_EQ(words(rc_log[1].in), (std::vector<uint32_t>{0, 2, 0, 0x100000, 0}));
    EXPECT_EQ(rc_log[2].request, 0x80145002u);
    // After the first part the peer's slot 0 is taken, so the remote bitmap falls from 0xff to
    // 0xfe. The local one is still 0xfc, so both parts leave from local slot 2, the first for
    // remote slot 0 and the second for slot 1.
    EXPECT_EQ(words(rc_log[2].out), (std::vector<uint32_t>{0xfc, 0xfe, 0, 0, 0}));
    EXPECT_EQ(rc_log[3].request, 0x40145000u);
    EXPECT_EQ(words(rc_log[3].in), (std::vector<uint32_t>{0, 2, 1, 1041, 0}));

    std::shared_ptr<QV::TransferBuffer> got;
    ASSERT_EQ(ep->read(&got), static_cast<int>(kPart + 1));
    auto ep_log = sim.requests(PCIeEnd::EP);
    ASSERT_EQ(ep_log.size(), 4u);
    EXPECT_EQ(ep_log[0].request, 0x80145001u);
    EXPECT_EQ(ep_log[0].out.words[0], 0x03u);
    // Both releases pass back words 1 and 2 of the message's first read-index request.
    const uint32_t w1 = ep_log[0].out.words[1], w2 = ep_log[0].out.words[2];
    EXPECT_EQ(ep_log[1].request, 0x40145003u);
    EXPECT_EQ(words(ep_log[1].in), (std::vector<uint32_t>{0, w1, w2, 4, 2}));
    EXPECT_EQ(ep_log[2].request, 0x80145001u);
    EXPECT_EQ(ep_log[2].out.words[0], 0x02u);
    EXPECT_NE(ep_log[2].out.words[1], w1);
    EXPECT_EQ(ep_log[3].request, 0x40145003u);
    EXPECT_EQ(words(ep_log[3].in), (std::vector<uint32_t>{1, w1, w2, 4, 2}));
}

TEST_F(PCIeDeviceTest, EmptyMessageIsOneHeaderPart) {
    auto sent = QV::TransferBuffer::create(AUTO, 0);
    // The header is filled in by hand to show that write sends the header block the buffer
    // carries: handle 4 must come out at the other end.
    TransferHeader h{TRANSFER_CMD_SEND, 4, PEER_STATUS_READY, 0, 0, ~TRANSFER_CMD_SEND, 1};
    memcpy(sent->header(), &h, sizeof(h));
    ASSERT_EQ(rc->write(&sent), 0);
    auto dmas = requests_of(sim, PCIeEnd::RC, START_DMA);
    ASSERT_EQ(dmas.size(), 1u);
    EXPECT_EQ(dmas[0].in.words[3], 1040u);

    std::shared_ptr<QV::TransferBuffer> got;
    // Here 0 is a success with no payload, not a failure. The slot still has to be released, or
    // empty messages would use up the receive slots.
    ASSERT_EQ(ep->read(&got), 0);
    EXPECT_EQ(got->size(), 0u);
    EXPECT_EQ(part_fields(got->header()).transfer.handle_id, 4);
    EXPECT_EQ(requests_of(sim, PCIeEnd::EP, PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX).size(), 1u);
    EXPECT_EQ(sim.readyBitmap(PCIeEnd::EP), 0u);
}

// The ready part with the smallest number goes first, whatever its slot; on equal
// numbers the lower slot.
TEST_F(PCIeDeviceTest, ReadTakesTheSmallestNumber) {
    auto a = message(100, 1, 1), b = message(200, 2, 2);
    ASSERT_EQ(rc->write(&a), 100);
    ASSERT_EQ(rc->write(&b), 200);
    // Swap the two slots, as if b had landed in slot 0.
    std::vector<uint8_t> keep(sim.receiveSlot(PCIeEnd::EP, 0), sim.receiveSlot(PCIeEnd::EP, 1));
    memcpy(sim.receiveSlot(PCIeEnd::EP, 0), sim.receiveSlot(PCIeEnd::EP, 1), keep.size());
    memcpy(sim.receiveSlot(PCIeEnd::EP, 1), keep.data(), keep.size());

    std::shared_ptr<QV::TransferBuffer> got;
    ASSERT_EQ(ep->read(&got), 100);
    EXPECT_TRUE(holds_pattern(*got, 1));
    ASSERT_EQ(ep->read(&got), 200);
    EXPECT_TRUE(holds_pattern(*got, 2));
    auto releases = requests_of(sim, PCIeEnd::EP, PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].in.words[0], 1u);
    EXPECT_EQ(releases[1].in.words[0], 0u);

    sim.clearRequests();
    ASSERT_EQ(rc->write(&a), 100);
    ASSERT_EQ(rc->write(&b), 200);
    // The two new parts have numbers 2 and 3. Writing slot 0's number into slot 1 makes them
    // equal, which leaves the slot as the only thing to choose by.
    uint64_t same = epSlot(0).transfer.seqnum;
    memcpy(sim.receiveSlot(PCIeEnd::EP, 1) + offsetof(TransferHeader, seqnum), &same, sizeof(same));
    ASSERT_EQ(ep->read(&got), 100);
    releases = requests_of(sim, PCIeEnd::EP, PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].in.words[0], 0u);
}

TEST_F(PCIeDeviceTest, PartsCompletingOutOfOrderAreAssembledInOrder) {
    sim.reorderParts(true);
    const size_t sizes[] = {3 * size_t{kPart} + 11, kPart + 1, 2 * size_t{kPart}};
    uint32_t seed = 20;
    for (size_t size : sizes) {
        auto sent = message(size, 3, seed);
        ASSERT_EQ(rc->write(&sent), static_cast<int>(size));
        std::shared_ptr<QV::TransferBuffer> got;
        ASSERT_EQ(ep->read(&got), static_cast<int>(size));
        EXPECT_TRUE(holds_pattern(*got, seed++)) << size;
    }
    // The receiver was shown later parts before the one due, every time.
    EXPECT_EQ(sim.overtakenLooks(), 3);
}

TEST_F(PCIeDeviceTest, ASenderFailingBetweenPartsIsRefusedNotMisframed) {
    // Fails the second START_DMA, so the first kPart bytes do reach the endpoint's slot 0 and the
    // last 100 never follow.
    sim.failRequest(PCIeEnd::RC, START_DMA, 2, EIO);
    auto broken = message(kPart + 100, 5);
    EXPECT_EQ(rc->write(&broken), -1);
    EXPECT_TRUE(logged(std::string("Exe ioctl START_DMA failed!, ret = -1: ") + kIoError));
    auto next = message(10, 6);
    ASSERT_EQ(rc->write(&next), 10);

    std::shared_ptr<QV::TransferBuffer> got;
    // The read takes slot 0 and then expects offset kPart of handle 5, but finds offset 0 of
    // handle 6. It gives up the message instead of joining bytes from two. Slot 0 is already
    // released by then, which leaves bit 1 as the only one set.
    EXPECT_EQ(ep->read(&got), -1);
    EXPECT_TRUE(logged("Recv data part out of sequence!, handle = 6, offset = 0, expected = " +
                       std::to_string(kPart)));
    // The next message's part is not taken.
    EXPECT_EQ(sim.readyBitmap(PCIeEnd::EP), 0x02u);
}

// Parts whose fields cannot belong where they stand: refused, their slot kept.
TEST_F(PCIeDeviceTest, ForgedPartsAreRefused) {
    // Each row breaks one rule at a time. The first row's message is 2 MiB long so that kPart + 1
    // fits the message and only the slot limit is exceeded. A null line means that only the result
    // and the kept slot are checked.
    struct Case {
        const char* what;
        uint32_t data_length;
        uint32_t part_offset;
        uint32_t part_length;
        int result;
        const char* line;
    } cases[] = {
        {"part longer than a slot holds", 0x200000, 0, kPart + 1, -1,
         "Recv data part length invalid!"},
        {"part longer than the message", 100, 0, 101, -1, "Recv data part length invalid!"},
        {"payload above INT_MAX", 0x80000000u, 0, 100, TRANSFER_NO_MEMORY, nullptr},
        {"first part beyond the message", 100, 100, 0, -1,
         "Recv data part out of sequence!, handle = 5, offset = 100, expected = 0"},
        {"first part beyond the message's end", 100, 0xffffff00u, 100, -1,
         "Recv data part out of sequence!, handle = 5, offset = 4294967040, expected = 0"},
    };
    for (const Case& c : cases) {
        // Two rows expect the same text, so without this the second could pass on the line the
        // first one logged.
        log.clear();
        auto sent = message(100);
        ASSERT_EQ(rc->write(&sent), 100);
        PCIePartHeader part = epSlot(0);
        part.transfer.data_length = c.data_length;
        part.part_offset = c.part_offset;
        part.part_length = c.part_length;
        memcpy(sim.receiveSlot(PCIeEnd::EP, 0), &part, sizeof(part));

        std::shared_ptr<QV::TransferBuffer> got;
        EXPECT_EQ(ep->read(&got), c.result) << c.what;
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.what;
        }
        EXPECT_EQ(sim.readyBitmap(PCIeEnd::EP), 0x01u) << c.what;
        // Clear the slot for the next case.
        part.transfer.data_length = 0;
        part.part_offset = 0;
        memcpy(sim.receiveSlot(PCIeEnd::EP, 0), &part, sizeof(part));
        ASSERT_EQ(ep->read(&got), 0);
    }
}

TEST_F(PCIeDeviceTest, AContinuationOfAnotherMessageIsRefused) {
    auto sent = message(kPart + 1, 5);
    ASSERT_EQ(rc->write(&sent), static_cast<int>(kPart + 1));
    PCIePartHeader second = epSlot(1);
    // Only the handle is changed. The offset still matches, which is why the log line shows kPart
    // both as the offset and as the expected value.
    second.transfer.handle_id = 8;
    memcpy(sim.receiveSlot(PCIeEnd::EP, 1), &second, sizeof(second));
    std::shared_ptr<QV::TransferBuffer> got;
    EXPECT_EQ(ep->read(&got), -1);
    EXPECT_TRUE(logged("Recv data part out of sequence!, handle = 8, offset = " +
                       std::to_string(kPart) + ", expected = " + std::to_string(kPart)));
}

// A later part that no earlier one ever joins is given up after a bounded wait.
TEST_F(PCIeDeviceTest, AnOvertakingPartWithoutItsPredecessorIsGivenUp) {
    auto sent = message(kPart + 1, 5);
    ASSERT_EQ(rc->write(&sent), static_cast<int>(kPart + 1));
    // Turns the first part into an empty message of its own. Reading it frees slot 0 and leaves
    // the part at offset kPart with nothing to precede it.
    PCIePartHeader first = epSlot(0);
    first.transfer.data_length = 0;
    first.part_offset = 0;
    memcpy(sim.receiveSlot(PCIeEnd::EP, 0), &first, sizeof(first));
    std::shared_ptr<QV::TransferBuffer> got;
    ASSERT_EQ(ep->read(&got), 0);  // slot 0 gone: the part at kPart is left alone
    EXPECT_EQ(ep->read(&got), -1);
    EXPECT_TRUE(logged("Recv data part out of sequence!, handle = 5, offset = " +
                       std::to_string(kPart) + ", expected = 0"));
    // A later part may rightly arrive first, so the reader looks again more than 1000 times before
    // it refuses. An immediate refusal would break messages whose parts complete out of order.
    EXPECT_GT(requests_of(sim, PCIeEnd::EP, PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX).size(), 1000u);
}

TEST(PCIeFailures, FailingCallsEndTheOperationWithTheirResult) {
    // One row for each driver call or wait that can fail on either side. The release has a second
    // row with size 0, as a message without payload must report a failed release too. The expected
    // line is a std::string so that kIoError can be appended with +.
    struct Case {
        const char* what;
        PCIeEnd end;
        unsigned long request;  // 0: the waits fail
        size_t size;            // of the message sent first; reads need one
        bool reading;
        std::string line;
    } cases[] = {
        {"free-slot query", PCIeEnd::RC, PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX, 10, false,
         "Exe ioctl PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX failed!, ret = -1: "},
        {"DMA start", PCIeEnd::RC, START_DMA, 10, false, "Exe ioctl START_DMA failed!, ret = -1: "},
        {"send wait", PCIeEnd::RC, 0, 10, false, "PCIe send listener error -1: "},
        {"ready-slot query", PCIeEnd::EP, PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX, 10, true,
         "Exe ioctl PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX failed!, ret = -1: "},
        {"release", PCIeEnd::EP, PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX, 10, true,
         "Exe ioctl PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX failed!, ret = -1: "},
        {"release of an empty message", PCIeEnd::EP, PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX, 0, true,
         "Exe ioctl PCIE_DMA_SET_LOCAL_READ_BUFFER_INDEX failed!, ret = -1: "},
        {"recv wait", PCIeEnd::EP, 0, 10, true, "PCIe recv listener error -1: "},
    };
    for (const Case& c : cases) {
        qvtest::LogCapture log;
        // A new simulator for each row, so that an injected failure or an unread message does not
        // carry over into the next.
        qvtest::PCIeSimulator sim;
        auto rc = sim.device(PCIeEnd::RC), ep = sim.device(PCIeEnd::EP);
        ASSERT_EQ(rc->open(nullptr), 0);
        ASSERT_EQ(ep->open(nullptr), 0);
        auto sent = message(c.size);
        // The message is sent before the failure is set up, so that a ready part is waiting and
        // the read fails at the chosen call.
        if (c.reading) {
            ASSERT_EQ(rc->write(&sent), static_cast<int>(c.size));
        }
        if (c.request) {
            sim.failRequest(c.end, c.request, 1, EIO);
        } else {
            sim.failWaits(c.end, EIO);
        }
        std::shared_ptr<QV::TransferBuffer> got;
        EXPECT_EQ(c.reading ? ep->read(&got) : rc->write(&sent), -1) << c.what;
        EXPECT_TRUE(log.has(c.line + kIoError)) << c.what;
    }
}

// A descriptor that reports ready while the bitmaps offer no slot is looked at again, never
// read as slot -1.
TEST_F(PCIeDeviceTest, EmptyBitmapsAreWaitedOut) {
    // Three empty answers and then a real one make four queries on each side, which the counts
    // below check. The single DMA with result 0 shows that nothing was started for an empty
    // bitmap.
    sim.emptyBitmaps(PCIeEnd::RC, PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX, 3);
    sim.emptyBitmaps(PCIeEnd::EP, PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX, 3);
    auto sent = message(100);
    ASSERT_EQ(rc->write(&sent), 100);
    std::shared_ptr<QV::TransferBuffer> got;
    ASSERT_EQ(ep->read(&got), 100);
    EXPECT_TRUE(holds_pattern(*got, 1));
    EXPECT_EQ(requests_of(sim, PCIeEnd::RC, PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX).size(),
              4u);
    EXPECT_EQ(requests_of(sim, PCIeEnd::EP, PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX).size(), 4u);
    auto dmas = requests_of(sim, PCIeEnd::RC, START_DMA);
    ASSERT_EQ(dmas.size(), 1u);
    EXPECT_EQ(dmas[0].result, 0);
}

// close while the other side is blocked: the blocked call returns -1 at its next look, and
// the window is unmapped only once it has left.
TEST_F(PCIeDeviceTest, CloseEndsABlockedReadAndABlockedWrite) {
    auto reading = std::async(std::launch::async, [&] {
        std::shared_ptr<QV::TransferBuffer> got;
        return ep->read(&got);
    });
    // Close must not run until the reader is inside its wait. Otherwise the read could find the
    // device already closed and return -1 without ever having been blocked.
    ASSERT_TRUE(sim.awaitWaits(PCIeEnd::EP, 1, kWaitMs));
    EXPECT_EQ(ep->close(), 0);
    ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(reading.get(), -1);

    // Eight messages fill every slot of the peer; the ninth waits for one.
    for (int i = 0; i < PCIE_SLOT_COUNT; ++i) {
        auto m = message(10);
        ASSERT_EQ(rc->write(&m), 10);
    }
    // The eight writes above may have waited as well, so the count is taken before the ninth
    // starts. One more than that means the ninth write itself has reached its wait.
    const int waits = sim.waits(PCIeEnd::RC);
    auto writing = std::async(std::launch::async, [&] {
        auto m = message(10);
        return rc->write(&m);
    });
    ASSERT_TRUE(sim.awaitWaits(PCIeEnd::RC, waits + 1, kWaitMs));
    EXPECT_EQ(rc->close(), 0);
    ASSERT_EQ(writing.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(writing.get(), -1);

    for (PCIeEnd end : {PCIeEnd::RC, PCIeEnd::EP}) {
        // Unmapping while a call was still waiting would leave that call with pointers into memory
        // that is gone, so the simulator's count of such unmaps must be 0 at both ends.
        EXPECT_EQ(sim.unmapsWhileWaiting(end), 0);
        EXPECT_EQ(sim.mappings(end), 0);
        EXPECT_EQ(sim.openDescriptors(end), 0);
    }
}

// Descriptors of 1024 and above are waited on like any other.
TEST(PCIeDescriptors, NumberedAbove1024) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The process needs room for descriptors above 1023. Raising the soft limit up to the hard one
    // needs no privilege; raising the hard limit does, and without it the test stops at the
    // assertion.
    if (limit.rlim_cur < 2048) {
        limit.rlim_cur = 2048;
        if (limit.rlim_max < 2048) limit.rlim_max = 2048;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << strerror(errno);
    }
    qvtest::PCIeSimulator sim;
    sim.highDescriptors(true);
    auto rc = sim.device(PCIeEnd::RC), ep = sim.device(PCIeEnd::EP);
    ASSERT_EQ(rc->open(nullptr), 0);
    ASSERT_EQ(ep->open(nullptr), 0);
    // 1024 is FD_SETSIZE, the number of descriptors an fd_set can hold, so a wait built on select
    // could not handle these.
    EXPECT_GE(rc->fd, 1024);
    EXPECT_GE(ep->fd, 1024);

    // The read starts before anything is sent, so it has to block on the high descriptor and be
    // woken through it, not find a part ready at its first look.
    auto reading = std::async(std::launch::async, [&] {
        std::shared_ptr<QV::TransferBuffer> got;
        int r = ep->read(&got);
        return r == 100 && holds_pattern(*got, 1);
    });
    ASSERT_TRUE(sim.awaitWaits(PCIeEnd::EP, 1, kWaitMs));
    auto sent = message(100);
    ASSERT_EQ(rc->write(&sent), 100);
    ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_TRUE(reading.get());
}

}  // namespace
}  // namespace pcietest
