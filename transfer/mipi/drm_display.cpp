/*
 * Brings up the display through DRM and shows frames from a fixed set of buffers. Full set-up
 * opens the driver, picks a CRTC, a connector and a plane, takes the frame size from the
 * connector's first mode, then allocates the buffers and sets the mode; the allocation-only path
 * skips all display objects. Each step leaves its result in the MIPITXConfig, where drmCommitFrame
 * later finds the object and property ids it needs. Any failure after the driver is open goes
 * through drmRelease, which therefore has to cope with a half-built configuration.
 */
#include "mipi/drm_display.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "mipi/mipi_settings.h"

namespace {

const char* const kDriverName = "qelvar";

const char* error_text() {
    return std::strerror(errno);
}

// Calls visit(name, property id, current value) for each property of an object; false
// when its properties cannot be read.
template <typename Visit>
bool for_each_property(const MIPITXConfig& c, uint32_t object, uint32_t type, Visit visit) {
    auto properties = drm_mode_ptr(c.ops, c.ops->objectGetProperties(c.drm_fd, object, type));
    if (!properties) return false;
    for (uint32_t i = 0; i < properties->count_props; ++i) {
        auto property = drm_mode_ptr(c.ops, c.ops->getProperty(c.drm_fd, properties->props[i]));
        // A property that cannot be read is skipped without failing the object; its id then keeps
        // the value it had.
        if (property) visit(property->name, property->prop_id, properties->prop_values[i]);
    }
    return true;
}

bool is(const char* name, const char* wanted) {
    // Kernel property names sit in fixed arrays of this length, so the comparison never runs past
    // one.
    return std::strncmp(name, wanted, DRM_PROP_NAME_LEN) == 0;
}

// Ties a driver property name to the field that receives its id. find_planes walks the table, so
// another plane property needs a field and a row here, and no new code.
struct PlanePropName {
    const char* name;
    uint32_t MIPITXPlaneProps::*id;
};

const PlanePropName kPlanePropNames[] = {
    {"CRTC_ID", &MIPITXPlaneProps::crtc_id},
    {"FB_ID", &MIPITXPlaneProps::fb_id},
    {"SRC_X", &MIPITXPlaneProps::src_x},
    {"SRC_Y", &MIPITXPlaneProps::src_y},
    {"SRC_W", &MIPITXPlaneProps::src_w},
    {"SRC_H", &MIPITXPlaneProps::src_h},
    {"CRTC_X", &MIPITXPlaneProps::crtc_x},
    {"CRTC_Y", &MIPITXPlaneProps::crtc_y},
    {"CRTC_W", &MIPITXPlaneProps::crtc_w},
    {"CRTC_H", &MIPITXPlaneProps::crtc_h},
    {"PDAF_DATA_TYPE", &MIPITXPlaneProps::pdaf_data_type},
    {"ZPOS", &MIPITXPlaneProps::zpos},
    {"FEATURE", &MIPITXPlaneProps::feature},
};

// The negative drmOpen result, or 0 with the descriptor in the configuration.
int open_driver(MIPITXConfig* c) {
    int fd = c->ops->open(kDriverName, nullptr);
    if (fd < 0) {
        TLOGE("failed to open qelvar drm: %s", error_text());
        return fd;
    }
    c->drm_fd = fd;
    return 0;
}

bool make_bo_device(MIPITXConfig* c) {
    // The device only borrows the descriptor; drmRelease closes it through drm_fd.
    c->bo_device = drm_bo_device_create(c->ops, c->drm_fd);
    if (!c->bo_device) TLOGE("failed to create qelvar drm device!");
    return c->bo_device != nullptr;
}

// The common way out once the descriptor is open: gives back whatever set-up has built so far.
// Before that there is nothing to release, and callers return the open error itself.
int fail(MIPITXConfig* c) {
    drmRelease(c);
    return -1;
}

// Takes the first CRTC that can be read together with its properties. for_each_property fails
// before its first visit, so a rejected CRTC leaves no property ids behind.
bool choose_crtc(MIPITXConfig* c, const drmModeRes& resources) {
    for (int i = 0; i < resources.count_crtcs; ++i) {
        uint32_t id = resources.crtcs[i];
        auto crtc = drm_mode_ptr(c->ops, c->ops->getCrtc(c->drm_fd, id));
        if (!crtc) {
            TLOGE("Could not get crtc %u: %s", id, error_text());
            continue;
        }
        bool read = for_each_property(*c, id, DRM_MODE_OBJECT_CRTC,
                                      [c](const char* name, uint32_t property, uint64_t) {
                                          if (is(name, "PDAF_TYPE"))
                                              c->crtc_pdaf_type_prop = property;
                                          if (is(name, "WORK_MODE"))
                                              c->crtc_work_mode_prop = property;
                                      });
        if (!read) {
            TLOGE("failed to found props crtc[%d] %s", static_cast<int>(id), error_text());
            continue;
        }
        c->crtc = std::move(crtc);
        return true;
    }
    TLOGE("failed to find usable crtc");
    return false;
}

bool choose_connector(MIPITXConfig* c, const drmModeRes& resources) {
    // A negative count would turn into a huge size in assign, so it is treated as no connectors.
    int count = resources.count_connectors > 0 ? resources.count_connectors : 0;
    c->connector_ids.assign(count, 0);
    for (int i = 0; i < count; ++i) {
        uint32_t id = resources.connectors[i];
        auto connector = drm_mode_ptr(c->ops, c->ops->getConnector(c->drm_fd, id));
        // Without a mode there is no frame size to take, as with a connector that has nothing
        // attached.
        if (!connector || connector->count_modes <= 0 || !connector->modes) continue;
        // Entries keep the driver's order. Connectors skipped above, and those after the chosen
        // one, stay 0.
        c->connector_ids[i] = id;
        bool read = for_each_property(*c, id, DRM_MODE_OBJECT_CONNECTOR,
                                      [c](const char* name, uint32_t property, uint64_t) {
                                          if (is(name, "CSI-TX-PATH"))
                                              c->connector_csi_tx_path_prop = property;
                                      });
        if (!read) {
            TLOGE("failed to found props connect[%d] %s", static_cast<int>(id), error_text());
            continue;
        }
        // The first mode decides the frame size for the whole set-up: drmInitialize allocates
        // buffers of this size, and the same mode is later given to setCrtc.
        mipi_frame_height = connector->modes[0].vdisplay;
        mipi_frame_width = connector->modes[0].hdisplay;
        c->connector = std::move(connector);
        return true;
    }
    TLOGE("failed to find usable connect");
    return false;
}

// False when a plane's properties cannot be read, or when the card has no plane at all
// (nothing could show the frames).
bool find_planes(MIPITXConfig* c) {
    auto resources = drm_mode_ptr(c->ops, c->ops->getPlaneResources(c->drm_fd));
    // A failed query counts as no planes, which the last line of this function turns into a
    // failure.
    uint32_t count = resources ? resources->count_planes : 0;
    c->planes.clear();
    // Sized once before the loop, so the reference to each entry stays valid while its properties
    // are filled in.
    c->planes.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = resources->planes[i];
        MIPITXPlaneProps& props = c->planes[i];
        auto plane = drm_mode_ptr(c->ops, c->ops->getPlane(c->drm_fd, id));
        // The entry stays in place with its defaults, so that positions in planes keep matching
        // the driver's list.
        if (!plane) continue;
        bool read =
            for_each_property(*c, id, DRM_MODE_OBJECT_PLANE,
                              [&props](const char* name, uint32_t property, uint64_t value) {
                                  for (const PlanePropName& entry : kPlanePropNames) {
                                      if (is(name, entry.name)) props.*entry.id = property;
                                  }
                                  if (is(name, "ZPOS"))
                                      TLOGD("zpos max:%d", static_cast<int>(value));
                                  if (is(name, "FEATURE")) {
                                      // Only the lowest bit says whether the plane can scale: a
                                      // value of 5 sets it, a value of 4 does not.
                                      props.scale = (value & 1) != 0;
                                      TLOGD("scale:0x%lx", static_cast<unsigned long>(value));
                                  }
                              });
        if (!read) {
            TLOGE("failed to found props plane[%d] %s", static_cast<int>(id), error_text());
            return false;
        }
        props.plane = std::move(plane);
    }
    c->plane_count = static_cast<int32_t>(count);
    // The first plane that scales is chosen, in a second pass, so the properties of later planes
    // have been read as well.
    for (uint32_t i = 0; i < count; ++i) {
        if (c->planes[i].scale) {
            c->plane_index = static_cast<int32_t>(i);
            return true;
        }
    }
    TLOGE("can't find correct plane");
    // A card whose planes do not scale still passes, with plane_index left as it was;
    // drmCommitFrame checks the index before using it.
    return count > 0;
}

// Rows of the frame size, each starting at row x width (rounded down to whole words), hold
// a byte counter running across all rows; never past the buffer object.
void fill_test_pattern(uint8_t* base, uint64_t size) {
    int width = mipi_frame_width;
    int height = mipi_frame_height;
    if (height <= 0 || width <= 0) return;
    uint8_t counter = 0;
    for (int row = 0; row < height; ++row) {
        // The product is taken in 64 bits. With a width of 3842, row 1 starts at 3840 instead of
        // 3842, and each row writes 960 words, or 3840 bytes.
        uint64_t at = (uint64_t(row) * uint64_t(width)) & ~uint64_t{3};
        for (int word = 0; word < width / 4; ++word, at += 4) {
            if (at + 4 > size) return;
            // The counter is a single byte, so the pattern repeats after 256 bytes and carries on
            // from one row into the next.
            for (int k = 0; k < 4; ++k) base[at + k] = counter++;
        }
    }
}

void add_framebuffer(MIPITXConfig* c, int i) {
    const MIPITXBufferDesc& desc = c->buffer_descs[i];
    MIPITXDisplayBuffer& shown = c->display_buffers[i];
    uint32_t handle = drm_bo_handle(shown.bo.get());
    uint32_t handles[4] = {handle, 0, 0, 0};
    uint32_t pitches[4] = {desc.pitch, 0, 0, 0};
    uint32_t offsets[4] = {0, 0, 0, 0};
    // Both NV12 planes lie in one buffer object, so the handle is repeated and the chroma plane is
    // found by its offset. A description of 3840 by 2160 puts it at byte 8294400.
    if (desc.format == DRM_FORMAT_NV12) {
        handles[1] = handle;
        pitches[1] = desc.pitch;
        offsets[1] = desc.width * desc.height;
    }
    uint32_t fb_id = 0;
    int result = c->ops->addFB2(c->drm_fd, desc.width, desc.height, desc.format, handles, pitches,
                                offsets, &fb_id, 0);
    // On failure fb_id keeps the 0 that qelvar_drm_gem_map stored, which drmRelease reads as no
    // framebuffer to remove. The caller is not told, and set-up goes on.
    if (result == 0) {
        shown.fb_id = fb_id;
        return;
    }
    TLOGE("failed to create fb ret=%d:%d %d, format:%d, handles:%d, pitch:%d, offset:%d, fb id:%d",
          result, static_cast<int>(desc.width), static_cast<int>(desc.height),
          static_cast<int>(desc.format), static_cast<int>(handle), static_cast<int>(desc.pitch), 0,
          static_cast<int>(fb_id));
}

// Adds one property to an atomic request; a property the object does not have (id 0) is
// left out, so the driver is never asked for property 0.
struct AtomicAdder {
    const MIPITXConfig* c;
    // Borrowed: the owner in drmCommitFrame must outlive this object.
    drmModeAtomicReqPtr request;
    void operator()(uint32_t object, uint32_t property, uint64_t value) const {
        if (property == 0) return;
        // A property that cannot be added is logged, and the rest of the request is still built.
        if (c->ops->atomicAddProperty(request, object, property, value) < 0)
            TLOGE("Failed to add prop[%d] to [%d]", static_cast<int>(value),
                  static_cast<int>(property));
    }
};

}  // namespace

int drmInitialize(MIPITXConfig* c, uint32_t format) {
    TLOGD("drmInitialize begin!\n");
    int opened = open_driver(c);
    if (opened < 0) return opened;
    if (!make_bo_device(c)) return fail(c);
    // Both capabilities must be set before anything is listed. Without them the kernel hides
    // primary and cursor planes and the atomic properties, such as FB_ID, whose ids are collected
    // below.
    if (c->ops->setClientCap(c->drm_fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0 ||
        c->ops->setClientCap(c->drm_fd, DRM_CLIENT_CAP_ATOMIC, 1) != 0) {
        TLOGE("Failed to set atomic cap %s", error_text());
        return fail(c);
    }
    auto resources = drm_mode_ptr(c->ops, c->ops->getResources(c->drm_fd));
    if (!resources) {
        TLOGE("Failed to get resources: %s", error_text());
        return fail(c);
    }
    // The order matters: the connector step sets the frame size with which the buffers are
    // allocated below.
    if (!choose_crtc(c, *resources) || !choose_connector(c, *resources) || !find_planes(c))
        return fail(c);
    // Buffers come before the mode, because setCrtc needs the framebuffer of buffer 0 to scan out.
    if (qelvar_drm_gem_map(c, mipi_frame_width, mipi_frame_height, format) != 0) return fail(c);
    // Only the chosen connector is driven by this CRTC.
    int result = c->ops->setCrtc(c->drm_fd, c->crtc->crtc_id, c->display_buffers[0].fb_id, 0, 0,
                                 &c->connector->connector_id, 1, &c->connector->modes[0]);
    // A refused mode is only logged, so a return of 0 means that the objects and buffers exist,
    // not that a picture is showing.
    if (result != 0) TLOGE("drmModeSetCrtc faild:%d", result);
    TLOGD("drmInitialize finished\n");
    return 0;
}

// Allocates the same buffers at a fixed 3840 by 2160 without choosing a CRTC, connector or plane.
// With no CRTC in the configuration, drmCommitFrame refuses to show them.
int drmAllocOnly(MIPITXConfig* c, uint32_t format) {
    mipi_frame_height = 2160;
    mipi_frame_width = 3840;
    TLOGD("drm alloc begin, only rx");
    TLOGD("drmInitialize begin!\n");
    int opened = open_driver(c);
    if (opened < 0) return opened;
    if (!make_bo_device(c)) return fail(c);
    if (qelvar_drm_gem_map(c, 3840, 2160, format) != 0) return fail(c);
    TLOGD("drm alloc end");
    return 0;
}

// Allocates, exports, maps and fills each buffer in turn. On failure it returns -1 and leaves the
// finished buffers in the configuration, so the caller must release them, as both callers here do
// through fail.
int qelvar_drm_gem_map(MIPITXConfig* c, uint32_t width, uint32_t height, uint32_t format) {
    for (int i = 0; i < kMipiFrameBuffers; ++i) {
        MIPITXBufferDesc& desc = c->buffer_descs[i];
        desc = mipi_buffer_desc(format, width, height);
        if (format != DRM_FORMAT_NV12) std::printf("size:%d", static_cast<int>(desc.size));
        DrmBoPtr bo = drm_bo_create(c->bo_device.get(), desc.size, 0);
        if (!bo) {
            std::printf("failed to allocate bo %dx%dx%dx%d", static_cast<int>(height),
                        static_cast<int>(desc.pixels_per_row), static_cast<int>(desc.pitch),
                        static_cast<int>(desc.size));
            return -1;
        }
        int prime_fd = -1;
        // The exported dmabuf lets other drivers or processes use the memory without this GEM
        // handle. The close-on-exec flag keeps the descriptor out of programs started later.
        int result = c->ops->primeHandleToFD(c->drm_fd, bo->handle, DRM_CLOEXEC, &prime_fd);
        if (result != 0) {
            std::printf("failed to get prime fd %d", result);
            // The buffer is not in display_buffers yet, so drmRelease would not find it.
            drm_bo_destroy(&bo);
            return -1;
        }
        bo->fd.reset(prime_fd);
        MIPITXDisplayBuffer& shown = c->display_buffers[i];
        // Stored before mapping, so that drmRelease also cleans up this buffer when a later step
        // fails.
        shown.bo = bo;
        shown.fb_id = 0;
        shown.width = width;
        shown.height = height;
        shown.pdaf_data_type = 0;
        void* base = drm_bo_map(bo.get());
        std::printf("zqk>>>%s[%d]:base_addr:%p\n", "qelvar_drm_gem_map", 337, base);
        if (!base) return -1;
        fill_test_pattern(static_cast<uint8_t*>(base), bo->size);
        add_framebuffer(c, i);
    }
    return 0;
}

// Shows one buffer by gathering the CRTC, connector and plane settings in a single atomic request,
// which the driver applies as a whole or not at all. Errors are logged and not returned.
void drmCommitFrame(MIPITXConfig* c, int index) {
    if (index < 0 || index >= kMipiFrameBuffers) {
        TLOGE("buffer index invalid!");
        return;
    }
    // Catches a configuration that was only allocated, was released, or has no chosen plane.
    if (!c->crtc || c->plane_index < 0 || size_t(c->plane_index) >= c->planes.size()) {
        TLOGE("can't find correct plane");
        return;
    }
    const MIPITXPlaneProps& plane = c->planes[c->plane_index];
    const MIPITXDisplayBuffer& shown = c->display_buffers[index];
    uint32_t plane_id = plane.plane ? plane.plane->plane_id : 0;
    uint32_t crtc_id = c->crtc->crtc_id;
    uint32_t connector_id = c->connector ? c->connector->connector_id : 0;
    auto request = drm_mode_ptr(c->ops, c->ops->atomicAlloc());
    AtomicAdder add{c, request.get()};
    add(crtc_id, c->crtc_pdaf_type_prop, c->pdaf_type);
    add(crtc_id, c->crtc_work_mode_prop, c->work_mode);
    add(connector_id, c->connector_csi_tx_path_prop, c->csi_tx_path);
    add(plane_id, plane.crtc_id, crtc_id);
    add(plane_id, plane.fb_id, shown.fb_id);
    add(plane_id, plane.src_x, 0);
    add(plane_id, plane.src_y, 0);
    // Source sizes are 16.16 fixed point, so 3840 becomes 251658240, while the CRTC sizes below
    // are whole pixels. Widening first keeps the shift from overflowing 32 bits.
    add(plane_id, plane.src_w, uint64_t{shown.width} << 16);
    add(plane_id, plane.src_h, uint64_t{shown.height} << 16);
    add(plane_id, plane.crtc_x, 0);
    add(plane_id, plane.crtc_y, 0);
    // The target has the same size as the source, so the plane is shown unscaled.
    add(plane_id, plane.crtc_w, shown.width);
    add(plane_id, plane.crtc_h, shown.height);
    add(plane_id, plane.zpos, 0);
    add(plane_id, plane.pdaf_data_type, static_cast<uint64_t>(shown.pdaf_data_type));
    // With no flags the commit blocks until it has been applied, and the driver rejects a change
    // that would need a full mode set.
    int result = c->ops->atomicCommit(c->drm_fd, request.get(), 0, nullptr);
    if (result != 0) TLOGE("atomic: couldn't commit new state: %s, ret:%d", error_text(), result);
}

// Undoes set-up in reverse dependency order and skips what was never made, so it also serves a
// set-up that failed halfway.
int drmRelease(MIPITXConfig* c) {
    TLOGE("drmRelease!\n");
    for (MIPITXDisplayBuffer& shown : c->display_buffers) {
        if (!shown.bo) continue;
        // The framebuffer refers to the buffer object, so it goes before the handle is closed.
        if (shown.fb_id > 0) c->ops->rmFB(c->drm_fd, shown.fb_id);
        // Closed explicitly, because a frame still holding the record would otherwise keep the
        // dmabuf descriptor open.
        shown.bo->fd.reset();
        drm_bo_destroy(&shown.bo);
    }
    c->connector_ids.clear();
    c->planes.clear();
    c->crtc.reset();
    c->connector.reset();
    // By now drm_bo_destroy has cleared the device pointer in each buffer record, so a frame that
    // outlives this call holds no dangling one.
    c->bo_device.reset();
    if (c->drm_fd >= 0) c->ops->close(c->drm_fd);
    // Comes last, since the steps above still need the ops table and the descriptor.
    c->reset();
    return 0;
}
