// Two QV::TransferServers, one on each end of the simulated driver, as a board and its
// host: the root complex sends messages across the part edges up to 16 MiB, the endpoint
// echoes each back while more arrive, and both directions run at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pcie_test_util.h"
#include "transfer_server.h"

namespace pcietest {
namespace {

constexpr size_t kPart = PCIE_PART_MAX;

struct Link {
    explicit Link(bool reorder) {
        sim.reorderParts(reorder);
        qvtest::PCIeSimTransport transport({sim.device(PCIeEnd::RC), sim.device(PCIeEnd::EP)});
        rc_ok = rc->open(PCIE, nullptr) == 0;
        ep_ok = ep->open(PCIE, nullptr) == 0;
    }

    qvtest::PCIeSimulator sim;
    std::shared_ptr<QV::TransferServer> rc = QV::TransferServer::create();
    std::shared_ptr<QV::TransferServer> ep = QV::TransferServer::create();
    bool rc_ok = false;
    bool ep_ok = false;
};

// What one side saw of a message: its handle, length and whether its bytes were right.
std::string describe(const QV::TransferMessage& m, int r) {
    if (r <= 0 || !m.second) return "result " + std::to_string(r);
    return std::to_string(m.first) + ":" + std::to_string(m.second->size()) +
           (holds_pattern(*m.second, static_cast<uint32_t>(m.first)) ? "" : " corrupt");
}

// What `server` receives of `count` messages, each sent back when `echo` is set.
std::vector<std::string> receive_all(std::shared_ptr<QV::TransferServer> server, size_t count,
                                     bool echo) {
    std::vector<std::string> seen;
    for (size_t i = 0; i < count; ++i) {
        QV::TransferMessage m;
        int r = server->recv(&m);
        seen.push_back(describe(m, r));
        if (r <= 0 || (echo && server->send(&m) != r)) break;
    }
    return seen;
}

TEST(PCIeLink, MessagesAcrossThePartEdgesBothWays) {
    const std::vector<size_t> sizes = {1,         kPart - 1,     kPart,     kPart + 1,
                                       3 * kPart, 5 * kPart + 3, 16u << 20, 70000};
    for (bool reorder : {false, true}) {
        Link link(reorder);
        ASSERT_TRUE(link.rc_ok && link.ep_ok);
        std::vector<std::string> expected;
        for (size_t i = 0; i < sizes.size(); ++i) {
            expected.push_back(std::to_string(i) + ":" + std::to_string(sizes[i]));
        }

        // The endpoint echoes every message with the buffer it received.
        auto echoes = std::async(std::launch::async, receive_all, link.ep, sizes.size(), true);
        auto replies = std::async(std::launch::async, receive_all, link.rc, sizes.size(), false);
        // Should a send fail, the receivers must not wait for ever: their waits fail once
        // this goes.
        struct BreakOnExit {
            qvtest::PCIeSimulator& sim;
            ~BreakOnExit() {
                sim.failWaits(PCIeEnd::RC, EIO);
                sim.failWaits(PCIeEnd::EP, EIO);
            }
        } break_on_exit{link.sim};
        for (size_t i = 0; i < sizes.size(); ++i) {
            int handle = static_cast<int>(i);
            QV::TransferMessage m{handle, message(sizes[i], handle, handle)};
            ASSERT_EQ(link.rc->send(&m), static_cast<int>(sizes[i])) << sizes[i];
        }
        EXPECT_EQ(echoes.get(), expected) << "reorder " << reorder;
        EXPECT_EQ(replies.get(), expected) << "reorder " << reorder;
        EXPECT_EQ(link.sim.overtakenLooks() > 0, reorder);
    }
}

}  // namespace
}  // namespace pcietest
