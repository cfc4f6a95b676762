// The display driver's private GEM requests, as this transport uses them. The driver's own
// headers are not available here; these records are laid out as the driver expects them
// (little-endian, 16 bytes each) and issued through drmIoctl.
#pragma once

#include <drm.h>

#include <cstddef>
#include <cstdint>

// Creates a buffer object of `size` bytes and returns its GEM handle.
struct qelvar_gem_create {
    uint64_t size;    // in
    uint32_t flags;   // in
    uint32_t handle;  // out
};

// Gives the offset at which the buffer object can be mapped through the DRM descriptor.
struct qelvar_gem_map_offset {
    uint32_t handle;  // in
    uint32_t pad;     // 0
    uint64_t offset;  // out
};

static_assert(sizeof(qelvar_gem_create) == 16 && offsetof(qelvar_gem_create, handle) == 12,
              "GEM create record");
static_assert(sizeof(qelvar_gem_map_offset) == 16 && offsetof(qelvar_gem_map_offset, offset) == 8,
              "GEM map offset record");

#define DRM_QELVAR_GEM_CREATE 0x00
#define DRM_QELVAR_GEM_MAP_OFFSET 0x01

#define DRM_IOCTL_QELVAR_GEM_CREATE \
    DRM_IOWR(DRM_COMMAND_BASE + DRM_QELVAR_GEM_CREATE, struct qelvar_gem_create)
#define DRM_IOCTL_QELVAR_GEM_MAP_OFFSET \
    DRM_IOWR(DRM_COMMAND_BASE + DRM_QELVAR_GEM_MAP_OFFSET, struct qelvar_gem_map_offset)

static_assert(DRM_IOCTL_QELVAR_GEM_CREATE == 0xc0106440, "GEM create request number");
static_assert(DRM_IOCTL_QELVAR_GEM_MAP_OFFSET == 0xc0106441, "GEM map offset request number");
static_assert(DRM_IOCTL_GEM_CLOSE == 0x40086409, "GEM close request number");
