/*
 * Runs each gadget test against freshly laid out files, with ep0 writes scripted and retry pauses
 * counted instead of waited for. The sandbox is entered once during static initialisation; if that
 * failed, set-up skips the test and tear-down touches nothing. The two hooks are plain functions
 * without access to the fixture, so they share their mode and counter through file-level atomics.
 * Devices handed to a test are also kept in devices_, so that tear-down can close them before the
 * peer and the process-wide handle.
 */
#include "gadget_fixture.h"

#include <android/log.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "sandbox.h"
#include "socket_utils.h"
#include "usb_device/usb_gadget.h"

namespace usb_gadget_test {

namespace {

// Entered before main, while the process has one thread.
std::string enter() {
    std::string error;
    return e2e::enterSandbox(&error) ? "" : error;
}
// Its initialiser does the entering, so the tests need this constant even where they do not read
// it; empty means success.
const std::string sandbox_problem = enter();

std::atomic<Ep0> ep0_mode{Ep0::kTake};
std::atomic<int> pause_count{0};

int scripted_ep0_write(int fd, const void* data, size_t len) {
    const Ep0 mode = ep0_mode.load();
    // Blocks are known by size alone, so one of any other length goes through unchanged in every
    // mode.
    const bool v2 = len == 144, v1 = len == 62, strings = len == 32;
    if ((v2 && (mode == Ep0::kRefuseV2 || mode == Ep0::kRefuseDescriptors)) ||
        (v1 && mode == Ep0::kRefuseDescriptors) || (strings && mode == Ep0::kRefuseStrings)) {
        errno = EINVAL;
        return -1;
    }
    if ((v2 && mode == Ep0::kShortV2) || (strings && mode == Ep0::kShortStrings)) {
        // Writes half for real, 72 of 144 bytes or 16 of 32, so the caller sees a true short
        // count.
        return fd_write(fd, data, len / 2);
    }
    return fd_write(fd, data, len);
}

void counted_pause() {
    pause_count.fetch_add(1);
}

}  // namespace

void GadgetTest::SetUp() {
    if (!sandbox_problem.empty()) GTEST_SKIP() << "no private root: " << sandbox_problem;
    unsetenv("TRANSFER_USB_DEVICE_CONFIG_BYPASS");
    unsetenv("TRANSFER_USB_DEVICE_UDC_SET_BYPASS");
    set_usb_ep0_write_for_test(scripted_ep0_write);
    set_usb_retry_pause_for_test(counted_pause);
    setEp0(Ep0::kTake);
    pause_count = 0;
    layout(qv_test::GadgetLayout());
}

void GadgetTest::TearDown() {
    // gtest calls TearDown even after a skip in SetUp.
    if (!sandbox_problem.empty()) return;
    for (auto& device : devices_) device->close();
    devices_.clear();
    peer.close();
    resetHandle();
    set_usb_ep0_write_for_test(nullptr);
    set_usb_retry_pause_for_test(nullptr);
    unsetenv("TRANSFER_USB_DEVICE_CONFIG_BYPASS");
    unsetenv("TRANSFER_USB_DEVICE_UDC_SET_BYPASS");
}

void GadgetTest::layout(const qv_test::GadgetLayout& layout) {
    peer.close();
    std::string error;
    ASSERT_TRUE(qv_test::makeGadgetLayout(layout, &error)) << error;
    // The peer opens its FIFO ends only when the layout has the function and both bulk endpoints.
    if (layout.function && layout.ep1 && layout.ep2) {
        ASSERT_TRUE(peer.open(qv_test::kFunctionDir));
    }
}

std::shared_ptr<TransferInterface> GadgetTest::findDevice() {
    std::vector<std::shared_ptr<TransferInterface>> found = USBGadgetContext().findDevices();
    if (found.size() != 1) {
        ADD_FAILURE() << "devices found: " << found.size();
        return nullptr;
    }
    devices_.push_back(found[0]);
    return found[0];
}

std::shared_ptr<TransferInterface> GadgetTest::openDevice() {
    std::shared_ptr<TransferInterface> device = findDevice();
    if (!device) return nullptr;
    if (device->open(nullptr) != 0) {
        ADD_FAILURE() << "open failed";
        return nullptr;
    }
    return device;
}

void GadgetTest::resetHandle() {
    std::lock_guard<std::mutex> lock(handle().lock);
    close_endpoints(&handle());
}

void GadgetTest::setEp0(Ep0 mode) {
    ep0_mode.store(mode);
}

int GadgetTest::pauses() {
    return pause_count.load();
}

int GadgetTest::countLines(int priority, const std::string& prefix) const {
    int n = 0;
    for (const qvtest::LogLine& line : log.lines()) {
        // A line shorter than the prefix compares unequal and is not counted.
        if (line.priority == priority && line.tag == "DUVIdovirev" &&
            line.text.compare(0, prefix.size(), prefix) == 0) {
            ++n;
        }
    }
    return n;
}

}  // namespace usb_gadget_test
