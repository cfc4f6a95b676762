// The display side's state: MIPITXConfig and its records, and how a frame buffer of a given
// format and size is laid out.
#pragma once

#include <drm_fourcc.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "mipi/drm_bo.h"
#include "mipi/drm_ops.h"

constexpr int kMipiFrameBuffers = 4;

struct MIPITXBufferDesc {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t flags;  // always 0
    uint32_t pitch;  // bytes
    uint32_t size;   // bytes
    uint32_t pixels_per_row;
};

struct MIPITXDisplayBuffer {
    DrmBoPtr bo;
    uint32_t fb_id = 0;  // 0: no framebuffer
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t pdaf_data_type = 0;
};

// Property ids of one plane (0: the plane has no such property).
struct MIPITXPlaneProps {
    uint32_t crtc_id = 0;
    uint32_t fb_id = 0;
    uint32_t src_x = 0;
    uint32_t src_y = 0;
    uint32_t src_w = 0;
    uint32_t src_h = 0;
    uint32_t crtc_x = 0;
    uint32_t crtc_y = 0;
    uint32_t crtc_w = 0;
    uint32_t crtc_h = 0;
    uint32_t pdaf_data_type = 0;
    uint32_t zpos = 0;
    uint32_t feature = 0;
    DrmModePtr<drmModePlane> plane;
    bool scale = false;  // bit 0 of the plane's FEATURE value
};

struct MIPITXConfig {
    explicit MIPITXConfig(const DrmOps* ops = &real_drm_ops()) : ops(ops) {}

    int32_t width = 5120;
    int32_t height = 2880;
    uint32_t drm_format = DRM_FORMAT_RGB332;
    int32_t drm_fd = -1;
    int32_t work_mode = 1;
    int32_t pdaf_type = 2;
    int32_t csi_tx_path = 1;
    std::unique_ptr<DrmBoDevice> bo_device;
    // Connectors examined, the chosen one last, 0 for the rest.
    std::vector<uint32_t> connector_ids;
    std::vector<MIPITXPlaneProps> planes;
    DrmModePtr<drmModeCrtc> crtc;
    uint32_t crtc_pdaf_type_prop = 0;
    uint32_t crtc_work_mode_prop = 0;
    DrmModePtr<drmModeConnector> connector;
    uint32_t connector_csi_tx_path_prop = 0;
    MIPITXBufferDesc buffer_descs[kMipiFrameBuffers] = {};
    MIPITXDisplayBuffer display_buffers[kMipiFrameBuffers];
    int32_t video_fd = -1;
    int32_t plane_count = 1;
    int32_t plane_index = 0;

    // How every DRM call of this configuration reaches the driver; kept by a reset.
    const DrmOps* ops;

    // Back to the defaults, except the video descriptor and the DRM calls; whatever is
    // still held goes, the buffers before their device.
    void reset();
};

// Bytes per pixel of a packed format; 4 after "unsupport format: %d" for an unlisted one.
// NV12 is laid out by its own rule (mipi_buffer_desc).
uint32_t drm_bytes_per_pixel(uint32_t format);

// The layout of one frame buffer: pitch, size and pixels per row for `format`.
MIPITXBufferDesc mipi_buffer_desc(uint32_t format, uint32_t width, uint32_t height);
