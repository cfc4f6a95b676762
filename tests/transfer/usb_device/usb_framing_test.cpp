// The USB framing on scripted endpoint calls: what goes on the wire for each kind of
// buffer, in which calls, and how a receiver takes it apart again; then the gadget side's
// calls, which decide what a failing endpoint call means.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "log_capture.h"
#include "transfer_header.h"
#include "transfer_interface.h"
#include "usb_device/usb_ffs_calls.h"
#include "usb_device/usb_framing.h"

namespace {

constexpr int kMiB = 1 << 20;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

// Keeps what is sent and serves what is received from `stream`. `script` gives the
// results of the first calls: 0 (nothing moved), a positive cap on the bytes moved, or a
// negative failure; later calls move all they are asked for. A receive past the end of
// the stream fails.
struct ScriptedCalls : UsbEndpointCalls {
    std::vector<int> asked;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> stream;
    size_t at = 0;
    std::deque<int> script;

    int next(int len) {
        asked.push_back(len);
        if (script.empty()) return len;
        int s = script.front();
        script.pop_front();
        return s > 0 ? std::min(s, len) : s;
    }
    int send(const void* data, int len) override {
        int n = next(len);
        if (n > 0)
            sent.insert(sent.end(), static_cast<const uint8_t*>(data),
                        static_cast<const uint8_t*>(data) + n);
        return n;
    }
    int receive(void* data, int len) override {
        int n = next(len);
        if (n <= 0) return n;
        n = static_cast<int>(std::min<size_t>(n, stream.size() - at));
        if (n == 0) return -1;
        std::memcpy(data, stream.data() + at, n);
        at += n;
        return n;
    }
};

void fill_header(QV::TransferBuffer& message, int handle) {
    TransferHeader h{};
    h.command = TRANSFER_CMD_SEND;
    h.handle_id = handle;
    h.peer_status = PEER_STATUS_READY;
    h.data_length = static_cast<uint32_t>(message.size());
    h.magic = ~TRANSFER_CMD_SEND;
    h.seqnum = 42;
    std::memcpy(message.header(), &h, sizeof(h));
    static_cast<uint8_t*>(message.header())[1023] = 0x5A;  // the block goes whole
}

std::vector<uint8_t> header_bytes(const QV::TransferBuffer& message) {
    const auto* p = static_cast<const uint8_t*>(message.header());
    return std::vector<uint8_t>(p, p + 1024);
}

// A frame as a peer puts it on the wire: a header block announcing `length`, then `payload`
// in whole blocks with a fill of 0xEE.
std::vector<uint8_t> frame(uint32_t length, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> wire(1024 + usb_blocks_size(payload.size()), 0xEE);
    std::fill(wire.begin(), wire.begin() + 1024, 0);
    TransferHeader h{};
    h.command = TRANSFER_CMD_SEND;
    h.handle_id = 9;
    h.peer_status = PEER_STATUS_READY;
    h.data_length = length;
    h.magic = ~TRANSFER_CMD_SEND;
    std::memcpy(wire.data(), &h, sizeof(h));
    std::copy(payload.begin(), payload.end(), wire.begin() + 1024);
    return wire;
}

struct SendCase {
    const char* what;
    size_t size;
    bool adopted;  // memory handed over without copy (setData copy false)
    std::vector<int> calls;
};

TEST(UsbFraming, SendPutsHeaderBlockThenWholeBlocksInCallsOfAtMostOneMiB) {
    const SendCase cases[] = {
        {"no payload", 0, false, {1024}},
        {"one byte", 1, false, {1024, 1024}},
        {"one block less a byte", 1023, false, {1024, 1024}},
        {"one block", 1024, false, {1024, 1024}},
        {"one block and a byte", 1025, false, {1024, 2048}},
        {"unaligned 1500 adopted", 1500, true, {1024, 1024, 1024}},
        {"whole blocks adopted", 2048, true, {1024, 2048}},
        {"1 MiB + 1 adopted", kMiB + 1, true, {1024, kMiB, 1024}},
        {"3 MiB + 5", 3 * kMiB + 5, false, {1024, kMiB, kMiB, kMiB, 1024}},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> payload = pattern(c.size, 3);
        QV::TransferBuffer message(USB_DEVICE, size_t{0});
        if (c.size > 0) {
            ASSERT_EQ(0, message.setData(payload.data(), payload.size(), !c.adopted));
        }
        fill_header(message, 7);

        ScriptedCalls calls;
        EXPECT_EQ(static_cast<int>(c.size), usb_frame_send(calls, message));
        EXPECT_EQ(c.calls, calls.asked);
        ASSERT_EQ(1024 + usb_blocks_size(c.size), calls.sent.size());
        EXPECT_TRUE(std::equal(calls.sent.begin(), calls.sent.begin() + 1024,
                               header_bytes(message).begin()));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), calls.sent.begin() + 1024));
        // Adopted memory ends at its size: its tail block is filled with zeros.
        if (c.adopted) {
            EXPECT_TRUE(std::all_of(calls.sent.begin() + 1024 + c.size, calls.sent.end(),
                                    [](uint8_t b) { return b == 0; }));
        }
    }
}

TEST(UsbFraming, SendCarriesOnAfterShortAndEmptyCallsAndStopsAtAFailure) {
    std::vector<uint8_t> payload = pattern(3000, 5);
    QV::TransferBuffer message(USB_DEVICE, size_t{0});
    ASSERT_EQ(0, message.setData(payload.data(), payload.size(), true));
    fill_header(message, 1);

    ScriptedCalls partial;
    partial.script = {100, 0, 0, 2000};
    EXPECT_EQ(3000, usb_frame_send(partial, message));
    EXPECT_EQ((std::vector<int>{1024, 924, 924, 924, 3072}), partial.asked);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), partial.sent.begin() + 1024));

    ScriptedCalls failing;
    failing.script = {1024, 500, -7};
    EXPECT_EQ(-7, usb_frame_send(failing, message));
    EXPECT_EQ((std::vector<int>{1024, 3072, 2572}), failing.asked);
}

TEST(UsbFraming, ReceiveAsksForTheHeaderBlockThenExactlyTheRoundedPayload) {
    for (size_t size :
         {size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, static_cast<size_t>(3 * kMiB + 5)}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> payload = pattern(size, 11);
        ScriptedCalls calls;
        calls.stream = frame(static_cast<uint32_t>(size), payload);
        std::vector<uint8_t> next = {1, 2, 3};  // the next frame's first bytes stay unread
        calls.stream.insert(calls.stream.end(), next.begin(), next.end());

        std::shared_ptr<QV::TransferBuffer> out;
        ASSERT_EQ(static_cast<int>(size), usb_frame_receive(calls, USB_HOST, &out));
        EXPECT_EQ(calls.stream.size() - next.size(), calls.at);
        ASSERT_TRUE(out);
        EXPECT_EQ(USB_HOST, out->type());
        EXPECT_EQ(size, out->size());
        EXPECT_EQ(0, std::memcmp(out->data(), payload.data(), size));
        EXPECT_EQ(0, std::memcmp(out->header(), calls.stream.data(), 1024));
        std::vector<int> expected = {1024};
        for (size_t left = usb_blocks_size(size); left > 0;) {
            int n = static_cast<int>(std::min<size_t>(left, kMiB));
            expected.push_back(n);
            left -= n;
        }
        EXPECT_EQ(expected, calls.asked);
    }
}

TEST(UsbFraming, ReceiveOfAnEmptyMessageTakesOnlyItsHeaderBlock) {
    ScriptedCalls calls;
    calls.stream = frame(0, {});
    calls.stream.resize(4096, 0x77);
    std::shared_ptr<QV::TransferBuffer> out;
    EXPECT_EQ(0, usb_frame_receive(calls, USB_DEVICE, &out));
    EXPECT_EQ(1024u, calls.at);
    ASSERT_TRUE(out);
    EXPECT_EQ(0u, out->size());
    EXPECT_EQ(nullptr, out->data());
    EXPECT_EQ(9, static_cast<const TransferHeader*>(out->header())->handle_id);
}

TEST(UsbFraming, ReceiveRepeatsEmptyReadsAndJoinsShortOnes) {
    std::vector<uint8_t> payload = pattern(1500, 2);
    ScriptedCalls calls;
    calls.stream = frame(1500, payload);
    calls.script = {0, 0, 0, 10, 0, 1, 1013, 0, 700};
    std::shared_ptr<QV::TransferBuffer> out;
    ASSERT_EQ(1500, usb_frame_receive(calls, USB_DEVICE, &out));
    EXPECT_EQ(0, std::memcmp(out->data(), payload.data(), payload.size()));
    EXPECT_EQ(calls.stream.size(), calls.at);
}

TEST(UsbFraming, ReceiveFailures) {
    struct Case {
        const char* what;
        uint32_t length;
        size_t stream_bytes;  // of the frame; fewer than the frame's size cuts it short
        std::deque<int> script;
        int result;
        size_t consumed;
    };
    const Case cases[] = {
        {"header call fails", 10, 2048, {-5}, -5, 0},
        {"header cut short", 10, 600, {}, -1, 600},
        {"payload call fails", 5000, 6144, {1024, 2000, -3}, -3, 3024},
        {"payload cut short", 5000, 4000, {}, -1, 4000},
        // A result is a signed 32-bit length; nothing beyond the header block is read, so
        // the link ends.
        {"length above INT_MAX", 0x80000000u, 2048, {}, TRANSFER_FAILED, 1024},
        {"largest length", 0xFFFFFFFFu, 2048, {}, TRANSFER_FAILED, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCalls calls;
        calls.stream = frame(c.length, pattern(std::min<uint32_t>(c.length, 5000), 1));
        calls.stream.resize(c.stream_bytes);
        calls.script = c.script;
        std::shared_ptr<QV::TransferBuffer> out;
        EXPECT_EQ(c.result, usb_frame_receive(calls, USB_DEVICE, &out));
        EXPECT_EQ(c.consumed, calls.at);
        EXPECT_TRUE(out);  // a buffer is handed out even when the message failed
    }
}

// Claims one byte more than it was asked for.
struct OverclaimingCalls : UsbEndpointCalls {
    int send(const void*, int len) override { return len + 1; }
    int receive(void*, int len) override { return len + 1; }
};

TEST(UsbFraming, ACallThatClaimsMoreThanAskedFails) {
    OverclaimingCalls calls;
    std::shared_ptr<QV::TransferBuffer> out;
    EXPECT_EQ(TRANSFER_FAILED, usb_frame_receive(calls, USB_DEVICE, &out));
    QV::TransferBuffer message(USB_DEVICE, 10);
    EXPECT_EQ(TRANSFER_FAILED, usb_frame_send(calls, message));
}

// The gadget's calls over a handle whose operations the test scripts.
struct FakeOps {
    static int result;
    static int error;
    static bool close_during_call;
    static UsbFfsHandle* handle;

    static int act() {
        if (close_during_call) handle->session.fetch_add(1);
        errno = error;
        return result;
    }
    static int write(UsbFfsHandle*, const void*, int) { return act(); }
    static int read(UsbFfsHandle*, void*, int) { return act(); }
};
int FakeOps::result = 0;
int FakeOps::error = 0;
bool FakeOps::close_during_call = false;
UsbFfsHandle* FakeOps::handle = nullptr;

TEST(UsbGadgetCalls, WhatAFailingEndpointCallMeans) {
    struct Case {
        const char* what;
        bool sending;
        int result;
        int error;
        bool close_during_call;
        int expected;
        const char* line;  // the error line, or null for none
    };
    const Case cases[] = {
        {"write moves bytes", true, 5, 0, false, 5, nullptr},
        // The endpoint would take the same call again and again.
        {"write moves nothing", true, 0, 0, false, TRANSFER_FAILED,
         "USB write failed: ret = 0: Input/output error"},
        {"write fails", true, -1, EPIPE, false, -1, "USB write failed: ret = -1: Broken pipe"},
        {"read moves bytes", false, 7, 0, false, 7, nullptr},
        {"read moves nothing", false, 0, 0, false, 0, nullptr},
        {"read fails", false, -1, EBADF, false, -1,
         "USB read failed: ret = -1: Bad file descriptor"},
        {"closed during a write", true, -1, EBADF, true, TRANSFER_FAILED, nullptr},
        {"closed during a read", false, 100, 0, true, TRANSFER_FAILED, nullptr},
    };
    UsbFfsHandle handle;
    handle.write.store(FakeOps::write);
    handle.read.store(FakeOps::read);
    FakeOps::handle = &handle;
    char bytes[128] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeOps::result = c.result;
        FakeOps::error = c.error;
        FakeOps::close_during_call = c.close_during_call;
        qvtest::LogCapture log;
        UsbFfsCalls calls(&handle);
        int r = c.sending ? calls.send(bytes, sizeof(bytes)) : calls.receive(bytes, sizeof(bytes));
        EXPECT_EQ(c.expected, r);
        EXPECT_EQ(c.close_during_call, calls.closedMeanwhile());
        if (c.line) {
            EXPECT_TRUE(log.has(c.line, ANDROID_LOG_ERROR));
        } else {
            EXPECT_EQ(0u, log.count());
        }
    }
    FakeOps::close_during_call = false;

    // A message over a write that moves nothing ends with the failure.
    FakeOps::result = 0;
    UsbFfsCalls calls(&handle);
    QV::TransferBuffer message(USB_DEVICE, 10);
    EXPECT_EQ(TRANSFER_FAILED, usb_frame_send(calls, message));
}

}  // namespace
