// Fixture of the gadget tests: the test process lives in a root of its own (see
// tests/e2e/sandbox.h), where each test lays out the gadget function's files
// (qv_test::GadgetLayout) and acts as the USB host on the FIFOs of ep1 and ep2.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gadget_layout.h"
#include "log_capture.h"
#include "transfer_interface.h"
#include "usb_device/usb_ffs_handle.h"
#include "usb_fifo_peer.h"

namespace usb_gadget_test {

// What the tests' seam on ep0 writes does with each block, told apart by their sizes.
enum class Ep0 { kTake, kRefuseV2, kShortV2, kRefuseDescriptors, kRefuseStrings, kShortStrings };

class GadgetTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Closes the test's devices and every endpoint of the process-wide handle, so the next
    // test starts from ep0 again.
    void TearDown() override;

    // Replaces the files with `layout` and reopens the peer's ends of the FIFOs.
    void layout(const qv_test::GadgetLayout& layout);
    // The one device of a fresh enumeration, closed at the end of the test.
    std::shared_ptr<TransferInterface> findDevice();
    // findDevice, then open, which must work.
    std::shared_ptr<TransferInterface> openDevice();

    // Closes every endpoint of the process-wide handle: the next open starts from ep0.
    static void resetHandle();
    static void setEp0(Ep0 mode);
    // Pauses between tries of the bulk endpoints since the test began.
    static int pauses();
    static UsbFfsHandle& handle() { return usb_ffs_handle(); }

    static std::string ep0() { return qv_test::readFile(qv_test::kEp0); }
    // Lines logged at `priority` whose text starts with `prefix`.
    int countLines(int priority, const std::string& prefix) const;

    qvtest::LogCapture log;
    qv_test::UsbFifoPeer peer;

  private:
    std::vector<std::shared_ptr<TransferInterface>> devices_;
};

}  // namespace usb_gadget_test
