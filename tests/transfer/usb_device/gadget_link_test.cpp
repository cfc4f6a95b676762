// Messages through an open gadget function: both ways across the block edges, through a
// transfer server opened with AUTO, one owner of the process-wide handle at a time, a
// close under a blocked reader, kick, and descriptors a child never inherits.
#include <android/log.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "expected_blocks.h"
#include "gadget_fixture.h"
#include "proxy_harness.h"
#include "socket_utils.h"
#include "test_transport.h"
#include "transfer_server.h"
#include "usb_device/usb_gadget.h"

namespace usb_gadget_test {
namespace {

using qv_test::kFunctionDir;
using qvtest::header_of;
using qvtest::pattern;
using qvtest::wait_until;

constexpr int kMiB = 1 << 20;

std::vector<uint8_t> payload_of(QV::TransferBuffer& b) {
    const auto* p = static_cast<const uint8_t*>(b.data());
    return std::vector<uint8_t>(p, p + b.size());
}

std::string fd_target(int fd) {
    std::string target;
    return read_link("/proc/self/fd/" + std::to_string(fd), &target) ? target : "";
}

// A message of `payload` to the host, with the header a transfer server would give it.
std::shared_ptr<QV::TransferBuffer> message(const std::vector<uint8_t>& payload, int handle,
                                            bool adopted = false) {
    auto b = QV::TransferBuffer::create(AUTO, 0);
    if (!payload.empty()) b->setData(payload.data(), payload.size(), !adopted);
    TransferHeader h = qvtest::make_header(handle, static_cast<uint32_t>(payload.size()), handle);
    std::memcpy(b->header(), &h, sizeof(h));
    return b;
}

const std::vector<size_t> kSizes = {1, 1023, 1024, 1025, kMiB - 1, kMiB, kMiB + 1, 1500, 16 * kMiB};

using GadgetLink = GadgetTest;

TEST_F(GadgetLink, MessagesBothWaysIntactAndInOrderAcrossTheBlockEdges) {
    auto device = openDevice();
    ASSERT_TRUE(device);

    // Host to gadget: the peer thread writes every size, then a closing message.
    auto host_sends = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < kSizes.size(); ++i) {
            if (peer.send(static_cast<int>(i), pattern(kSizes[i], i)) < 0) return false;
        }
        return peer.send(77, {}) == 0;
    });
    for (size_t i = 0; i < kSizes.size(); ++i) {
        SCOPED_TRACE(kSizes[i]);
        std::shared_ptr<QV::TransferBuffer> got;
        ASSERT_EQ(static_cast<int>(kSizes[i]), device->read(&got));
        EXPECT_EQ(USB_DEVICE, got->type());
        EXPECT_EQ(static_cast<int>(i), header_of(got).handle_id);
        EXPECT_TRUE(payload_of(*got) == pattern(kSizes[i], i));
    }
    std::shared_ptr<QV::TransferBuffer> closing;
    EXPECT_EQ(0, device->read(&closing));
    ASSERT_TRUE(closing);
    EXPECT_EQ(77, header_of(closing).handle_id);
    EXPECT_EQ(0u, closing->size());
    EXPECT_TRUE(host_sends.get());

    // Gadget to host: owned storage and adopted memory (its tail goes in a block of its
    // own), then a message without payload.
    auto host_receives = std::async(std::launch::async, [&] {
        std::vector<std::string> problems;
        for (size_t i = 0; i <= kSizes.size(); ++i) {
            const size_t size = i < kSizes.size() ? kSizes[i] : 0;
            TransferHeader h;
            std::vector<uint8_t> payload;
            int r = peer.receive(&h, &payload);
            if (r != static_cast<int>(size) || h.handle_id != static_cast<int>(i) ||
                payload != pattern(size, 100 + i)) {
                problems.push_back("message " + std::to_string(i) + ": " + std::to_string(r));
            }
        }
        return problems;
    });
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < kSizes.size(); ++i) sent.push_back(pattern(kSizes[i], 100 + i));
    for (size_t i = 0; i < kSizes.size(); ++i) {
        auto m = message(sent[i], static_cast<int>(i), i % 2 == 1);
        EXPECT_EQ(static_cast<int>(kSizes[i]), device->write(&m)) << kSizes[i];
    }
    auto empty = message({}, static_cast<int>(kSizes.size()));
    EXPECT_EQ(0, device->write(&empty));
    EXPECT_EQ(std::vector<std::string>{}, host_receives.get());
}

TEST_F(GadgetLink, AnAutoOpenServesOverTheFunction) {
    auto server = QV::TransferServer::create();
    ASSERT_EQ(0, server->open(AUTO, nullptr));
    EXPECT_EQ(text(kV2 + kStrings), ep0());

    std::vector<uint8_t> request = pattern(3000, 1);
    ASSERT_EQ(3000, peer.send(5, request));
    QV::TransferMessage in;
    ASSERT_EQ(3000, server->recv(&in));
    EXPECT_EQ(5, in.first);
    EXPECT_EQ(USB_DEVICE, in.second->type());
    EXPECT_TRUE(payload_of(*in.second) == request);

    QV::TransferMessage out{5, message(pattern(10, 2), 0)};
    ASSERT_EQ(10, server->send(&out));
    TransferHeader h;
    std::vector<uint8_t> reply;
    ASSERT_EQ(10, peer.receive(&h, &reply));
    EXPECT_EQ(5, h.handle_id);
    EXPECT_EQ(TRANSFER_CMD_SEND, h.command);
    EXPECT_EQ(~TRANSFER_CMD_SEND, h.magic);
    EXPECT_EQ(PEER_STATUS_READY, h.peer_status);
    EXPECT_TRUE(reply == pattern(10, 2));

    // The host closes handle 5: the server sends nothing more to it.
    ASSERT_EQ(0, peer.send(5, {}));
    EXPECT_EQ(0, server->recv(&in));
    EXPECT_EQ(0, server->send(&out));
}

TEST_F(GadgetLink, OneDeviceOwnsTheFunctionAtATime) {
    auto first = openDevice();
    auto second = findDevice();
    ASSERT_TRUE(first && second);
    log.clear();
    EXPECT_EQ(-1, second->open(nullptr));
    EXPECT_TRUE(log.has("USB function is held by another device, name = /dev/usb-ffs/ntb",
                        ANDROID_LOG_ERROR));
    EXPECT_FALSE(second->isOpened());
    // The refused device can neither close the owner's endpoints nor move its messages.
    EXPECT_EQ(-1, second->close());
    std::shared_ptr<QV::TransferBuffer> got;
    EXPECT_EQ(-1, second->read(&got));
    auto m = message(pattern(5, 1), 1);
    EXPECT_EQ(-1, second->write(&m));

    ASSERT_EQ(5, peer.send(1, pattern(5, 9)));
    ASSERT_EQ(5, first->read(&got));
    EXPECT_TRUE(payload_of(*got) == pattern(5, 9));
    EXPECT_EQ(5, first->write(&m));
    TransferHeader h;
    std::vector<uint8_t> payload;
    EXPECT_EQ(5, peer.receive(&h, &payload));

    // Once the owner has closed, the other device may open.
    ASSERT_EQ(0, first->close());
    ASSERT_EQ(0, second->open(nullptr));
    EXPECT_EQ(5, second->write(&m));
    EXPECT_EQ(5, peer.receive(&h, &payload));
    EXPECT_EQ(-1, first->write(&m));
}

TEST_F(GadgetLink, ACloseUnderABlockedReaderKeepsItsNumberOffOtherFiles) {
    auto device = openDevice();
    ASSERT_TRUE(device);
    const int bulk_out = handle().bulk_out.load();
    auto reader = std::async(std::launch::async, [&] {
        std::shared_ptr<QV::TransferBuffer> got;
        return device->read(&got);
    });
    ASSERT_TRUE(wait_until([&] { return handle().calls_in_flight.load() == 1; }));

    log.clear();
    ASSERT_EQ(0, device->close());
    // The number stays taken, by /dev/null, while the read is still in it.
    EXPECT_EQ("/dev/null", fd_target(bulk_out));
    std::vector<UniqueFd> others;
    for (int i = 0; i < 16; ++i) {
        others.emplace_back(fd_open_cloexec("/dev/zero", O_RDONLY));
        EXPECT_NE(bulk_out, others.back().get());
    }

    // The host's bytes end the read: it fails, quietly, since the device was closed.
    ASSERT_EQ(0, peer.sendRaw(qvtest::make_header(1, 0), {}));
    EXPECT_EQ(TRANSFER_FAILED, reader.get());
    EXPECT_FALSE(log.has("USB read failed", ANDROID_LOG_ERROR));
    EXPECT_EQ(0, handle().calls_in_flight.load());

    // The next open gives the parked numbers back.
    ASSERT_EQ(0, device->open(nullptr));
    EXPECT_TRUE(handle().parked.empty());
}

TEST_F(GadgetLink, KickPutsDevNullInPlaceOfBothEndpoints) {
    auto device = openDevice();
    ASSERT_TRUE(device);
    const int in = handle().bulk_in.load(), out = handle().bulk_out.load();
    log.clear();
    handle().kick.load()(&handle());
    // FIFOs know no clear-halt request (ENOTTY).
    EXPECT_TRUE(log.has("[ kick: source (fd=" + std::to_string(in) + ") clear halt failed (" +
                            std::to_string(ENOTTY) + ") ]",
                        ANDROID_LOG_DEBUG));
    EXPECT_TRUE(log.has("[ kick: sink (fd=" + std::to_string(out) + ") clear halt failed (" +
                            std::to_string(ENOTTY) + ") ]",
                        ANDROID_LOG_DEBUG));
    EXPECT_TRUE(handle().kicked.load());
    EXPECT_EQ("/dev/null", fd_target(in));
    EXPECT_EQ("/dev/null", fd_target(out));

    std::shared_ptr<QV::TransferBuffer> got;
    EXPECT_EQ(-1, device->read(&got));
    EXPECT_TRUE(log.has("USB read failed: ret = -1: Bad file descriptor", ANDROID_LOG_ERROR));
    ASSERT_EQ(0, device->close());
    EXPECT_FALSE(handle().kicked.load());
}

// What a shell started by the process (as MSG_VER starts one) holds open above standard
// error, as "number -> target" (the listing's own folder left out).
std::vector<std::string> inherited_files() {
    std::vector<std::string> files;
    FILE* ls = popen("ls -l /proc/self/fd/ 2>&1", "r");
    if (!ls) return {"popen failed"};
    char line[512];
    while (fgets(line, sizeof(line), ls)) {
        const char* arrow = strstr(line, " -> ");
        if (!arrow || strncmp(arrow + 4, "/proc/", 6) == 0) continue;
        const char* number = arrow;
        while (number > line && number[-1] != ' ') --number;
        if (atoi(number) > 2) files.emplace_back(number, strcspn(number, "\n"));
    }
    pclose(ls);
    return files;
}

TEST_F(GadgetLink, AChildInheritsNoDescriptorOfTheTransport) {
    const std::vector<std::string> before = inherited_files();
    auto device = openDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(before, inherited_files());
    handle().kick.load()(&handle());  // the numbers now on /dev/null
    EXPECT_EQ(before, inherited_files());
    device->close();
    EXPECT_EQ(before, inherited_files());
}

TEST_F(GadgetLink, WithoutDevNullTheOpenFails) {
    struct stat null_node {};
    ASSERT_EQ(0, stat("/dev/null", &null_node));
    ASSERT_EQ(0, unlink("/dev/null"));
    auto device = findDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(-1, device->open(nullptr));
    EXPECT_TRUE(log.has("cannot open /dev/null: No such file or directory", ANDROID_LOG_ERROR));
    EXPECT_EQ("", ep0());
    ASSERT_EQ(0, mknod("/dev/null", null_node.st_mode, null_node.st_rdev));
    ASSERT_EQ(0, chmod("/dev/null", 0666));
    EXPECT_EQ(0, device->open(nullptr));
}

}  // namespace
}  // namespace usb_gadget_test
