// A V4L2 capture device for the MIPI transport's tests, behind the VideoOps table: single-
// or multi-planar, with a chosen buffer grant, that imports the buffers queued to it as
// DMABUF (it keeps its own reference and mapping of each, as the kernel does) and captures
// into them when the test says so: the oldest queued buffer or a chosen one, so dequeues
// can come out of order. Dequeues and polls block until a frame is captured (or return
// EAGAIN on a non-blocking descriptor). Every request can be made to fail. One simulator
// at a time.
#pragma once

#include <linux/videodev2.h>
#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mipi/video_ops.h"
#include "sim_common.h"
#include "socket_utils.h"

namespace mipisim {

struct CaptureModel {
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    uint32_t grant = 4;     // buffers REQBUFS grants, whatever was asked
    bool dmabuf = true;     // DMABUF import supported
    bool selection = true;  // G_SELECTION answers with `bounds`
    v4l2_rect bounds{0, 0, 1920, 1080};
    bool auto_capture = false;  // a queued buffer is captured at once
    int fd_number = -1;         // the device's descriptor is put at this number when free

    static CaptureModel multiPlanar();
};

// A capture: which buffer, and the first 8 bytes it held (little-endian) when captured.
struct Captured {
    uint32_t index;
    uint64_t head;
};

class CaptureSim {
  public:
    explicit CaptureSim(CaptureModel model = CaptureModel(), SimJournal* journal = nullptr);
    ~CaptureSim();

    const VideoOps& ops() const;

    // Call names: open, close, poll and the request names (VIDIOC_QUERYCAP, VIDIOC_S_FMT,
    // VIDIOC_G_SELECTION, VIDIOC_S_CROP, VIDIOC_REQBUFS, VIDIOC_QUERYBUF, VIDIOC_QBUF,
    // VIDIOC_DQBUF, VIDIOC_STREAMON, VIDIOC_STREAMOFF).
    void failCall(const std::string& call, int nth = 1, int error = EIO) {
        failures_.failCall(call, nth, error);
    }
    void failEvery(const std::string& call, int error = EIO) { failures_.failEvery(call, error); }

    // Captures into the oldest queued buffer, or into buffer `index`; `bytes` (if any) are
    // written at its start through the imported dmabuf first. False when that buffer is
    // not queued.
    bool capture(int index = -1, const std::vector<uint8_t>& bytes = {});
    // Waits, with a generous bound, until `count` buffers are queued / a reader polls.
    bool waitQueued(size_t count);
    bool waitPoller();

    // The requests in order, one line each ("VIDIOC_S_FMT type=1 1920x1080 RGGB field=4").
    std::vector<std::string> requests() const;
    std::string openedPath() const;
    int openFlags() const;
    int deviceFd() const;
    bool streaming() const;
    size_t queued() const;
    std::vector<Captured> captured() const;
    // Dmabufs the device still holds (closed with the device).
    size_t imports() const;

    // Entries of the table.
    int open(const char* path, int flags);
    int ioctl(int fd, unsigned long request, void* arg);
    int close(int fd);
    int poll(struct pollfd* fds, nfds_t count, int timeout_ms);

    CaptureSim(const CaptureSim&) = delete;
    CaptureSim& operator=(const CaptureSim&) = delete;

  private:
    struct Import {
        UniqueFd fd;
        void* map = nullptr;
        size_t size = 0;
        ino_t inode = 0;
    };

    bool fails(const std::string& call);
    void note(const std::string& line);
    uint32_t bufferType() const;
    uint32_t sizeImage() const;
    // Keeps the device descriptor readable exactly while a dequeue would not wait.
    void syncReadable();
    void completeLocked(uint32_t index, const std::vector<uint8_t>& bytes);
    void releaseImports();
    int queryCap(v4l2_capability* capability);
    int setFormat(v4l2_format* format);
    int getSelection(v4l2_selection* selection);
    int setCrop(v4l2_crop* crop);
    int requestBuffers(v4l2_requestbuffers* request);
    int queryBuffer(v4l2_buffer* buffer);
    int queueBuffer(v4l2_buffer* buffer);
    int dequeueBuffer(v4l2_buffer* buffer, std::unique_lock<std::mutex>* lock);
    int streamOn(const int* type);
    int streamOff(const int* type);

    CaptureModel model_;
    SimJournal* journal_;
    FailurePlan failures_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    bool nonblocking_ = false;
    std::string path_;
    int flags_ = 0;
    std::vector<std::string> requests_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t pixel_format_ = 0;
    uint32_t granted_ = 0;
    bool streaming_ = false;
    bool readable_ = false;
    int pollers_ = 0;
    std::map<uint32_t, Import> imports_;
    std::deque<uint32_t> queued_;
    std::deque<uint32_t> done_;
    std::vector<Captured> captured_;
    uint32_t sequence_ = 0;
};

}  // namespace mipisim
