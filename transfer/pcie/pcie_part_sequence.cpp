/*
 * Places a ready part against the bytes received so far; judge changes nothing, so a part counts
 * only once take is called for it.
 */
#include "pcie/pcie_part_sequence.h"

PCIePartSequence::Verdict PCIePartSequence::judge(const PCIePartHeader& part) const {
    const TransferHeader& message = part.transfer;
    if (started_ && (message.handle_id != handle_ || message.data_length != length_)) {
        return REFUSE;
    }
    if (part.part_offset == received_) return TAKE;
    // With 100 of 300 bytes received, a part at offset 200 waits, while one at 50 or 300 is
    // refused.
    if (part.part_offset > received_ && part.part_offset < message.data_length) return WAIT;
    return REFUSE;
}

void PCIePartSequence::take(const PCIePartHeader& part) {
    if (!started_) {
        started_ = true;
        handle_ = part.transfer.handle_id;
        length_ = part.transfer.data_length;
    }
    received_ += part.part_length;
}
