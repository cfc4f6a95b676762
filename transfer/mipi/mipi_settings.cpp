/*
 * Keeps the transport's process-wide settings, changes them from an open spec and computes the
 * size of a capture plane. The values outlive a device, so an open starts from what the previous
 * one left.
 */
#include "mipi/mipi_settings.h"

#include <linux/videodev2.h>

#include <cstdio>

#include "log.h"
#include "socket_utils.h"

std::atomic<int> mipi_tx_mode{1};
std::atomic<int> mipi_capture_disabled{0};
std::atomic<int> mipi_csi_tx_path{0};
std::atomic<uint32_t> mipi_pixel_format{V4L2_PIX_FMT_SRGGB8};
std::atomic<int> mipi_buf_type{V4L2_BUF_TYPE_VIDEO_CAPTURE};
std::atomic<int> mipi_frame_width{0};
std::atomic<int> mipi_frame_height{0};
std::atomic<int> mipi_crop[5] = {{0}, {0}, {0}, {0}, {0}};

const char* const kMipiCaptureDevice = "/dev/video0";

void apply_mipi_spec(const char* spec) {
    // Mode starts from zeros but crop from the current settings: a null spec therefore selects
    // receive-only with capture disabled and leaves the crop as it was.
    int size[2] = {0, 0};
    int mode[3] = {0, 0, 0};
    int crop[5];
    for (int i = 0; i < 5; ++i) crop[i] = mipi_crop[i];
    if (spec && starts_with(spec, "mipi:")) {
        // Scanning stops at the first mismatch and keeps what was read. A spec that ends after
        // mode yields 5 of 10 values: the error is logged, yet its mode still applies.
        int read = std::sscanf(spec, "mipi:size=[%d,%d],mode=[%d,%d,%d],crop=[%d,%d,%d,%d,%d]",
                               &size[0], &size[1], &mode[0], &mode[1], &mode[2], &crop[0], &crop[1],
                               &crop[2], &crop[3], &crop[4]);
        if (read < 10) TLOGE("parse mipi spec failed!");
    }
    for (int i = 0; i < 5; ++i) mipi_crop[i] = crop[i];
    mipi_tx_mode = mode[0];
    TLOGD("spec mipi:size=[%d,%d],mode=[%d,%d,%d],crop=[%d,%d,%d,%d,%d]", size[0], size[1], mode[0],
          mode[1], mode[2], crop[0], crop[1], crop[2], crop[3], crop[4]);
    if (mode[2] == 0) {
        mipi_capture_disabled = 1;
    } else if (mode[2] == 1) {
        mipi_csi_tx_path = 1;
    } else {
        mipi_csi_tx_path = 0;
        mipi_pixel_format = V4L2_PIX_FMT_RGB24;
    }
}

uint32_t mipi_plane_length(uint32_t pixel_format, int width, int height) {
    // 64-bit, then narrowed: the same value as 32-bit arithmetic for every real frame size,
    // without overflow for absurd ones.
    int64_t pixels = int64_t{width} * height;
    // At 3840 x 2160 the first group gives 8294400 bytes, the 10-bit formats twice that, as each
    // sample fills two bytes, and the default 12441600.
    switch (pixel_format) {
        case V4L2_PIX_FMT_SBGGR8:
        case V4L2_PIX_FMT_SGBRG8:
        case V4L2_PIX_FMT_SGRBG8:
        case V4L2_PIX_FMT_SRGGB8:
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
            return static_cast<uint32_t>(pixels);
        case V4L2_PIX_FMT_SGRBG10:
        case V4L2_PIX_FMT_SGBRG10:
        case V4L2_PIX_FMT_SBGGR10:
        case V4L2_PIX_FMT_SRGGB10:
            return static_cast<uint32_t>(pixels * 2);
        default:
            return static_cast<uint32_t>(pixels * 3 / 2);
    }
}
