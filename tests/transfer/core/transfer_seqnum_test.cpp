// The process-wide message counter: the first message the process sends is number 0,
// then 1, 2, ... whatever the handle. Alone in its binary so nothing has sent before.
#include <gtest/gtest.h>

#include "test_transport.h"
#include "transfer_server.h"

namespace {

TEST(TransferSeqnum, CountsAcrossHandlesFromZero) {
    qvtest::TestTransport transport(PCIE);
    auto link = transport.addDevice("0", "pcie");
    auto server = QV::TransferServer::create();
    ASSERT_EQ(server->open(PCIE, nullptr), 0);

    // A refused send and a send to a closed handle take no number.
    QV::TransferMessage refused{-1, QV::TransferBuffer::create(255, 8)};
    EXPECT_EQ(server->send(&refused), TRANSFER_INVALID);
    link->queueFrame(qvtest::make_header(9, 0));
    QV::TransferMessage received;
    ASSERT_EQ(server->recv(&received), 0);

    const int handles[] = {5, 9, 1, 5};
    for (int handle : handles) {
        QV::TransferMessage message{handle, QV::TransferBuffer::create(255, 8)};
        server->send(&message);
    }
    auto written = link->written();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].header.seqnum, 0u);
    EXPECT_EQ(written[0].header.handle_id, 5);
    EXPECT_EQ(written[1].header.seqnum, 1u);
    EXPECT_EQ(written[1].header.handle_id, 1);
    EXPECT_EQ(written[2].header.seqnum, 2u);
    EXPECT_EQ(written[2].header.handle_id, 5);
}

}  // namespace
