// The PCIe transport on the real /dev: the test process enters a private mount namespace
// with a tmpfs on /dev before main, and each case makes there the /dev/pcie-dev it needs.
// Discovery, AUTO's preference for PCIe, the "cmd:finddevs" records, and nodes that are
// no PCIe endpoint driver at all, reached through the system calls.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "pcie/pcie_device.h"
#include "qvclient.h"
#include "test_transport.h"
#include "transfer_server.h"

namespace {

constexpr const char* kNode = "/dev/pcie-dev";

// Entered on the main thread before any other thread exists. An empty text means it
// worked.
std::string enter_private_dev() {
    if (geteuid() != 0) return "needs root for a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private mounts: ") + strerror(errno);
    }
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0) {
        return std::string("tmpfs on /dev: ") + strerror(errno);
    }
    return "";
}

const std::string namespace_problem = enter_private_dev();

enum class Node { NONE, FILE, FOLDER, FIFO, NULL_DEVICE, ZERO_DEVICE };

class PCIeNode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!namespace_problem.empty()) GTEST_SKIP() << namespace_problem;
        ASSERT_EQ(mount(nullptr, "/dev", nullptr, MS_REMOUNT, "size=1m"), 0) << strerror(errno);
        unlink(kNode);
        rmdir(kNode);
    }

    static bool make(Node node) {
        switch (node) {
            case Node::NONE:
                return true;
            case Node::FILE: {
                int fd = ::open(kNode, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                return fd >= 0 && ::close(fd) == 0;
            }
            case Node::FOLDER:
                return mkdir(kNode, 0755) == 0;
            case Node::FIFO:
                return mkfifo(kNode, 0600) == 0;
            case Node::NULL_DEVICE:
                return mknod(kNode, S_IFCHR | 0600, makedev(1, 3)) == 0;
            case Node::ZERO_DEVICE:
                return mknod(kNode, S_IFCHR | 0600, makedev(1, 5)) == 0;
        }
        return false;
    }

    // The line under the transfer layer's tag that starts with `prefix`, or "".
    std::string lineStarting(const std::string& prefix) const {
        for (const std::string& text : log.texts()) {
            if (text.rfind(prefix, 0) == 0) return text;
        }
        return "";
    }

    qvtest::LogCapture log;
};

TEST_F(PCIeNode, DiscoveryFindsAReadableAndWritableNode) {
    struct Case {
        const char* what;
        Node node;
        bool read_only;
        size_t found;
    } cases[] = {
        {"no node", Node::NONE, false, 0},
        {"a node", Node::FILE, false, 1},
        {"a folder of that name", Node::FOLDER, false, 0},
        {"a node that cannot be written", Node::FILE, true, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        ASSERT_TRUE(make(c.node)) << c.what;
        if (c.read_only) {
            ASSERT_EQ(mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
        }
        PCIeContext context;
        auto devices = context.findDevices();
        ASSERT_EQ(devices.size(), c.found) << c.what;
        if (c.found == 0) continue;
        EXPECT_EQ(devices[0]->type(), PCIE);
        EXPECT_STREQ(devices[0]->id(), "3486003256BAEEDC");
        EXPECT_STREQ(devices[0]->name(), "/dev/pcie-dev");
        EXPECT_FALSE(devices[0]->isOpened());
        // Every enumeration builds new objects.
        EXPECT_NE(context.findDevices()[0], devices[0]);
    }
}

// Whatever lies at /dev/pcie-dev, the server gets a result, never a crash: a node without
// the driver's requests opens (its mapping is never touched) and fails at the first
// request; one that cannot be mapped does not open.
TEST_F(PCIeNode, NodesThatAreNoEndpointDriver) {
    struct Case {
        const char* what;
        Node node;
        int open_result;
    } cases[] = {
        {"a plain file", Node::FILE, 0},
        {"a zero device", Node::ZERO_DEVICE, 0},
        {"a null device", Node::NULL_DEVICE, -ENODEV},
        {"a FIFO", Node::FIFO, -ENODEV},
    };
    for (const Case& c : cases) {
        SetUp();
        log.clear();
        ASSERT_TRUE(make(c.node)) << c.what;
        PCIeDevice device(kNode);
        ASSERT_EQ(device.open(nullptr), c.open_result) << c.what;
        if (c.open_result < 0) {
            EXPECT_EQ(lineStarting("Exe mmap /dev/pcie-dev failed: "),
                      "Exe mmap /dev/pcie-dev failed: No such device")
                << c.what;
            continue;
        }
        EXPECT_EQ(fcntl(device.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.what;
        std::shared_ptr<QV::TransferBuffer> got;
        EXPECT_EQ(device.read(&got), -1) << c.what;
        EXPECT_NE(
            lineStarting("Exe ioctl PCIE_DMA_GET_LOCAL_READ_BUFFER_INDEX failed!, ret = -1: "), "")
            << c.what;
        auto message = QV::TransferBuffer::create(AUTO, 10);
        EXPECT_EQ(device.write(&message), -1) << c.what;
        EXPECT_NE(lineStarting(
                      "Exe ioctl PCIE_DMA_GET_LOCAL_REMOTE_WRITE_BUFFER_INDEX failed!, ret = -1: "),
                  "")
            << c.what;
        EXPECT_EQ(device.close(), 0);
    }
}

TEST_F(PCIeNode, AutoPrefersPCIe) {
    ASSERT_TRUE(make(Node::FILE));
    ASSERT_EQ(mkdir("/dev/usb-ffs", 0755), 0);
    ASSERT_EQ(mkdir("/dev/usb-ffs/ntb", 0755), 0);
    qvtest::TestTransport usb_device(USB_DEVICE);
    usb_device.addDevice("0", "ntb");
    auto server = QV::TransferServer::create();
    EXPECT_EQ(server->open(AUTO, nullptr), 0);
    EXPECT_EQ(usb_device.enumerations(), 0);
    // Not the driver: the first receive fails, and the server would end there.
    QV::TransferMessage m;
    EXPECT_LT(server->recv(&m), 0);
    rmdir("/dev/usb-ffs/ntb");
    rmdir("/dev/usb-ffs");
}

// The device list of a local client: PCIe records before USB host records, byte for byte.
TEST_F(PCIeNode, DeviceListNamesPCIeFirst) {
    qvtest::TestTransport usb_host(USB_HOST);
    usb_host.addDevice("serial-a", "1-1");
    usb_host.addDevice("serial-b-longer-than-thirty-one-characters", "1-2");
    auto server = QV::TransferServer::create();
    const std::string spec = "localabstract:qv-pcie-finddevs-" + std::to_string(getpid());
    ASSERT_EQ(server->open(SOCKET_SERVER, spec.c_str()), 0);

    auto record = [](int32_t type, const char* id) {
        std::vector<uint8_t> bytes(40, 0);
        memcpy(&bytes[4], &type, sizeof(type));
        memcpy(&bytes[8], id, strnlen(id, 31));
        return bytes;
    };
    struct Case {
        bool pcie;
        std::vector<std::vector<uint8_t>> records;
    } cases[] = {
        {true,
         {record(PCIE, "3486003256BAEEDC"), record(USB_HOST, "serial-a"),
          record(USB_HOST, "serial-b-longer-than-thirty-one-characters")}},
        {false,
         {record(USB_HOST, "serial-a"),
          record(USB_HOST, "serial-b-longer-than-thirty-one-characters")}},
    };
    for (const Case& c : cases) {
        unlink(kNode);
        ASSERT_TRUE(make(c.pcie ? Node::FILE : Node::NONE));
        std::vector<DeviceRecord> devices;
        std::string error;
        int count = -1;
        // The proxy's listener comes up on its own thread.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((count = qvclient::list_devices(spec, &devices, &error)) < 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(count, static_cast<int>(c.records.size())) << error;
        std::vector<uint8_t> expected;
        for (const auto& r : c.records) expected.insert(expected.end(), r.begin(), r.end());
        const auto* got = reinterpret_cast<const uint8_t*>(devices.data());
        EXPECT_EQ(std::vector<uint8_t>(got, got + devices.size() * sizeof(DeviceRecord)), expected)
            << "with PCIe " << c.pcie;
    }
}

}  // namespace
