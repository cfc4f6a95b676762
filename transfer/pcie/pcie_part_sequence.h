// The parts of one message as the receiver takes them in. A sender hands its parts to the
// driver in payload order with rising numbers, and the receiver takes the ready part with
// the smallest number; but the driver may complete a later part before an earlier one,
// and a sender that fails between parts leaves its message unfinished. So a part is taken
// only where it continues the message: a first part at offset 0, every later one of the
// same handle and length at the offset received so far.
#pragma once

#include <cstdint>

#include "pcie/pcie_driver.h"

class PCIePartSequence {
  public:
    enum Verdict {
        TAKE,    // the part that is due
        WAIT,    // a later part of this message, ready before the one that is due
        REFUSE,  // no part of this message where it could be
    };

    Verdict judge(const PCIePartHeader& part) const;
    // Counts in a part that judge took; its length is the caller's to check.
    void take(const PCIePartHeader& part);

    bool started() const { return started_; }
    uint32_t received() const { return received_; }
    bool complete() const { return started_ && received_ == length_; }

  private:
    bool started_ = false;
    int32_t handle_ = 0;
    uint32_t length_ = 0;
    uint32_t received_ = 0;
};
