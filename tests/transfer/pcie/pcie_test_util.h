// Messages, payload patterns and bounded waits for the PCIe transport's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pcie/pcie_driver.h"
#include "pcie_simulator.h"
#include "transfer_buffer.h"
#include "transfer_header.h"
#include "transfer_interface.h"

namespace pcietest {

using qvtest::PCIeEnd;

// Every wait of these tests is bounded by this, far above what any case needs.
constexpr int kWaitMs = 20000;

// Byte i of the payload with `seed`: not periodic within a slot, so a part placed at the
// wrong offset shows.
inline uint8_t pattern_byte(size_t i, uint32_t seed) {
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u + seed * 40503u;
    return static_cast<uint8_t>(x >> 24);
}

inline bool holds_pattern(QV::TransferBuffer& buffer, uint32_t seed) {
    const auto* p = static_cast<const uint8_t*>(buffer.data());
    for (size_t i = 0; i < buffer.size(); ++i) {
        if (p[i] != pattern_byte(i, seed)) return false;
    }
    return true;
}

// A message of `size` pattern bytes whose header block holds a valid transfer header.
inline std::shared_ptr<QV::TransferBuffer> message(size_t size, int32_t handle = 5,
                                                   uint32_t seed = 1) {
    auto buffer = QV::TransferBuffer::create(AUTO, size);
    auto* p = static_cast<uint8_t*>(buffer->data());
    for (size_t i = 0; i < size; ++i) p[i] = pattern_byte(i, seed);
    TransferHeader h{TRANSFER_CMD_SEND,  handle, PEER_STATUS_READY, static_cast<uint32_t>(size), 0,
                     ~TRANSFER_CMD_SEND, 77};
    std::memcpy(buffer->header(), &h, sizeof(h));
    return buffer;
}

inline PCIePartHeader part_fields(const void* header_block) {
    PCIePartHeader part;
    std::memcpy(&part, header_block, sizeof(part));
    return part;
}

inline std::vector<uint32_t> words(const PCIeDmaRequest& record) {
    return std::vector<uint32_t>(record.words, record.words + 5);
}

// The requests of `end` with this number, in order.
inline std::vector<qvtest::PCIeRequestLog> requests_of(const qvtest::PCIeSimulator& sim,
                                                       PCIeEnd end, unsigned long request) {
    std::vector<qvtest::PCIeRequestLog> out;
    for (const auto& r : sim.requests(end)) {
        if (r.request == request) out.push_back(r);
    }
    return out;
}

}  // namespace pcietest
