// The in-process fixture of the inference handler tests: the service over the scripted
// link, request builders for MSG_INPUT, MSG_MULTI_INPUTS and MSG_RUN, a bounded wait for
// the MSG_FINISH a pool worker sends, and the check of its fixed part.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "scripted_runtime.h"
#include "service_fixture.h"

namespace inftest {

using svctest::Reply;
using svctest::Request;

constexpr int kClient = 4;

class InferenceTest : public svctest::ServiceTest {
  protected:
    // Registers a scripted context of `client`; its id goes to *id.
    ScriptedRuntime* addContext(Script script, int64_t* id, int client = kClient,
                                uint32_t flags = 0) {
        auto* rt = new ScriptedRuntime(std::move(script));
        rt->client_fd = client;
        rt->init_flags = flags;
        if (flags & INIT_FLAG_REPEAT_FIRST_FINISH) rt->repeat_first_finish = true;
        *id = service.registry()->addRuntime(rt);
        return rt;
    }

    // Waits (bounded) until the link has recorded `total` messages; the replies after
    // `first`.
    std::vector<Reply> waitReplies(size_t first, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (link->written().size() < first + count &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return since(first);
    }

    // Dispatches a request buffer of exactly `bytes`, kept by the test too.
    std::shared_ptr<QV::TransferBuffer> dispatchKept(int client, const std::vector<uint8_t>& b) {
        auto buf = QV::TransferBuffer::create(10, b.size());
        std::memcpy(buf->data(), b.data(), b.size());
        MsgItem item(client, buf);
        service.process_msg(&item);
        return buf;
    }

    // MSG_RUN with n and sizes; the replies once the worker has sent `expect` messages.
    std::vector<Reply> runAndWait(int64_t id, std::vector<uint32_t> sizes, size_t expect = 1,
                                  uint32_t n = UINT32_MAX) {
        Request r = run(id, sizes, n);
        const size_t before = link->written().size();
        dispatch(kClient, r);
        return waitReplies(before, expect);
    }

    static Request run(int64_t id, const std::vector<uint32_t>& sizes, uint32_t n = UINT32_MAX) {
        Request r(MSG_RUN, id, 0xABCD0001, 1148 - MSG_HEADER_SIZE);
        QV::putU32(r.bytes.data() + 112, 0x5EEDF00D);
        QV::putU32(r.bytes.data() + 116, n == UINT32_MAX ? static_cast<uint32_t>(sizes.size()) : n);
        for (size_t i = 0; i < sizes.size() && i < 128; ++i) {
            QV::putU32(r.bytes.data() + 632 + 4 * i, sizes[i]);
        }
        return r;
    }

    static Request input(int64_t id, uint32_t index, const std::vector<uint8_t>& data,
                         uint32_t claimed = UINT32_MAX) {
        Request r(MSG_INPUT, id, index, 4 + data.size());
        QV::putU32(r.bytes.data() + 112,
                   claimed == UINT32_MAX ? static_cast<uint32_t>(data.size()) : claimed);
        if (!data.empty()) std::memcpy(r.bytes.data() + 116, data.data(), data.size());
        return r;
    }

    struct MultiEntry {
        std::vector<uint8_t> data;
        uint8_t fmt, type, pass;
        int64_t offset = -1;  // -1: packed behind the previous entry
        int64_t size = -1;    // -1: the data's size
    };
    static Request multi(int64_t id, uint32_t n, const std::vector<MultiEntry>& entries) {
        size_t area = 0;
        for (const auto& e : entries) area += e.data.size();
        Request r(MSG_MULTI_INPUTS, id, n, 1520 - MSG_HEADER_SIZE + area);
        uint32_t offset = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            const uint32_t off = e.offset < 0 ? offset : static_cast<uint32_t>(e.offset);
            QV::putU32(r.bytes.data() + 112 + 4 * i,
                       e.size < 0 ? static_cast<uint32_t>(e.data.size()) : e.size);
            QV::putU32(r.bytes.data() + 624 + 4 * i, off);
            r.bytes[1136 + i] = e.fmt;
            r.bytes[1264 + i] = e.type;
            r.bytes[1392 + i] = e.pass;
            std::memcpy(r.bytes.data() + 1520 + offset, e.data.data(), e.data.size());
            offset += static_cast<uint32_t>(e.data.size());
        }
        return r;
    }
};

// Checks the fixed part of a MSG_FINISH against its request.
inline void expectFinish(const Reply& f, const Request& request, uint32_t status,
                         const std::vector<uint32_t>& sizes) {
    uint64_t length = 1148;
    for (uint32_t s : sizes) length += s;
    ASSERT_EQ(length, f.bytes.size());
    svctest::expectEcho(f, request);
    EXPECT_EQ(0, memcmp(f.bytes.data() + 8, request.bytes.data() + 8, 8));  // ctx_id
    EXPECT_EQ(uint32_t{MSG_FINISH}, f.hdr()->cmd);
    EXPECT_EQ(length, f.hdr()->length);
    EXPECT_EQ(0, memcmp(f.bytes.data() + 108, request.bytes.data() + 108, 8));
    EXPECT_EQ(status, f.u32(116));
    EXPECT_EQ(sizes.size(), f.u32(120));
    uint32_t offset = 0;
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(i < sizes.size() ? sizes[i] : 0u, f.u32(124 + 4 * i)) << "size " << i;
        EXPECT_EQ(i < sizes.size() ? offset : 0u, f.u32(636 + 4 * i)) << "offset " << i;
        if (i < sizes.size()) offset += sizes[i];
    }
}

}  // namespace inftest
