/*
 * Circulates the four display buffers between the capture driver, the reader and the writer. open
 * wraps them as frames and queues them for capture; read dequeues a frame, hands it out and
 * records it in frame_ring; write takes a record from the ring, shows the frame and queues it for
 * capture again. device_mutex guards the configuration and buffer_queue, but is released while
 * waiting for a frame, so that close can get in. A frame may outlive the open that made it, hence
 * the isCurrent check before it is used again.
 */
#include "mipi/mipi_tx_device.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log.h"
#include "mipi/drm_display.h"
#include "mipi/mipi_capture.h"
#include "mipi/mipi_settings.h"

namespace {

constexpr size_t kMaxQueuedFrames = kMipiFrameBuffers;

void pause_1ms() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Copies the payload to the start of the frame's memory when it fits.
void copy_payload(QV::TransferBuffer* payload, const MIPITXBuffer& frame) {
    const DrmBoPtr& bo = frame.bo();
    // Without a payload the frame is shown with the pixels it already holds.
    if (!payload || !bo || !bo->ptr) return;
    const void* source = payload->data();
    size_t size = payload->size();
    // An oversized payload is skipped as a whole, not cut to fit.
    if (!source || size > bo->size) return;
    // A caller that filled the frame in place hands the frame itself back.
    if (source == bo->ptr) return;
    // The payload may point into this same mapping at another offset, so overlapping ranges must
    // be allowed.
    std::memmove(bo->ptr, source, size);
}

}  // namespace

MIPITXContext::MIPITXContext() : QV::TransferContext(MIPI_TX) {
    TLOGD("MIPITXContext constructor");
}

MIPITXContext::~MIPITXContext() {
    TLOGD("MIPITXContext destructor");
}

// Nothing is probed here: a board without the display driver still lists one device, and the
// failure appears in open.
std::vector<std::shared_ptr<TransferInterface>> MIPITXContext::findDevices() {
    return {std::make_shared<MIPITXDevice>()};
}

// The eventfd lives as long as the device and interrupts the poll in waitForCapture when the
// device closes. It is non-blocking so that draining it can never hang stopCapture.
MIPITXDevice::MIPITXDevice(const DrmOps& drm, const VideoOps& video)
    : TransferInterface(MIPI_TX),
      config(&drm),
      video_(video),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    setId("0");
    setName("qelvar-drm");
    TLOGD("MIPITXDevice constructor");
}

MIPITXDevice::~MIPITXDevice() {
    TLOGD("MIPITXDevice destructor");
    close();
}

int MIPITXDevice::open(const char* spec) {
    std::lock_guard<std::mutex> lock(device_mutex);
    apply_mipi_spec(spec);
    if (opened_) {
        TLOGW("MIPITX device has been opened!");
        return 0;
    }
    if (mipi_tx_mode == 0) {
        int result = drmAllocOnly(&config, config.drm_format);
        if (result < 0) return result;
    } else {
        std::printf("zqk>>>>%s[%d]\n", "open", 823);
        if (drmInitialize(&config, config.drm_format) < 0) {
            TLOGE("drm initialize failed!");
            return -1;
        }
    }
    // Read after the display set-up, which may store the frame size, and before the capture
    // set-up, which derives format and plane length from it.
    config.width = mipi_frame_width;
    config.height = mipi_frame_height;
    config.csi_tx_path = mipi_csi_tx_path;
    // Each frame's index equals its place in display_buffers and its V4L2 buffer index; isCurrent
    // and dequeueBuffer depend on that.
    for (int i = 0; i < kMipiFrameBuffers; ++i)
        buffer_queue.push_back(std::make_shared<MIPITXBuffer>(config.display_buffers[i].bo, i));

    open_capture_device(video_, &config);
    if (!mipi_capture_disabled) request_capture_buffers(video_, config);
    // Also without capture: the frames then only pass by, with the debugging lines.
    MipiRxStartCapturing();
    // Set last, so that read and write refuse to work until capture has been started.
    opened_ = true;
    return 0;
}

int MIPITXDevice::close() {
    std::lock_guard<std::mutex> lock(device_mutex);
    if (!opened_) return 0;
    // Cleared before readers are woken: waitForCapture and the loops in read and takeFrame test it
    // to know that they must give up.
    opened_ = false;
    // Capture stops first and its device closes, which lets go of the imported display
    // buffers before they are released.
    stopCapture();
    if (video_.close(config.video_fd) != 0) fatal("close");
    config.video_fd = -1;
    drmRelease(&config);
    buffer_queue.clear();
    frame_ring.drain();
    return 0;
}

// Runs with device_mutex held. Wakes the readers, stops the stream, then waits until none of them
// polls the capture descriptor any more.
void MIPITXDevice::stopCapture() {
    // The count stays readable until it is drained at the end, so every polling reader sees it,
    // not just the first.
    if (wake_.ok()) (void)eventfd_write(wake_.get(), 1);
    int type = mipi_buf_type;
    if (video_request(video_, config.video_fd, VIDIOC_STREAMOFF, &type) == -1)
        fatal("VIDIOC_STREAMOFF");
    // A waiting reader polls the capture descriptor: it must be gone before that closes.
    std::unique_lock<std::mutex> waiters(waiters_mutex_);
    waiters_gone_.wait(waiters, [this] { return waiters_ == 0; });
    eventfd_t ignored;
    // Drained once the last waiter has gone; a leftover count would make the polls of the next
    // open return at once.
    if (wake_.ok()) (void)eventfd_read(wake_.get(), &ignored);
}

int MIPITXDevice::write(std::shared_ptr<QV::TransferBuffer>* buffer) {
    std::shared_ptr<MIPITXBuffer> frame;
    // Blocks until a read has put a frame into the ring, or the device is closed.
    int taken = takeFrame(&frame);
    if (taken != 0) return taken;
    // The frame holds its memory: the copy needs no lock.
    copy_payload(buffer ? buffer->get() : nullptr, *frame);
    std::lock_guard<std::mutex> lock(device_mutex);
    // Checked under the lock because a close, or a close and a new open, may have happened during
    // the copy.
    if (!isCurrent(*frame)) return TRANSFER_NOT_OPENED;
    if (mipi_tx_mode != 0) drmCommitFrame(&config, frame->index());
    queueLocked(frame);
    return 0;
}

int MIPITXDevice::read(std::shared_ptr<QV::TransferBuffer>* out) {
    if (!out) return TRANSFER_INVALID;
    std::shared_ptr<MIPITXBuffer> frame;
    for (;;) {
        if (!opened_) return TRANSFER_NOT_OPENED;
        // While the ring is full the writer is behind: the next frame stays queued for
        // capture until there is room, so none drops out of circulation.
        if (!frame_ring.isFull() && dequeueBuffer(&frame) == 0) break;
        pause_1ms();
    }
    *out = frame;
    // The caller and the ring now share the frame. write takes it from the ring, whichever buffer
    // it is passed.
    pushFrame(frame);
    return 0;
}

int MIPITXDevice::dequeueBuffer(std::shared_ptr<MIPITXBuffer>* out) {
    std::unique_lock<std::mutex> lock(device_mutex);
    for (;;) {
        if (buffer_queue.empty()) {
            TLOGE("MIPITX buffer queue is empty:%s[%d]!", "dequeueBuffer", 1243);
            return -1;
        }
        // Without capture the frames simply take turns, oldest first.
        if (mipi_capture_disabled) {
            debugRxFd();
            *out = buffer_queue.front();
            buffer_queue.pop_front();
            return 0;
        }
        // Only type and memory kind matter for this request; the driver fills in the index.
        CaptureBuffer buffer(mipi_buf_type, 0, -1, 0);
        if (video_request(video_, config.video_fd, VIDIOC_DQBUF, &buffer.buffer) == 0) {
            // The driver says which buffer it filled; it need not be the oldest queued.
            uint32_t index = buffer.buffer.index;
            auto it = std::find_if(buffer_queue.begin(), buffer_queue.end(),
                                   [index](const std::shared_ptr<MIPITXBuffer>& frame) {
                                       return uint32_t(frame->index()) == index;
                                   });
            if (it == buffer_queue.end()) {
                TLOGE("MIPITX capture returned an unknown buffer:%u!", index);
                return -1;
            }
            *out = *it;
            buffer_queue.erase(it);
            return 0;
        }
        // EAGAIN just means that no filled frame is ready, since the device was opened
        // non-blocking.
        if (errno != EAGAIN) fatal("VIDIOC_DQBUF");
        // After the wait the loop starts over, because the lock was released and another reader
        // may have taken the frame or emptied the queue.
        if (!waitForCapture(&lock)) return -1;
    }
}

// Expects the device lock held and returns with it held, releasing it only for the poll. True
// means the device is open, not that a frame is certain.
bool MIPITXDevice::waitForCapture(std::unique_lock<std::mutex>* lock) {
    // Copied while the lock is held, as close overwrites the descriptor.
    pollfd fds[2] = {{config.video_fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    {
        std::lock_guard<std::mutex> waiters(waiters_mutex_);
        // Counted before the device lock is released, so a close that gets in next cannot overlook
        // this reader.
        ++waiters_;
    }
    lock->unlock();
    int result;
    do {
        result = video_.poll(fds, 2, -1);
    } while (result == -1 && errno == EINTR);
    int error = errno;
    {
        std::lock_guard<std::mutex> waiters(waiters_mutex_);
        // Must come before the device lock is taken again: stopCapture holds that lock while it
        // waits for this count, and the reverse order would deadlock.
        if (--waiters_ == 0) waiters_gone_.notify_all();
    }
    lock->lock();
    // Tested before the poll result, so an error during a close does not end the process.
    if (!opened_) return false;
    if (result == -1) {
        errno = error;
        fatal("poll");
    }
    return true;
}

// For callers without the device lock; write already holds it and must use queueLocked, as the
// mutex is not recursive.
int MIPITXDevice::queueBuffer(const std::shared_ptr<MIPITXBuffer>& frame) {
    std::lock_guard<std::mutex> lock(device_mutex);
    return queueLocked(frame);
}

bool MIPITXDevice::isCurrent(const MIPITXBuffer& frame) const {
    // A frame of an earlier open points at buffer objects this device no longer has.
    int index = frame.index();
    return opened_ && index >= 0 && index < kMipiFrameBuffers &&
           frame.bo() == config.display_buffers[index].bo;
}

int MIPITXDevice::queueLocked(const std::shared_ptr<MIPITXBuffer>& frame) {
    if (!frame || !isCurrent(*frame)) return TRANSFER_NOT_OPENED;
    int index = frame->index();
    if (mipi_capture_disabled) {
        debugRxFd();
    } else {
        CaptureBuffer buffer(mipi_buf_type, uint32_t(index), frame->dmabufFd(),
                             mipi_plane_length(mipi_pixel_format, config.width, config.height));
        if (video_request(video_, config.video_fd, VIDIOC_QBUF, &buffer.buffer) == -1) {
            int error = errno;
            std::fprintf(stderr, "%s[%d] err!\n", "queueBuffer", 1308);
            // Restored because the print above may change errno, which fatal reports.
            errno = error;
            fatal("VIDIOC_QBUF");
        }
    }
    // Appended after the driver accepted the frame, so with capture on the list mirrors what the
    // driver holds.
    buffer_queue.push_back(frame);
    // One open makes four frames, so a fifth entry means that one was queued twice.
    if (buffer_queue.size() > kMaxQueuedFrames) {
        TLOGE("MIPITX buffer queue size is invalid!");
        return -1;
    }
    return 0;
}

// Takes the device lock itself, so read calls it only after dequeueBuffer has released that lock.
int MIPITXDevice::pushFrame(const std::shared_ptr<MIPITXBuffer>& frame) {
    int dmabuf = -1;
    if (frame) {
        // A close on another thread closes the frame's descriptor under the device lock.
        std::lock_guard<std::mutex> lock(device_mutex);
        dmabuf = frame->dmabufFd();
    }
    if (!frame_ring.push(BufferRecord(dmabuf, frame))) {
        TLOGE("data buffer push error!");
        return -1;
    }
    return 0;
}

int MIPITXDevice::takeFrame(std::shared_ptr<MIPITXBuffer>* out) {
    BufferRecord record(-1, nullptr);
    while (!frame_ring.pop(&record)) {
        // Tested only while the ring is empty: a record that is still there is delivered even
        // after a close, and write then rejects it.
        if (!opened_) return TRANSFER_NOT_OPENED;
        pause_1ms();
    }
    // Only pushFrame fills the ring, and only with frames.
    *out = std::static_pointer_cast<MIPITXBuffer>(record.second);
    return 0;
}

size_t MIPITXDevice::queuedFrames() {
    std::lock_guard<std::mutex> lock(device_mutex);
    return buffer_queue.size();
}

int MIPITXDevice::MipiRxStartCapturing() {
    bool disabled = mipi_capture_disabled;
    uint32_t length = mipi_plane_length(mipi_pixel_format, config.width, config.height);
    // Each pass moves the front frame to the back: 0123 becomes 1230, and after four passes the
    // order is as before. The pass number thus equals the frame's index.
    for (uint32_t pass = 0; pass < uint32_t(kMipiFrameBuffers); ++pass) {
        if (buffer_queue.empty()) {
            TLOGE("MIPITX buffer queue is empty!");
            break;
        }
        std::shared_ptr<MIPITXBuffer> frame = buffer_queue.front();
        CaptureBuffer buffer(mipi_buf_type, pass, frame->dmabufFd(), length);
        if (disabled) {
            debugRxFd();
        } else {
            std::printf("zqk>>>%s[%d],buf.m.planes->length:0x%x, cfg->width:%d, height:%d, fd:%d\n",
                        "MipiRxStartCapturing", 595, buffer.length(), config.width, config.height,
                        frame->dmabufFd());
            if (video_request(video_, config.video_fd, VIDIOC_QBUF, &buffer.buffer) == -1)
                fatal("VIDIOC_QBUF");
        }
        buffer_queue.pop_front();
        buffer_queue.push_back(frame);
    }
    if (disabled) {
        debugRxFd();
    } else {
        int type = mipi_buf_type;
        // Streaming starts after the buffers are queued, so the driver has memory to fill from the
        // first frame on.
        if (video_request(video_, config.video_fd, VIDIOC_STREAMON, &type) == -1)
            fatal("VIDIOC_STREAMON");
    }
    return 0;
}

void MIPITXDevice::debugRxFd() const {
    if (config.video_fd == 100) std::printf(" csi tx debug, rx fd: %d\n", config.video_fd);
}
