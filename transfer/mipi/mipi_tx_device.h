// The MIPI transport (MIPI_TX): raw frames captured by the V4L2 device "/dev/video0"
// straight into the four display buffer objects (DMABUF import, no copy) and shown on the
// display. read hands out the oldest captured frame; write takes back the oldest frame
// that read handed out, copies the caller's payload into it, shows it with one atomic
// commit and queues it for capture again. Frames carry no transfer header: read and write
// return 0 and a frame's bytes are its pixel memory.
//
// read runs on one thread (it is the frame ring's only producer); write may run on
// another. A capture device that cannot be used ends the process (mipi_capture.h).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "buffer_ring.h"
#include "mipi/drm_ops.h"
#include "mipi/mipi_tx_buffer.h"
#include "mipi/mipi_tx_config.h"
#include "mipi/video_ops.h"
#include "socket_utils.h"
#include "transfer_context.h"

class MIPITXContext : public QV::TransferContext {
  public:
    MIPITXContext();
    ~MIPITXContext() override;
    // One new device on every call; nothing is probed.
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override;
};

class MIPITXDevice : public TransferInterface {
  public:
    // The product reaches the display through libdrm and the capture device through the
    // system calls; tests hand in their simulators.
    explicit MIPITXDevice(const DrmOps& drm = real_drm_ops(),
                          const VideoOps& video = real_video_ops());
    ~MIPITXDevice() override;

    // `spec` is the "mipi:" open spec (may be null). 0 on success or when open already; -1
    // when the display set-up fails; the negative drmOpen result in receive-only mode.
    int open(const char* spec) override;
    // Stops capture, then releases the display side. 0.
    int close() override;
    int reserved() override { return 0; }
    // Takes back the oldest frame handed out by read, copies the payload of *buffer (may
    // hold null) into it when it fits, shows it in display mode and queues it for capture.
    // 0; TRANSFER_NOT_OPENED when the device is (or gets) closed meanwhile.
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override;
    // Waits for the oldest captured frame and hands it out. 0; TRANSFER_NOT_OPENED when the
    // device is (or gets) closed meanwhile.
    int read(std::shared_ptr<QV::TransferBuffer>* out) override;

    // The captured frame taken off the capture queue; -1 when the queue is empty or the
    // device was closed while waiting for a capture.
    int dequeueBuffer(std::shared_ptr<MIPITXBuffer>* out);
    // Queues `frame` for capture again. 0; -1 when the queue then holds more than four
    // frames; TRANSFER_NOT_OPENED for a closed device or a frame of an earlier open.
    int queueBuffer(const std::shared_ptr<MIPITXBuffer>& frame);
    // Into the frame ring, from read's thread (the ring has one producer): 0, or -1 after
    // "data buffer push error!" when it is full.
    int pushFrame(const std::shared_ptr<MIPITXBuffer>& frame);
    // Out of the frame ring, waiting 1 ms between tries: 0; TRANSFER_NOT_OPENED when the
    // device is (or gets) closed meanwhile.
    int takeFrame(std::shared_ptr<MIPITXBuffer>* out);

    // Frames queued for capture.
    size_t queuedFrames();
    // For inspection while no other thread uses the device.
    const MIPITXConfig& configuration() const { return config; }

  private:
    int MipiRxStartCapturing();
    // Open, and `frame` is one of this open's four.
    bool isCurrent(const MIPITXBuffer& frame) const;
    int queueLocked(const std::shared_ptr<MIPITXBuffer>& frame);
    // Waits, without the device lock, until the capture device has a frame or the device
    // is being closed; false when it is.
    bool waitForCapture(std::unique_lock<std::mutex>* lock);
    // Streams off (which also wakes a waiting reader) and waits until no reader polls
    // the capture descriptor any more.
    void stopCapture();
    // The " csi tx debug" line of the capture-disabled debugging set-up.
    void debugRxFd() const;

    std::deque<std::shared_ptr<MIPITXBuffer>> buffer_queue;
    std::mutex device_mutex;
    BufferRing frame_ring;
    MIPITXConfig config;

    const VideoOps& video_;
    // Readers waiting for a capture outside the lock, and the descriptor close uses to
    // wake them before it closes the capture device under them.
    std::mutex waiters_mutex_;
    std::condition_variable waiters_gone_;
    int waiters_ = 0;
    UniqueFd wake_;
};
