/*
 * Makes GEM buffer objects, maps them and takes them down again, with each system call going
 * through the DrmOps table. Both ways of making a record share one helper and fill in the handle
 * last, so a record dropped on a failed request closes nothing. Handle and mapping end separately:
 * the handle at drm_bo_destroy, the mapping when the last holder lets go.
 */
#include "mipi/drm_bo.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "mipi/qelvar_drm.h"

namespace {

void close_handle(DrmBo* bo) {
    if (!bo->dev || bo->handle == 0) return;
    drm_gem_close request{};
    request.handle = bo->handle;
    bo->dev->ops->ioctl(bo->dev->fd, DRM_IOCTL_GEM_CLOSE, &request);
    // Zero marks the handle as closed, so the destructor does not close it again after
    // drm_bo_destroy.
    bo->handle = 0;
}

DrmBoPtr new_record(DrmBoDevice* dev, uint64_t size, uint32_t flags) {
    if (size == 0) {
        std::fprintf(stderr, "invalid size.\n");
        return nullptr;
    }
    auto* bo = new (std::nothrow) DrmBo();
    if (!bo) {
        std::fprintf(stderr, "failed to create bo[%s].\n", std::strerror(ENOMEM));
        return nullptr;
    }
    bo->dev = dev;
    bo->flags = flags;
    bo->size = size;
    // Kept beside dev because drm_bo_destroy clears dev, while the destructor may still have to
    // unmap later.
    bo->ops = dev->ops;
    return DrmBoPtr(bo);
}

}  // namespace

DrmBo::~DrmBo() {
    close_handle(this);
    if (ptr) ops->munmap(ptr, size);
}

std::unique_ptr<DrmBoDevice> drm_bo_device_create(const DrmOps* ops, int fd) {
    std::unique_ptr<DrmBoDevice> dev(new (std::nothrow) DrmBoDevice{fd, ops});
    if (!dev) std::fprintf(stderr, "failed to create device[%s].\n", std::strerror(ENOMEM));
    return dev;
}

DrmBoPtr drm_bo_create(DrmBoDevice* dev, uint64_t size, uint32_t flags) {
    DrmBoPtr bo = new_record(dev, size, flags);
    if (!bo) return nullptr;
    qelvar_gem_create request{};
    request.size = size;
    request.flags = flags;
    if (dev->ops->ioctl(dev->fd, DRM_IOCTL_QELVAR_GEM_CREATE, &request) != 0) {
        std::fprintf(stderr, "failed to create gem object[%s].\n", std::strerror(errno));
        return nullptr;
    }
    bo->handle = request.handle;
    return bo;
}

DrmBoPtr drm_bo_from_handle(DrmBoDevice* dev, uint32_t handle, uint32_t flags, uint64_t size) {
    DrmBoPtr bo = new_record(dev, size, flags);
    // The record takes the handle over and will close it like one it created.
    if (bo) bo->handle = handle;
    return bo;
}

void drm_bo_destroy(DrmBoPtr* bo) {
    if (!bo || !*bo) return;
    close_handle(bo->get());
    // Its device goes away with the release; a frame may keep the record for its memory.
    (*bo)->dev = nullptr;
    bo->reset();
}

uint32_t drm_bo_handle(const DrmBo* bo) {
    return bo->handle;
}

void* drm_bo_map(DrmBo* bo) {
    if (bo->ptr) return bo->ptr;
    // A destroyed object has no descriptor left to map through; a mapping made earlier was already
    // returned above.
    if (!bo->dev) return nullptr;
    qelvar_gem_map_offset request{};
    request.handle = bo->handle;
    // This request maps nothing: it yields the offset by which mmap on the DRM descriptor
    // recognises the object.
    if (bo->dev->ops->ioctl(bo->dev->fd, DRM_IOCTL_QELVAR_GEM_MAP_OFFSET, &request) != 0) {
        std::fprintf(stderr, "failed to ioctl gem map offset[%s].\n", std::strerror(errno));
        return nullptr;
    }
    void* map = bo->dev->ops->mmap(nullptr, bo->size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                   bo->dev->fd, static_cast<off_t>(request.offset));
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "failed to mmap buffer[%s].\n", std::strerror(errno));
        return nullptr;
    }
    std::printf("offset:0x%llx, vaddr:0x%p\n", static_cast<unsigned long long>(request.offset),
                map);
    bo->ptr = map;
    return map;
}
