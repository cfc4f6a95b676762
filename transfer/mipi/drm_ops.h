// The libdrm calls of the display side, and the mapping of buffer objects through the DRM
// descriptor, as one table. The product's table is the real libdrm and mmap; the display
// simulator of the tests hands in its own. Mode objects that a table's getters return are
// freed through the same table's free calls, so ownership never crosses tables.
#pragma once

#include <sys/types.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct DrmOps {
    int (*open)(const char* name, const char* busid);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*setClientCap)(int fd, uint64_t capability, uint64_t value);
    int (*primeHandleToFD)(int fd, uint32_t handle, uint32_t flags, int* prime_fd);
    drmModeResPtr (*getResources)(int fd);
    void (*freeResources)(drmModeResPtr resources);
    drmModeCrtcPtr (*getCrtc)(int fd, uint32_t crtc_id);
    void (*freeCrtc)(drmModeCrtcPtr crtc);
    drmModeConnectorPtr (*getConnector)(int fd, uint32_t connector_id);
    void (*freeConnector)(drmModeConnectorPtr connector);
    drmModePlaneResPtr (*getPlaneResources)(int fd);
    void (*freePlaneResources)(drmModePlaneResPtr resources);
    drmModePlanePtr (*getPlane)(int fd, uint32_t plane_id);
    void (*freePlane)(drmModePlanePtr plane);
    drmModeObjectPropertiesPtr (*objectGetProperties)(int fd, uint32_t object_id,
                                                      uint32_t object_type);
    void (*freeObjectProperties)(drmModeObjectPropertiesPtr properties);
    drmModePropertyPtr (*getProperty)(int fd, uint32_t property_id);
    void (*freeProperty)(drmModePropertyPtr property);
    int (*setCrtc)(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t x, uint32_t y,
                   uint32_t* connectors, int count, drmModeModeInfoPtr mode);
    int (*addFB2)(int fd, uint32_t width, uint32_t height, uint32_t format,
                  const uint32_t handles[4], const uint32_t pitches[4], const uint32_t offsets[4],
                  uint32_t* fb_id, uint32_t flags);
    int (*rmFB)(int fd, uint32_t fb_id);
    drmModeAtomicReqPtr (*atomicAlloc)();
    int (*atomicAddProperty)(drmModeAtomicReqPtr request, uint32_t object_id, uint32_t property_id,
                             uint64_t value);
    int (*atomicCommit)(int fd, drmModeAtomicReqPtr request, uint32_t flags, void* user_data);
    void (*atomicFree)(drmModeAtomicReqPtr request);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
};

// libdrm itself; its open also makes the descriptor close-on-exec.
const DrmOps& real_drm_ops();

// Frees a mode object through the table that made it.
struct DrmModeFree {
    const DrmOps* ops = nullptr;
    void operator()(drmModeRes* p) const { ops->freeResources(p); }
    void operator()(drmModeCrtc* p) const { ops->freeCrtc(p); }
    void operator()(drmModeConnector* p) const { ops->freeConnector(p); }
    void operator()(drmModePlaneRes* p) const { ops->freePlaneResources(p); }
    void operator()(drmModePlane* p) const { ops->freePlane(p); }
    void operator()(drmModeObjectProperties* p) const { ops->freeObjectProperties(p); }
    void operator()(drmModePropertyRes* p) const { ops->freeProperty(p); }
    void operator()(drmModeAtomicReq* p) const { ops->atomicFree(p); }
};

template <typename T>
using DrmModePtr = std::unique_ptr<T, DrmModeFree>;

template <typename T>
DrmModePtr<T> drm_mode_ptr(const DrmOps* ops, T* object) {
    return DrmModePtr<T>(object, DrmModeFree{ops});
}
