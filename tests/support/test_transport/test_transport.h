// A scripted transport for tests, registered through the factory's test seam for one
// transfer type while a TestTransport lives. Its context finds the devices added to it;
// each device reads frames queued on its TestLink and records what is written to it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfer_context.h"
#include "transfer_header.h"
#include "transfer_interface.h"

namespace qvtest {

// A message as the device saw it written: its header block and payload bytes.
struct WrittenMessage {
    TransferHeader header;
    std::vector<uint8_t> header_block;  // all 1024 bytes
    std::vector<uint8_t> payload;
};

// A valid header for a message of `length` payload bytes to or from `handle`.
TransferHeader make_header(int32_t handle, uint32_t length, uint64_t seqnum = 0,
                           uint32_t data_check = 0);

// The wire of one scripted device.
class TestLink {
  public:
    // A frame the device's read hands out next: the header (copied into a 1024-byte
    // block) and `payload` (data_length bytes are taken from it; a shorter payload makes
    // that read fail with TRANSFER_FAILED, as a stream cut short inside the message).
    void queueFrame(const TransferHeader& header, const std::vector<uint8_t>& payload = {});
    // A read that fails with `code`.
    void queueReadError(int code);
    // What open returns (default 0), and what write returns instead of the payload size
    // (default: no override).
    void setOpenResult(int result);
    void setWriteResult(int result);

    std::vector<WrittenMessage> written() const;
    std::vector<std::string> openSpecs() const;  // "(null)" for a null spec
    int opens() const;
    int closes() const;

  private:
    friend class TestDevice;
    struct Event {
        int error;  // 0: a frame
        std::vector<uint8_t> header_block;
        std::vector<uint8_t> payload;
    };

    mutable std::mutex mutex_;
    std::deque<Event> reads_;
    std::vector<WrittenMessage> written_;
    std::vector<std::string> open_specs_;
    int open_result_ = 0;
    bool override_write_ = false;
    int write_result_ = 0;
    int closes_ = 0;
};

class TestDevice : public TransferInterface {
  public:
    TestDevice(int type, const std::string& id, const std::string& name,
               std::shared_ptr<TestLink> link);

    int open(const char* spec) override;
    int close() override;
    int reserved() override { return 0; }
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override;
    // The next queued event; TRANSFER_FAILED when nothing is queued.
    int read(std::shared_ptr<QV::TransferBuffer>* out) override;

    void setChecksumFlag(bool on) { checksum_flag_ = on; }

  private:
    std::shared_ptr<TestLink> link_;
};

// Registers the scripted transport for `type` (0..11) until destroyed.
class TestTransport {
  public:
    explicit TestTransport(int type);
    ~TestTransport();

    // A device the context will find (in the order added), on a fresh link.
    std::shared_ptr<TestLink> addDevice(const std::string& id, const std::string& name,
                                        int open_result = 0);
    // Number of findDevices calls so far.
    int enumerations() const;
    // Devices made by the last findDevices, for poking at their own switches.
    std::vector<std::shared_ptr<TestDevice>> lastDevices() const;

    TestTransport(const TestTransport&) = delete;
    TestTransport& operator=(const TestTransport&) = delete;

    // The devices and counters; shared with the contexts made while registered, so a
    // context that outlives its TestTransport stays valid.
    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace qvtest
