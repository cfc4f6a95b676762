/*
 * Takes a V4L2 device from opening to the point where dmabufs can be queued. open_capture_device
 * stores the descriptor and picks the buffer type, and request_capture_buffers then relies on
 * both, so it must run second. Requests go through video_request, which hides interruptions by
 * signals. A failure that rules out capture ends in die or fatal, so neither set-up step has an
 * error code for its caller to check.
 */
#include "mipi/mipi_capture.h"

#include <fcntl.h>

#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "mipi/mipi_settings.h"

namespace {

// Other threads may still run: no static destructor runs under them, the streams are
// flushed by hand.
[[noreturn]] void exit_capture() {
    std::fflush(nullptr);
    _exit(1);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    exit_capture();
}

// The full frame needs at least this many buffers: one per display buffer.
constexpr uint32_t kCaptureBuffers = kMipiFrameBuffers;

}  // namespace

void fatal(const char* call) {
    // Copied before anything else runs, because later calls may overwrite errno; callers must
    // likewise make no other call between the failure and fatal.
    int error = errno;
    die("%s error %d, %s\n", call, error, std::strerror(error));
}

// Gives back the last result with its errno, so errors other than EINTR stay with the caller;
// dequeueBuffer depends on seeing EAGAIN here.
int video_request(const VideoOps& video, int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = video.ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

CaptureBuffer::CaptureBuffer(int type, uint32_t index, int fd, uint32_t length) {
    buffer.index = index;
    // The type must be set before multiPlanar() is asked below, since that reads it from the
    // buffer.
    buffer.type = static_cast<uint32_t>(type);
    buffer.memory = V4L2_MEMORY_DMABUF;
    if (multiPlanar()) {
        plane.length = length;
        plane.m.fd = fd;
        // Points into this very object, so a copy would still refer to the first object's plane;
        // that is why copying is deleted.
        buffer.m.planes = &plane;
        // In a multi-planar buffer this field counts planes, not bytes; length() therefore reads
        // the plane instead.
        buffer.length = 1;
    } else {
        buffer.m.fd = fd;
        buffer.length = length;
    }
}

void open_capture_device(const VideoOps& video, MIPITXConfig* config) {
    // Non-blocking: a dequeue never waits inside the request, the reader waits for
    // readiness without holding the device lock.
    int fd = video.open(kMipiCaptureDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        die("Cannot open '%s': %d, %s\n", kMipiCaptureDevice, error, std::strerror(error));
    }
    config->video_fd = fd;

    v4l2_capability capability{};
    if (video_request(video, fd, VIDIOC_QUERYCAP, &capability) == -1) {
        if (errno == EINVAL) die(" no V4L2 device\n");
        fatal("VIDIOC_QUERYCAP");
    }
    uint32_t caps = capability.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) && !(caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE))
        die("it is not a video capture device, capabilities: %x\n", caps);
    if (!(caps & V4L2_CAP_STREAMING)) die("does not support streaming i/o\n");
    // A device that offers both kinds is used as single-planar. The choice is kept in the settings
    // because the buffer, stream-on and stream-off requests must all name the same type.
    mipi_buf_type = (caps & V4L2_CAP_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                    : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

    bool rgb24 = mipi_pixel_format == V4L2_PIX_FMT_RGB24;
    v4l2_format format{};
    format.type = static_cast<uint32_t>(mipi_buf_type.load());
    // The configured width counts bytes for RGB24, while V4L2 wants pixels: 3840 becomes 1280
    // pixels of three bytes. mipi_plane_length follows the same convention.
    uint32_t width = static_cast<uint32_t>(rgb24 ? config->width / 3 : config->width);
    uint32_t height = static_cast<uint32_t>(config->height);
    if (format.type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        format.fmt.pix.width = width;
        format.fmt.pix.height = height;
        format.fmt.pix.pixelformat = mipi_pixel_format;
        format.fmt.pix.field = V4L2_FIELD_INTERLACED;
    } else {
        format.fmt.pix_mp.width = width;
        format.fmt.pix_mp.height = height;
        format.fmt.pix_mp.pixelformat = mipi_pixel_format;
        format.fmt.pix_mp.field = V4L2_FIELD_INTERLACED;
    }
    if (video_request(video, fd, VIDIOC_S_FMT, &format) == -1) fatal("VIDIOC_S_FMT");

    // The bounds are asked of the output type, as the capture driver of these boards
    // expects.
    v4l2_selection selection{};
    selection.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    selection.target = V4L2_SEL_TGT_CROP_BOUNDS;
    // The answer is only printed; a device without this request goes on to the crop step all the
    // same.
    if (video_request(video, fd, VIDIOC_G_SELECTION, &selection) == 0) {
        std::printf("zqk>>>selection:%d %d %d %d\n", selection.r.left, selection.r.top,
                    static_cast<int>(selection.r.width), static_cast<int>(selection.r.height));
    } else {
        TLOGE("unsupport selection!\n");
    }

    if (mipi_crop[0] != 0) {
        v4l2_crop crop{};
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c.left = mipi_crop[1];
        crop.c.top = mipi_crop[2];
        // Crop width follows the same rule as the frame width: with RGB24, 1920 asks for 640
        // pixels.
        crop.c.width = static_cast<uint32_t>(rgb24 ? mipi_crop[3] / 3 : mipi_crop[3].load());
        crop.c.height = static_cast<uint32_t>(mipi_crop[4].load());
        // A device that cannot crop captures the whole frame.
        (void)video_request(video, fd, VIDIOC_S_CROP, &crop);
    }
}

void request_capture_buffers(const VideoOps& video, const MIPITXConfig& config) {
    v4l2_requestbuffers request{};
    request.count = kCaptureBuffers;
    request.type = static_cast<uint32_t>(mipi_buf_type.load());
    request.memory = V4L2_MEMORY_DMABUF;
    if (video_request(video, config.video_fd, VIDIOC_REQBUFS, &request) == -1) {
        if (errno == EINVAL) die("does not support memory mapping\n");
        fatal("VIDIOC_REQBUFS");
    }
    // Every display buffer is queued for capture: fewer granted buffers would leave frames
    // the device does not know.
    if (request.count < kCaptureBuffers) die("Insufficient buffer memory\n");
    // The driver writes the granted number back into count, so this also covers buffers granted
    // beyond the four asked for.
    for (uint32_t i = 0; i < request.count; ++i) {
        // No dmabuf is attached yet, hence -1 and 0; descriptor and length are supplied when a
        // frame is queued.
        CaptureBuffer buffer(mipi_buf_type, i, -1, 0);
        if (video_request(video, config.video_fd, VIDIOC_QUERYBUF, &buffer.buffer) == -1)
            fatal("VIDIOC_QUERYBUF");
    }
}
