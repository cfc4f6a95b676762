// Which transport an AUTO open picks. The choice hangs on "/dev/usb-ffs/ntb" and
// "/dev/pcie-dev", so every case runs in a child process with a private mount namespace
// and a tmpfs on /dev, where the test makes exactly the files the case needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "log.h"
#include "log_capture.h"
#include "test_transport.h"
#include "transfer_server.h"

namespace {

// The two paths a child process creates on its empty /dev. A false member leaves that path absent
// even when the host has it, because the tmpfs hides the host's own /dev.
struct Layout {
    bool usb_function;  // /dev/usb-ffs/ntb
    bool pcie_device;   // /dev/pcie-dev
};

// Builds the layout for the calling process and changes what that process sees as /dev, so it may
// run only in the forked child. Returns false at the first step that fails, and the caller reports
// that as "skip".
bool make_layout(const Layout& layout) {
    // Needs the right to create namespaces, which an unprivileged run normally lacks.
    if (unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace can inherit shared mounts. Without making them private first, recursively
    // from the root, the tmpfs mounted next could spread back and cover the host's /dev.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0) return false;
    // mkdir creates one level at a time, so the parent directory has to come first.
    if (layout.usb_function &&
        (mkdir("/dev/usb-ffs", 0755) != 0 || mkdir("/dev/usb-ffs/ntb", 0755) != 0)) {
        return false;
    }
    if (layout.pcie_device) {
        // An ordinary empty file, not a device node. Creating the path is the whole purpose, so
        // the descriptor is closed again at once.
        int fd = ::open("/dev/pcie-dev", O_CREAT | O_WRONLY, 0600);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// Runs `body` in a child with `layout`; returns what it reported, or "skip" when the
// namespace could not be made.
std::string in_private_dev(const Layout& layout, const std::function<std::string()>& body) {
    // The child has its own copy of memory, so its report can only come back through a pipe.
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report = make_layout(layout) ? body() : "skip";
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        // _exit leaves without running the exit handlers and static destructors inherited from the
        // test process, and without flushing its buffered output a second time.
        _exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char chunk[256];
    // Reads to end of file, which arrives only when every copy of the write end is closed; that is
    // why the parent closes its own first. Draining before waitpid also keeps a child from
    // blocking on a full pipe while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], chunk, sizeof(chunk))) > 0;) report.append(chunk, n);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash or a nonzero exit replaces whatever part of the report had arrived, so a partial
    // text can't match by chance.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died";
    return report;
}

// Test transports for the probed types and the socket server, `with_device` naming the
// ones that find a device. Reports the open result, which transports were enumerated and
// opened, and the error lines.
std::string open_and_report(int type, std::initializer_list<int> with_device) {
    // The index into this array also selects the entry in `transports` and `links`. The report
    // follows this order, so it shows how often each type was enumerated but not in which
    // sequence.
    const int types[] = {PCIE, USB_DEVICE, USB_HOST, SOCKET_SERVER};
    std::unique_ptr<qvtest::TestTransport> transports[4];
    std::shared_ptr<qvtest::TestLink> links[4];
    for (int i = 0; i < 4; ++i) {
        transports[i] = std::make_unique<qvtest::TestTransport>(types[i]);
        for (int t : with_device) {
            // A type without a device keeps a null link, which is why the report tests the link
            // before asking for its opens.
            if (t == types[i]) links[i] = transports[i]->addDevice("0", transfer_type_name(t));
        }
    }
    qvtest::LogCapture log;
    auto server = QV::TransferServer::create();
    std::string report = "result=" + std::to_string(server->open(type, nullptr));
    for (int i = 0; i < 4; ++i) {
        if (transports[i]->enumerations() > 0) {
            report += std::string(" enum:") + transfer_type_name(types[i]) + "x" +
                      std::to_string(transports[i]->enumerations());
        }
        if (links[i] && links[i]->opens() > 0) {
            report += std::string(" opened:") + transfer_type_name(types[i]);
        }
    }
    for (const qvtest::LogLine& line : log.lines()) {
        if (line.priority == ANDROID_LOG_ERROR) report += " error:" + line.text;
    }
    return report;
}

// One row of the table. `expected` is the whole report, so an extra enumeration or an unexpected
// error line fails the case as well.
struct Case {
    const char* what;
    Layout layout;
    int type;
    std::initializer_list<int> with_device;
    const char* expected;
};

TEST(TransferAuto, TransportChoice) {
    // In the AUTO rows that probe, a count of 2 marks the chosen type: found once, then enumerated
    // again to be opened. "enum:PCIEx1 enum:USB_DEVICEx2" means PCIe had nothing, USB_DEVICE was
    // taken and USB_HOST was not reached.
    const Case cases[] = {
        {"AUTO without either path uses the socket server unprobed",
         {false, false},
         AUTO,
         {PCIE, USB_DEVICE, USB_HOST, SOCKET_SERVER},
         "result=0 enum:SOCKET_SERVERx1 opened:SOCKET_SERVER"},
        {"USB_DEVICE without either path is rewritten too",
         {false, false},
         USB_DEVICE,
         {USB_DEVICE, SOCKET_SERVER},
         "result=0 enum:SOCKET_SERVERx1 opened:SOCKET_SERVER"},
        {"other types are never rewritten",
         {false, false},
         PCIE,
         {PCIE, SOCKET_SERVER},
         "result=0 enum:PCIEx1 opened:PCIE"},
        {"USB_HOST is never rewritten",
         {false, false},
         USB_HOST,
         {USB_HOST, SOCKET_SERVER},
         "result=0 enum:USB_HOSTx1 opened:USB_HOST"},
        {"PCIe node but nothing found anywhere",
         {false, true},
         AUTO,
         {SOCKET_SERVER},
         "result=-4 enum:PCIEx1 enum:USB_DEVICEx1 enum:USB_HOSTx1 error:Auto create transfer "
         "failed!"},
        {"USB function present: the probe falls through to the USB device side",
         {true, false},
         AUTO,
         {USB_DEVICE, USB_HOST, SOCKET_SERVER},
         "result=0 enum:PCIEx1 enum:USB_DEVICEx2 opened:USB_DEVICE"},
        {"PCIe wins over the USB sides",
         {true, true},
         AUTO,
         {PCIE, USB_DEVICE, USB_HOST},
         "result=0 enum:PCIEx2 opened:PCIE"},
        {"USB host as the last resort",
         {true, false},
         AUTO,
         {USB_HOST},
         "result=0 enum:PCIEx1 enum:USB_DEVICEx1 enum:USB_HOSTx2 opened:USB_HOST"},
        {"USB_DEVICE with its function present opens directly",
         {true, false},
         USB_DEVICE,
         {USB_DEVICE, SOCKET_SERVER},
         "result=0 enum:USB_DEVICEx1 opened:USB_DEVICE"},
    };
    for (const Case& c : cases) {
        std::string report =
            in_private_dev(c.layout, [&c] { return open_and_report(c.type, c.with_device); });
        // GTEST_SKIP returns from the whole test, so the remaining cases are not tried. "pipe
        // failed" and "child died" are not skipped; they fail the comparison below.
        if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(report, c.expected) << c.what;
    }
}

}  // namespace
