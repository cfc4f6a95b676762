/*
 * Fills the default call table of a MIPITXConfig with the real libdrm and mmap functions, so that
 * display code calls through function pointers a caller can replace.
 */
#include "mipi/drm_ops.h"

#include <fcntl.h>
#include <sys/mman.h>

namespace {

int open_cloexec(const char* name, const char* busid) {
    int fd = drmOpen(name, busid);
    // The descriptor must not leak into programs that this process starts.
    if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return fd;
}

// Entries match the members of DrmOps by position: a new call goes to the same place in both.
const DrmOps kRealDrmOps = {
    open_cloexec,
    drmClose,
    drmIoctl,
    drmSetClientCap,
    drmPrimeHandleToFD,
    drmModeGetResources,
    drmModeFreeResources,
    drmModeGetCrtc,
    drmModeFreeCrtc,
    drmModeGetConnector,
    drmModeFreeConnector,
    drmModeGetPlaneResources,
    drmModeFreePlaneResources,
    drmModeGetPlane,
    drmModeFreePlane,
    drmModeObjectGetProperties,
    drmModeFreeObjectProperties,
    drmModeGetProperty,
    drmModeFreeProperty,
    drmModeSetCrtc,
    drmModeAddFB2,
    drmModeRmFB,
    drmModeAtomicAlloc,
    drmModeAtomicAddProperty,
    drmModeAtomicCommit,
    drmModeAtomicFree,
    ::mmap,
    ::munmap,
};

}  // namespace

// The table has static storage, so a configuration may keep its address.
const DrmOps& real_drm_ops() {
    return kRealDrmOps;
}
