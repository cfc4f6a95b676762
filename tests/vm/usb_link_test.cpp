// Messages through the whole real USB link and back: a client of the PC's proxy sends
// them, the board echoes them (board_echo), and every byte must come back in order, for
// sizes around the 512-byte bulk packet, the 1024-byte block and the 1 MiB call, up to
// 16 MiB.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "proxy_harness.h"
#include "qvclient.h"
#include "transfer_context.h"
#include "vm_rig.h"

namespace vm {
namespace {

using qvtest::pattern;

constexpr size_t kMiB = 1024 * 1024;

// Sends messages on a thread of its own while the check reads the echoes: `next` gives
// each message, an empty one ends the sending. Stopped and joined when it goes out of
// scope, also when the check gave up half-way.
class Sender {
  public:
    Sender(qvclient::ProxyConnection& client,
           std::function<std::vector<uint8_t>(size_t index)> next)
        : client_(client), thread_([this, next] {
              for (size_t i = 0; !stop_; ++i) {
                  const std::vector<uint8_t> message = next(i);
                  if (message.empty()) return;
                  if (client_.sendMessage(message.data(), message.size()) != 0) {
                      failed_ = true;
                      return;
                  }
              }
          }) {}
    ~Sender() { stop(); }

    // Ends the sending; a send blocked on a link that no longer reads returns.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            shutdown(client_.fd(), SHUT_WR);
            thread_.join();
        }
    }
    bool failed() const { return failed_; }

  private:
    qvclient::ProxyConnection& client_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

class UsbLink : public UsbRig {
  protected:
    void connect(qvclient::ProxyConnection* client) {
        std::string error;
        ASSERT_EQ(client->connect(kProxySpec, &error, USB_HOST, kBoardSpec), 0) << error;
        ASSERT_EQ(client->setReceiveTimeout(kWaitMs), 0);
    }
};

TEST_F(UsbLink, CarriesMessagesOf1ByteTo16MiBBothWaysInOrder) {
    startBoardEcho();
    ASSERT_NO_FATAL_FAILURE(plugIntoPc());
    qvclient::ProxyConnection client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));

    const std::vector<size_t> sizes = {1,        511,  512,      513,          1023,
                                       1024,     1025, 2048,     4097,         65536 + 7,
                                       kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5, 16 * kMiB};
    // All of them in flight at once: the sender does not wait for the echoes.
    auto message = [&](size_t i) {
        return i < sizes.size() ? pattern(sizes[i], static_cast<uint32_t>(i))
                                : std::vector<uint8_t>();
    };
    Sender sender(client, message);
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> echo;
        ASSERT_EQ(client.recvMessage(&echo), static_cast<int>(sizes[i])) << "message " << i;
        ASSERT_TRUE(echo == message(i))
            << "message " << i << " of " << sizes[i] << " bytes came back changed";
    }
    sender.stop();
    EXPECT_FALSE(sender.failed());
}

TEST_F(UsbLink, AnUnbindUnderTrafficEndsBothSidesAndTheProxyServesTheBoardAgain) {
    startBoardEcho();
    ASSERT_NO_FATAL_FAILURE(plugIntoPc());
    qvclient::ProxyConnection client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));

    // Messages keep flowing both ways while the cable is pulled, so the unbind lands in
    // the middle of transfers on either side.
    Sender sender(client, [](size_t) { return pattern(kMiB + 1, 7); });
    std::vector<uint8_t> echo;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client.recvMessage(&echo), static_cast<int>(kMiB + 1));
    ASSERT_TRUE(unbindUdc());
    ASSERT_TRUE(waitHostDevice(false));

    // The board's link read fails and the echo ends as the server would, with status 0;
    // the proxy drops the board and ends its client.
    EXPECT_EQ(board().waitExit(kWaitMs), 0);
    while (client.recvMessage(&echo) > 0) {
    }
    sender.stop();
    client.close();
    EXPECT_TRUE(proxy().waitTransferLog('D', "Transfer device closing..., name = 1"));

    // The board comes back (its init starts it again): the proxy opens it for the next
    // client, and the link carries messages as before.
    startBoardEcho();
    ASSERT_TRUE(waitHostDevice(true));
    qvclient::ProxyConnection again;
    ASSERT_NO_FATAL_FAILURE(connect(&again));
    const std::vector<uint8_t> message = pattern(3 * kMiB + 5, 9);
    ASSERT_EQ(again.sendMessage(message.data(), message.size()), 0);
    ASSERT_EQ(again.recvMessage(&echo), static_cast<int>(message.size()));
    EXPECT_TRUE(echo == message);
}

TEST_F(UsbLink, ABoardBetweenTwoEndpointCallsSeesTheHostGoAtItsNextCall) {
    startBoardEcho(/*hold=*/true);
    ASSERT_NO_FATAL_FAILURE(plugIntoPc());
    qvclient::ProxyConnection client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    const std::vector<uint8_t> message = pattern(4096, 3);
    ASSERT_EQ(client.sendMessage(message.data(), message.size()), 0);
    ASSERT_TRUE(board().waitLine("holding a reply"));

    // No endpoint call runs on the board while the cable is pulled. FunctionFS would hold
    // its next one until a host comes back, and carry the rest of a frame into that
    // host's session; the transport fails it instead.
    ASSERT_TRUE(unbindUdc());
    ASSERT_TRUE(waitHostDevice(false));
    ASSERT_EQ(kill(board().pid(), SIGUSR1), 0);
    EXPECT_TRUE(board().waitTransferLog(
        'E', "USB write failed: ret = -1: Resource temporarily unavailable"));
    EXPECT_EQ(board().waitExit(kWaitMs), 0);
}

}  // namespace
}  // namespace vm
