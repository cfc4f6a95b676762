// "local:hopwire" for real: the test process enters a private mount namespace with a tmpfs
// on /dev/socket before main, so /dev/socket/hopwire is its own. The transfer server opened
// with AUTO on this machine (no /dev/usb-ffs/ntb, no /dev/pcie-dev) picks the socket
// server, whose proxy serves local clients there.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proxy_harness.h"
#include "qvclient.h"
#include "socket/socket_server.h"
#include "transfer_server.h"

namespace qvtest {
namespace {

// Entered on the main thread before any other thread exists; the tests and every thread
// they start inherit it. An empty text means it worked.
std::string enter_private_dev_socket() {
    if (geteuid() != 0) return "needs root for a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private mounts: ") + strerror(errno);
    }
    mkdir("/dev/socket", 0755);
    if (mount("tmpfs", "/dev/socket", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("tmpfs on /dev/socket: ") + strerror(errno);
    }
    return "";
}

const std::string namespace_problem = enter_private_dev_socket();

class Hopwire : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!namespace_problem.empty()) GTEST_SKIP() << namespace_problem;
        if (access("/dev/usb-ffs/ntb", F_OK) == 0 || access("/dev/pcie-dev", F_OK) == 0) {
            GTEST_SKIP() << "this machine has a USB function or a PCIe device";
        }
        signal(SIGPIPE, SIG_IGN);
    }
};

bool listening_on_hopwire() {
    struct stat st {};
    return stat("/dev/socket/hopwire", &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST_F(Hopwire, AutoOpenServesLocalClientsThroughTheProxy) {
    auto server = QV::TransferServer::create();
    ASSERT_EQ(0, server->open(AUTO, nullptr));
    ASSERT_TRUE(wait_until(listening_on_hopwire));
    struct stat st {};
    ASSERT_EQ(0, stat("/dev/socket/hopwire", &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);

    // Two clients, each answered on its own id, with an echo from the server side.
    qvclient::ProxyConnection first, second;
    std::string error;
    ASSERT_EQ(0, first.connect(qvclient::kDefaultSpec, &error)) << error;
    ASSERT_EQ(0, second.connect(qvclient::kDefaultSpec, &error)) << error;
    first.setReceiveTimeout(kWaitMs);
    second.setReceiveTimeout(kWaitMs);
    std::vector<uint8_t> a = pattern(70000, 1), b = pattern(3, 2);
    ASSERT_EQ(0, second.sendMessage(b.data(), b.size()));
    ASSERT_EQ(0, first.sendMessage(a.data(), a.size()));
    for (int i = 0; i < 2; ++i) {
        QV::TransferMessage m;
        int r = server->recv(&m);
        ASSERT_GT(r, 0);
        EXPECT_EQ(SOCKET_PAIR, m.second->type());
        EXPECT_EQ(m.first == 0 ? a.size() : b.size(), m.second->size());
        ASSERT_EQ(r, server->send(&m));
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(static_cast<int>(a.size()), first.recvMessage(&got));
    EXPECT_TRUE(got == a);
    ASSERT_EQ(static_cast<int>(b.size()), second.recvMessage(&got));
    EXPECT_TRUE(got == b);

    // A client that leaves closes its handle on the server.
    first.close();
    QV::TransferMessage notice;
    EXPECT_EQ(0, server->recv(&notice));
    EXPECT_EQ(0, notice.first);

    std::vector<DeviceRecord> devices;
    EXPECT_EQ(0, qvclient::list_devices(qvclient::kDefaultSpec, &devices, &error)) << error;
}

TEST_F(Hopwire, ASocketServerWithoutSpecListensOnHopwire) {
    for (const char* spec : {static_cast<const char*>(nullptr), ""}) {
        unlink("/dev/socket/hopwire");
        SocketServerDevice server;
        ASSERT_EQ(0, server.open(spec));
        EXPECT_STREQ("local:hopwire", server.name());
        EXPECT_TRUE(wait_until(listening_on_hopwire));
        qvclient::ProxyConnection client;
        std::string error;
        EXPECT_EQ(0, client.connect(qvclient::kDefaultSpec, &error)) << error;
    }
}

}  // namespace
}  // namespace qvtest
