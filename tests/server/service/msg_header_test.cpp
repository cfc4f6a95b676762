/*
 * Pins the message header's byte layout from both sides: one test builds a reply header from a
 * patterned request, the other writes raw bytes and reads them through MsgHeader's fields. Offsets
 * are spelled out as numbers, so a moved field fails here.
 */
#include "msg_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MsgHeader, ReplyHeaderEchoesTheFirst108BytesAndSetsCodeAndLength) {
    std::vector<uint8_t> request(112), reply(368, 0xEE);
    // Neighbouring bytes differ and no value repeats within the 112, so a copy from a shifted
    // offset shows up.
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto* req = reinterpret_cast<const QV::MsgHeader*>(request.data());

    QV::initReplyHeader(reply.data(), req, MSG_INIT_ACK, MSG_INIT_ACK_SIZE);
    for (size_t i = 0; i < 108; ++i) {
        // Bytes 36 to 43 hold cmd and length, which the reply sets itself.
        if (i >= 36 && i < 44) continue;
        ASSERT_EQ(reply[i], request[i]) << "byte " << i;
    }
    EXPECT_EQ(QV::getU32(&reply[36]), MSG_INIT_ACK);
    EXPECT_EQ(QV::getU32(&reply[40]), 368u);
    EXPECT_EQ(reply[108], 0xEE);  // param is the caller's
}

TEST(MsgHeader, FieldsReadTheWireOffsets) {
    std::vector<uint8_t> raw(112, 0);
    QV::putU32(&raw[0], MSG_MAGIC);
    const uint64_t ctx = 0x0000000700000003ull;
    std::memcpy(&raw[8], &ctx, 8);
    const int64_t msg_id = -5;
    std::memcpy(&raw[20], &msg_id, 8);
    QV::putU32(&raw[36], MSG_SET_CORE);
    QV::putU32(&raw[108], 0xA5);
    const auto* h = reinterpret_cast<const QV::MsgHeader*>(raw.data());
    EXPECT_EQ(h->magic, 0x05019D62u);
    const int64_t read_ctx_id = h->ctx_id;
    EXPECT_EQ(read_ctx_id, 0x0000000700000003ll);
    // The key is the low 32 bits of ctx_id: 0x0000000700000003 gives 3, and the 7 in the upper
    // half is dropped.
    EXPECT_EQ(QV::contextKey(h), 3u);
    // msg_id sits at an unaligned offset: read it by value, not through a reference.
    const int64_t read_msg_id = h->msg_id;
    EXPECT_EQ(read_msg_id, -5);
    EXPECT_EQ(h->cmd, 14u);
    EXPECT_EQ(h->param, 0xA5u);
}

}  // namespace
