// Buffer objects of the display driver: created with its private GEM request, mapped through
// the DRM descriptor, closed with the generic GEM close. Failures are reported on standard
// error and give null.
#pragma once

#include <cstdint>
#include <memory>

#include "mipi/drm_ops.h"
#include "socket_utils.h"

struct DrmBoDevice {
    int fd;
    const DrmOps* ops;
};

// A buffer object is shared: the display configuration holds it from set-up to release, and
// each frame built on it holds it as well. Release closes the GEM handle while the DRM
// descriptor is still open; the mapping goes with the last holder, so a frame that a
// caller keeps after the device was closed still points at valid memory.
struct DrmBo {
    DrmBoDevice* dev = nullptr;  // null once destroyed
    uint32_t handle = 0;
    UniqueFd fd;  // the exported dmabuf; -1 until exported
    uint32_t flags = 0;
    uint64_t size = 0;
    void* ptr = nullptr;  // null until mapped
    const DrmOps* ops = nullptr;

    DrmBo() = default;
    ~DrmBo();
    DrmBo(const DrmBo&) = delete;
    DrmBo& operator=(const DrmBo&) = delete;
};

using DrmBoPtr = std::shared_ptr<DrmBo>;

// Null after "failed to create device[%s].\n".
std::unique_ptr<DrmBoDevice> drm_bo_device_create(const DrmOps* ops, int fd);

// A new GEM object of `size` bytes; null after "invalid size.\n", "failed to create bo[%s].\n"
// or "failed to create gem object[%s].\n".
DrmBoPtr drm_bo_create(DrmBoDevice* dev, uint64_t size, uint32_t flags);
// Wraps an existing handle without a request; null after "invalid size.\n" or
// "failed to create bo[%s].\n".
DrmBoPtr drm_bo_from_handle(DrmBoDevice* dev, uint32_t handle, uint32_t flags, uint64_t size);
// Closes the GEM handle and lets go of this reference (null is ignored).
void drm_bo_destroy(DrmBoPtr* bo);
uint32_t drm_bo_handle(const DrmBo* bo);
// The mapping, made once: null after "failed to ioctl gem map offset[%s].\n" or
// "failed to mmap buffer[%s].\n"; the first success prints "offset:0x%llx, vaddr:0x%p\n".
void* drm_bo_map(DrmBo* bo);
