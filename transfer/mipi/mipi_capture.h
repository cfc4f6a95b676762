// The V4L2 side of the MIPI transport: the capture device is set up for DMABUF import of
// the four display buffers. A capture device that cannot be used ends the process: the
// lines below go to standard error and the exit status is 1.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>

#include "mipi/mipi_tx_config.h"
#include "mipi/video_ops.h"

// Prints "%s error %d, %s\n" (call, errno, its text) on standard error and exits with 1.
[[noreturn]] void fatal(const char* call);

// One request on the capture device, repeated while a signal interrupts it.
int video_request(const VideoOps& video, int fd, unsigned long request, void* arg);

// One frame described for the capture device: `index`, imported from dmabuf `fd` with
// `length` bytes, as a buffer of `type` (single-planar: the buffer carries descriptor and
// length; multi-planar: its one plane does).
struct CaptureBuffer {
    CaptureBuffer(int type, uint32_t index, int fd, uint32_t length);
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

    bool multiPlanar() const { return buffer.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }
    uint32_t length() const { return multiPlanar() ? plane.length : buffer.length; }

    v4l2_buffer buffer{};
    v4l2_plane plane{};
};

// Opens "/dev/video0" into config->video_fd and sets format, selection and crop from the
// module settings (frame size from the configuration). Exits the process when the device
// cannot capture.
void open_capture_device(const VideoOps& video, MIPITXConfig* config);

// Asks for four DMABUF buffers and queries each granted one; exits the process when fewer
// than four are granted.
void request_capture_buffers(const VideoOps& video, const MIPITXConfig& config);
