// The layer's log gate, run once per TRANSFER_LOG_LEVEL by CTest (-1, 0, 1, 2, 3, 4): the
// 6 - P rule, the start line at every level, checksums above level 3 and the header dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "log_capture.h"
#include "test_transport.h"
#include "transfer_server.h"

namespace {

// Compared as a whole, so a change to the version text has to be made here too.
const char kStartLine[] =
    "Starting NPU Transfer Server, Transfer version 2.1.0 (2733290@2021-05-14T19:16:29)";

int level() {
    return get_transfer_log_level();
}

// The level is taken from the environment once, with an unset variable meaning 0. Setting 42
// afterwards must change nothing.
TEST(TransferLogGate, LevelIsReadOnceBeforeMain) {
    const char* env = std::getenv("TRANSFER_LOG_LEVEL");
    int expected = env ? std::atoi(env) : 0;
    EXPECT_EQ(level(), expected);
    setenv("TRANSFER_LOG_LEVEL", "42", 1);
    EXPECT_EQ(level(), expected);
    if (env) {
        // Puts the variable back, so that code run later in this process finds the environment it
        // started with.
        setenv("TRANSFER_LOG_LEVEL", std::to_string(expected).c_str(), 1);
    } else {
        unsetenv("TRANSFER_LOG_LEVEL");
    }
}

// A line passes when the level is at least 6 minus its priority: errors (6) from level 0, warnings
// (5) from 1, info (4) from 2 and debug (3) from 3. At level -1 not even errors pass.
TEST(TransferLogGate, PriorityPassesAtSixMinusP) {
    const int priorities[] = {ANDROID_LOG_DEBUG, ANDROID_LOG_INFO, ANDROID_LOG_WARN,
                              ANDROID_LOG_ERROR};
    for (int prio : priorities) {
        qvtest::LogCapture log;
        transfer_log(prio, "line at %d", prio);
        bool expected = level() >= 6 - prio;
        EXPECT_EQ(transfer_log_enabled(prio), expected) << prio;
        // Fatal on purpose, because lines()[0] below needs a captured line.
        ASSERT_EQ(log.count(), expected ? 1u : 0u) << "priority " << prio;
        if (expected) {
            auto line = log.lines()[0];
            EXPECT_EQ(line.priority, prio);
            EXPECT_EQ(line.tag, "DUVIdovirev");
            EXPECT_EQ(line.text, "line at " + std::to_string(prio));
        }
    }
}

// SOCKET_PAIR is refused, so this open writes just two lines: the start line and the refusal. The
// start line is an info line yet appears even at -1, so it does not go by the 6 - P rule.
TEST(TransferLogGate, StartLineAtEveryLevel) {
    qvtest::LogCapture log;
    auto server = QV::TransferServer::create();
    EXPECT_EQ(server->open(SOCKET_PAIR, nullptr), TRANSFER_NOT_OPENED);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, kStartLine);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
    EXPECT_EQ(lines[0].tag, "DUVIdovirev");
    // Below level 0 the refusal is not written: only the start line is.
    EXPECT_EQ(lines.size(), level() < 0 ? 1u : 2u);
}

TEST(TransferLogGate, ChecksumsAboveLevelThree) {
    qvtest::TestTransport transport(PCIE);
    auto link = transport.addDevice("0", "pcie");
    auto server = QV::TransferServer::create();
    ASSERT_EQ(server->open(PCIE, nullptr), 0);
    // Capturing begins after the open, which keeps its start line out.
    qvtest::LogCapture log;

    auto buffer = QV::TransferBuffer::create(255, 0);
    buffer->setData("abc", 3, true);
    QV::TransferMessage message{1, buffer};
    ASSERT_EQ(server->send(&message), 3);
    auto written = link->written();
    ASSERT_EQ(written.size(), 1u);
    bool checksums = level() > 3;
    EXPECT_EQ(written[0].header.data_check, checksums ? 0x126u : 0u);
    // The counter runs across the whole process, so the number is read from the written header and
    // not assumed to be 0.
    uint64_t seq = written[0].header.seqnum;
    char line[160];
    std::snprintf(line, sizeof(line),
                  "Send data checksum get, id = %lx, transfer size = 3, checksum = [0x00000126]",
                  static_cast<unsigned long>(seq));
    EXPECT_EQ(log.has(line, ANDROID_LOG_DEBUG), checksums);

    // A peer without checksums sends data_check 0: logged as a mismatch, still delivered.
    link->queueFrame(qvtest::make_header(2, 3, 0x1f), {'a', 'b', 'c'});
    // The fourth argument is data_check. Here it equals the byte sum of "abc", so this frame
    // passes where the one before it, with 0, mismatches.
    link->queueFrame(qvtest::make_header(2, 3, 0x20, 0x126), {'a', 'b', 'c'});
    QV::TransferMessage received;
    EXPECT_EQ(server->recv(&received), 3);
    EXPECT_EQ(received.first, 2);
    EXPECT_EQ(server->recv(&received), 3);
    EXPECT_EQ(log.has("Recv data checksum error!, id = 1f, transfer size = 3, local:remote = "
                      "[0x00000126:0x00000000]",
                      ANDROID_LOG_ERROR),
              checksums);
    EXPECT_EQ(log.has("Recv data checksum pass!, id = 20, transfer size = 3, checksum = "
                      "[0x00000126]",
                      ANDROID_LOG_DEBUG),
              checksums);
}

TEST(TransferLogGate, BadMagicDumpsTheHeaderAtDebug) {
    // Each field gets its own value, so a dump that swaps two fields fails.
    TransferHeader header = qvtest::make_header(0x11, 0x22, 0x33, 0x44);
    header.magic = 0x55;
    std::vector<uint8_t> block(1024, 0);
    std::memcpy(block.data(), &header, sizeof(header));
    qvtest::LogCapture log;
    EXPECT_EQ(check_transfer_header(block.data()), -1);
    std::vector<std::string> expected;
    // The error line needs level 0 and the dump, written at debug, needs level 3. Below level 0
    // the header is still refused, but in silence.
    if (level() >= 0) expected.push_back("Magic invalid!, command = 0x444e4553, magic = 0x55");
    if (level() >= 3) {
        for (const char* text :
             {"Transfer Header:", "command     : 0x444e4553", "handle_id   : 0x11",
              "peer_status : 0xcaffe", "data_length : 0x22", "data_check  : 0x44",
              "magic       : 0x55", "seqnum      : 0x33"}) {
            expected.push_back(text);
        }
    }
    // Exact and ordered: at level 3 and above there are nine lines, the error first.
    EXPECT_EQ(log.texts(), expected);
}

}  // namespace
