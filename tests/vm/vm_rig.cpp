/*
 * Moves the gadget between bound and unbound through its configfs and sysfs files, and runs one
 * board program and one proxy for each check. A check has a fixed order: SetUp waits for a
 * released gadget, a start method launches the board program, plugIntoPc waits until the host
 * lists the device and then starts the proxy, and only after that can an app connect. TearDown
 * kills both programs and waits for the release again, because the gadget is kernel state that
 * outlives them and the next check uses the same one.
 */
#include "vm_rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "proxy/client_request.h"
#include "qvclient.h"
#include "transfer_context.h"

namespace vm {

// An unbound gadget's UDC file holds only a line end, so the stripping turns "\n" into "", which
// is what waitGadgetReleased tests for.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

bool writeText(const std::string& path, const std::string& text, std::string* error) {
    // Without O_CREAT a missing attribute file is an error here, not a new plain file.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Kept before close, which may overwrite errno.
    const int saved = errno;
    if (fd >= 0) close(fd);
    if (!ok && error) *error = strerror(saved);
    return ok;
}

std::vector<std::string> udcNames() {
    std::vector<std::string> names;
    DIR* dir = opendir(kUdcClassDir);
    // A missing class directory gives the same empty list as a machine without controllers.
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

bool bindUdc(const std::string& udc, std::string* error) {
    return writeText(kUdcFile, udc, error);
}

bool unbindUdc(std::string* error) {
    // configfs takes an empty line as "no controller".
    return writeText(kUdcFile, "\n", error);
}

bool waitHostDevice(bool present, int ms) {
    return waitUntil([present] { return exists(kHostDevice) == present; }, ms);
}

std::string waitGadgetReleased() {
    // The two waits run one after the other, each with its own bound of kWaitMs, so a gadget that
    // stays stuck can take up to 120 s to report.
    if (!waitUntil([] { return readText(kUdcFile).empty(); })) {
        return "the gadget is still bound to " + readText(kUdcFile);
    }
    if (!waitHostDevice(false)) return "the host still sees the gadget";
    return std::string();
}

std::string serverPath() {
    return QV_SERVER_PATH;
}

std::string proxyPath() {
    return QV_PROXY_PATH;
}

std::string boardEchoPath() {
    return QV_BOARD_ECHO_PATH;
}

std::string runtimeDir() {
    return QV_RUNTIME_DIR;
}

void UsbRig::SetUp() {
    const std::string amiss = waitGadgetReleased();
    ASSERT_TRUE(amiss.empty()) << amiss;
}

void UsbRig::TearDown() {
    // The output is printed before the kills, so it shows what the programs had logged when the
    // check failed.
    if (HasFailure()) {
        dump("board", board_);
        dump("proxy", proxy_);
    }
    if (proxy_) proxy_->kill();
    if (board_) board_->kill();
    const std::string amiss = waitGadgetReleased();
    EXPECT_TRUE(amiss.empty()) << amiss;
}

void UsbRig::dump(const char* what, const std::unique_ptr<ServerProcess>& process) {
    if (!process) return;
    std::printf("---- output of the %s ----\n", what);
    for (const std::string& line : process->lines()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

ServerProcess& UsbRig::startBoard(const std::string& program, ServerEnv env) {
    if (board_) board_->kill();
    board_ = std::make_unique<ServerProcess>();
    env.set("QVNPU_RT_DIR", runtimeDir())
        .set("QVNN_SERVER_LOGLEVEL", "6")
        .set("TRANSFER_LOG_LEVEL", "3");
    // EXPECT, not ASSERT: gtest's fatal assertions return without a value and do not compile in a
    // function that returns a reference.
    EXPECT_TRUE(board_->start(program, env)) << program;
    return *board_;
}

ServerProcess& UsbRig::startServer() {
    return startBoard(serverPath(), ServerEnv());
}

ServerProcess& UsbRig::startBoardEcho(bool hold) {
    return startBoard(boardEchoPath(), ServerEnv().set("BOARD_ECHO_HOLD", hold ? "1" : "0"));
}

ServerProcess& UsbRig::startProxy() {
    if (proxy_) proxy_->kill();
    proxy_ = std::make_unique<ServerProcess>();
    ServerEnv env;
    env.set("TRANSFER_LOG_LEVEL", "3");
    EXPECT_TRUE(proxy_->start(proxyPath(), env));
    std::vector<DeviceRecord> records;
    std::string error;
    // Each poll opens a connection of its own. A count of 0 also ends the wait: the listener has
    // answered, even if it lists no board yet.
    EXPECT_TRUE(waitUntil([&] {
        return qvclient::list_devices(kProxySpec, &records, &error) >= 0;
    })) << "the proxy does not answer: "
        << error;
    return *proxy_;
}

void UsbRig::plugIntoPc() {
    // A failed ASSERT leaves only this method, before the proxy starts; callers need
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(waitHostDevice(true)) << "the host never saw the board";
    startProxy();
}

void UsbRig::connectApp(qvnn_client::NNClient* app) {
    std::string error;
    ASSERT_EQ(app->connect(kProxySpec, &error, USB_HOST, kBoardSpec), 0) << error;
}

}  // namespace vm
