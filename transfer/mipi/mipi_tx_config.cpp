/*
 * Restores a display configuration to its defaults and works out how a frame buffer lies in
 * memory. Layout sums run in 64 bits and are narrowed only at the end.
 */
#include "mipi/mipi_tx_config.h"

#include <cstdint>

#include "log.h"

namespace {

// Works for any granule above zero, not just powers of two: 300 with granule 64 gives 320.
uint64_t round_up(uint64_t value, uint64_t granule) {
    return (value + granule - 1) / granule * granule;
}

}  // namespace

void MIPITXConfig::reset() {
    int32_t video = video_fd;
    const DrmOps* calls = ops;
    // Dropped by hand because bo_device is declared before display_buffers: the assignment below
    // would otherwise replace the device while buffers are still held.
    for (MIPITXDisplayBuffer& buffer : display_buffers) buffer = MIPITXDisplayBuffer();
    *this = MIPITXConfig(calls);
    video_fd = video;
}

uint32_t drm_bytes_per_pixel(uint32_t format) {
    switch (format) {
        case DRM_FORMAT_ARGB8888:
        case DRM_FORMAT_ABGR8888:
        case DRM_FORMAT_RGBA8888:
        case DRM_FORMAT_BGRA8888:
        case DRM_FORMAT_XRGB8888:
        case DRM_FORMAT_XBGR8888:
        case DRM_FORMAT_RGBX8888:
        case DRM_FORMAT_BGRX8888:
            return 4;
        case DRM_FORMAT_RGB888:
        case DRM_FORMAT_BGR888:
            return 3;
        case DRM_FORMAT_RGB565:
        case DRM_FORMAT_BGR565:
            return 2;
        case DRM_FORMAT_RGB332:
        case DRM_FORMAT_BGR233:
            return 1;
        default:
            TLOGE("unsupport format: %d", static_cast<int>(format));
            return 4;
    }
}

MIPITXBufferDesc mipi_buffer_desc(uint32_t format, uint32_t width, uint32_t height) {
    MIPITXBufferDesc desc{};
    desc.format = format;
    desc.width = width;
    desc.height = height;
    uint64_t pitch = 0;
    uint64_t size = 0;
    uint64_t pixels_per_row = 0;
    if (format == DRM_FORMAT_NV12) {
        pitch = round_up(width, 16);
        pixels_per_row = pitch;
        // Full-size luma rows plus half-width chroma: 1920 x 1080 gives 1080 * (1920 + 960) =
        // 3110400 bytes.
        size = round_up(height, 2) * (pitch + round_up(pitch / 2, 16));
    } else {
        uint32_t bytes = drm_bytes_per_pixel(format);
        pitch = round_up(uint64_t{width} * bytes, 64);
        size = uint64_t{height} * pitch;
        // Includes the padding and rounds down: RGB888 at width 100 has a pitch of 320 and 106
        // pixels per row.
        pixels_per_row = pitch / bytes;
    }
    // A layout whose size does not fit the record cannot be allocated: size 0 makes the
    // buffer object refuse it instead of being made too small for the frame.
    if (size > UINT32_MAX) size = 0;
    desc.pitch = static_cast<uint32_t>(pitch);
    desc.size = static_cast<uint32_t>(size);
    desc.pixels_per_row = static_cast<uint32_t>(pixels_per_row);
    return desc;
}
