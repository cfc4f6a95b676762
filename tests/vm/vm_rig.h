// What the guest checks stand on: the guest's own kernel with dummy_hcd, configfs and
// FunctionFS, the gadget g1 and its function "ntb" set up by guest-init as a board's init
// scripts would, and the programs of this build at the paths they have in the build tree
// (the initramfs mirrors them). Every check runs in a process of its own, so whatever a
// check leaves in its process (the gadget's ep0 stays open as long as its owner lives)
// ends with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nn_client.h"
#include "server_process.h"

namespace vm {

using e2e::ServerEnv;
using e2e::ServerProcess;

constexpr const char* kUdcFile = "/config/usb_gadget/g1/UDC";
constexpr const char* kUdcClassDir = "/sys/class/udc";
// The gadget as the host sees it: the one port of dummy_hcd's root hub on bus 1.
constexpr const char* kHostDevice = "/sys/bus/usb/devices/1-1";
constexpr const char* kHostInterface = "/sys/bus/usb/devices/1-1/1-1:1.0";
// The serial guest-init writes into the gadget: the one the USB host transport asks for
// when it is given none.
constexpr const char* kBoardSerial = "3486003256BAEEDC";
constexpr const char* kBoardSpec = "devid:3486003256BAEEDC";
// Where the PC's proxy listens, as a PC app expects it.
constexpr const char* kProxySpec = "local:hopwire";
// Bounds of every wait: emulated CPUs on a machine that others load too.
constexpr int kWaitMs = 60000;

// The file's text without its trailing line end; empty when it cannot be read.
std::string readText(const std::string& path);
bool exists(const std::string& path);
// Writes `text` in one write; false with *error (errno's text) when the kernel refuses it.
bool writeText(const std::string& path, const std::string& text, std::string* error = nullptr);
// Entries of /sys/class/udc.
std::vector<std::string> udcNames();
// Binds the gadget to `udc` / unbinds it, as plugging and pulling the cable looks to the
// host. False with *error when the kernel refuses.
bool bindUdc(const std::string& udc, std::string* error = nullptr);
bool unbindUdc(std::string* error = nullptr);
// Waits until the host sees the gadget on its bus (`present`) or no longer sees it.
bool waitHostDevice(bool present, int ms = kWaitMs);
// Waits until no process holds the gadget: unbound, not on the host's bus. The kernel
// unbinds it once the last holder of its ep0 is gone. An empty text, or what is amiss.
std::string waitGadgetReleased();
// Polls `done` every 10 ms until it holds or `ms` passed.
template <class Pred>
bool waitUntil(Pred done, int ms = kWaitMs);

// Programs of this build.
std::string serverPath();
std::string proxyPath();
std::string boardEchoPath();
std::string runtimeDir();

// Starts and watches the programs of one check; whatever still runs at the end is killed,
// and the check waits until the kernel has let go of the gadget.
class UsbRig : public ::testing::Test {
  protected:
    // Waits for a gadget that no process holds: unbound, not on the host's bus.
    void SetUp() override;
    // Prints the programs' output when the check failed; kills them; waits as SetUp.
    void TearDown() override;

    // qvnn_server as a board starts it, with the reference runtime, logging the link layer
    // in full. Starting a board again kills the one still running.
    ServerProcess& startServer();
    // The board-side echo: the link opened as the server opens it; every message goes
    // back to its sender. With `hold`, each reply waits for SIGUSR1 (board_echo.cpp).
    ServerProcess& startBoardEcho(bool hold = false);
    // The PC's stand-alone proxy on kProxySpec, once its listener answers.
    ServerProcess& startProxy();
    // Waits until the host sees the board that was started, then starts the PC's proxy.
    void plugIntoPc();
    // Connects an app through the PC's proxy to the board, asked for by its serial.
    void connectApp(qvnn_client::NNClient* app);

    ServerProcess& board() { return *board_; }
    ServerProcess& proxy() { return *proxy_; }

  private:
    ServerProcess& startBoard(const std::string& program, ServerEnv env);
    static void dump(const char* what, const std::unique_ptr<ServerProcess>& process);

    std::unique_ptr<ServerProcess> board_;
    std::unique_ptr<ServerProcess> proxy_;
};

template <class Pred>
bool waitUntil(Pred done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vm
