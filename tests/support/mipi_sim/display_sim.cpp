/*
 * Simulates a DRM display card for tests behind a table of libdrm-like functions, all forwarded to
 * the one live simulator. A card model supplies the CRTCs, connectors, planes and properties;
 * queries copy them into heap objects that are tracked until the caller frees them. GEM buffers
 * are memfds, so they can really be mapped and exported, and a buffer must exist before it is
 * given a framebuffer, a mapping or a descriptor. Mode sets and atomic commits are recorded and do
 * not alter the model. One mutex guards the state, and releases of things not held are counted for
 * the leak report.
 */
#include "display_sim.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "mipi/qelvar_drm.h"

namespace mipisim {

namespace {

std::atomic<DisplaySim*> live{nullptr};

DisplaySim& sim() {
    DisplaySim* current = live.load();
    assert(current && "no DisplaySim alive");
    return *current;
}

// Entries are matched to the table by position, so their order must follow the fields of DrmOps.
// The free functions for the different object types share freeObject(), as objects are tracked by
// address alone.
const DrmOps kSimOps = {
    [](const char* name, const char* busid) { return sim().open(name, busid); },
    [](int fd) { return sim().close(fd); },
    [](int fd, unsigned long request, void* arg) { return sim().ioctl(fd, request, arg); },
    [](int fd, uint64_t capability, uint64_t value) {
        return sim().setClientCap(fd, capability, value);
    },
    [](int fd, uint32_t handle, uint32_t flags, int* prime_fd) {
        return sim().primeHandleToFD(fd, handle, flags, prime_fd);
    },
    [](int fd) { return sim().getResources(fd); },
    [](drmModeResPtr p) { sim().freeObject(p); },
    [](int fd, uint32_t id) { return sim().getCrtc(fd, id); },
    [](drmModeCrtcPtr p) { sim().freeObject(p); },
    [](int fd, uint32_t id) { return sim().getConnector(fd, id); },
    [](drmModeConnectorPtr p) { sim().freeObject(p); },
    [](int fd) { return sim().getPlaneResources(fd); },
    [](drmModePlaneResPtr p) { sim().freeObject(p); },
    [](int fd, uint32_t id) { return sim().getPlane(fd, id); },
    [](drmModePlanePtr p) { sim().freeObject(p); },
    [](int fd, uint32_t id, uint32_t type) { return sim().objectGetProperties(fd, id, type); },
    [](drmModeObjectPropertiesPtr p) { sim().freeObject(p); },
    [](int fd, uint32_t id) { return sim().getProperty(fd, id); },
    [](drmModePropertyPtr p) { sim().freeObject(p); },
    [](int fd, uint32_t crtc, uint32_t fb, uint32_t x, uint32_t y, uint32_t* connectors, int count,
       drmModeModeInfoPtr mode) {
        return sim().setCrtc(fd, crtc, fb, x, y, connectors, count, mode);
    },
    [](int fd, uint32_t width, uint32_t height, uint32_t format, const uint32_t handles[4],
       const uint32_t pitches[4], const uint32_t offsets[4], uint32_t* fb_id, uint32_t flags) {
        return sim().addFB2(fd, width, height, format, handles, pitches, offsets, fb_id, flags);
    },
    [](int fd, uint32_t fb_id) { return sim().rmFB(fd, fb_id); },
    []() { return sim().atomicAlloc(); },
    [](drmModeAtomicReqPtr request, uint32_t object, uint32_t property, uint64_t value) {
        return sim().atomicAddProperty(request, object, property, value);
    },
    [](int fd, drmModeAtomicReqPtr request, uint32_t flags, void*) {
        return sim().atomicCommit(fd, request, flags);
    },
    [](drmModeAtomicReqPtr request) { sim().freeObject(request); },
    [](void* address, size_t length, int protection, int flags, int fd, off_t offset) {
        return sim().mmap(address, length, protection, flags, fd, offset);
    },
    [](void* address, size_t length) { return sim().munmap(address, length); },
};

const char* const kPlaneProperties[] = {
    "CRTC_ID", "FB_ID",  "SRC_X",  "SRC_Y",          "SRC_W", "SRC_H",   "CRTC_X",
    "CRTC_Y",  "CRTC_W", "CRTC_H", "PDAF_DATA_TYPE", "ZPOS",  "FEATURE",
};

// A mapping offset that names its GEM object.
constexpr int kOffsetShift = 32;

}  // namespace

std::vector<std::string> plane_property_names() {
    return {std::begin(kPlaneProperties), std::end(kPlaneProperties)};
}

// FEATURE is the one property that gets a chosen value; the others start at 0.
std::vector<SimProperty> plane_properties(uint64_t feature) {
    std::vector<SimProperty> props;
    for (const char* name : kPlaneProperties) {
        props.push_back({name, std::strcmp(name, "FEATURE") == 0 ? feature : 0});
    }
    return props;
}

// One CRTC, one connector and two planes whose ids do not overlap. The planes differ only in id
// and FEATURE, 0 for plane 51 and 1 for plane 52, and the requested size is the connector's first
// mode.
CardModel CardModel::standard(uint16_t width, uint16_t height) {
    CardModel card;
    card.crtcs.push_back({31, {{"PDAF_TYPE", 0}, {"WORK_MODE", 0}, {"ACTIVE", 1}}});
    SimConnector connector;
    connector.id = 41;
    connector.props = {{"CSI-TX-PATH", 0}, {"DPMS", 0}};
    connector.modes = {{width, height}, {640, 480}};
    card.connectors.push_back(connector);
    card.planes.push_back({51, plane_properties(0)});
    card.planes.push_back({52, plane_properties(1)});
    return card;
}

DisplaySim::DisplaySim(CardModel card, SimJournal* journal)
    : card_(std::move(card)), journal_(journal) {
    DisplaySim* expected = nullptr;
    // Succeeds only while no other simulator is registered, so the table's functions cannot switch
    // to a second one halfway through a test.
    bool installed = live.compare_exchange_strong(expected, this);
    assert(installed && "one DisplaySim at a time");
    (void)installed;
    // Numbers all the properties up front, so propertyId() can answer before the code under test
    // has listed anything.
    auto name_all = [this](const std::vector<SimProperty>& props) {
        for (const SimProperty& prop : props) idOf(prop.name);
    };
    for (const SimObject& crtc : card_.crtcs) name_all(crtc.props);
    for (const SimConnector& connector : card_.connectors) name_all(connector.props);
    for (const SimObject& plane : card_.planes) name_all(plane.props);
}

// Removes whatever the code under test left mapped or open, so that one test's leaks do not carry
// over into the next.
DisplaySim::~DisplaySim() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& mapping : mappings_) ::munmap(mapping.first, mapping.second);
    for (int fd : cards_) ::close(fd);
    live.store(nullptr);
}

const DrmOps& DisplaySim::ops() const {
    return kSimOps;
}

// Gives equal names the same id, so both planes share one ZPOS property. Ids count up from 1000 in
// order of first use: on the standard card PDAF_TYPE is 1000, WORK_MODE 1001 and ACTIVE 1002. It
// takes no lock, because objectGetProperties() calls it with mutex_ held.
uint32_t DisplaySim::idOf(const std::string& name) {
    auto it = property_ids_.find(name);
    if (it != property_ids_.end()) return it->second;
    uint32_t id = 1000 + static_cast<uint32_t>(property_ids_.size());
    property_ids_[name] = id;
    return id;
}

// Returns 0 for an unknown name, which no real property has, as ids start at 1000.
uint32_t DisplaySim::propertyId(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = property_ids_.find(name);
    return it == property_ids_.end() ? 0 : it->second;
}

std::string DisplaySim::propertyName(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : property_ids_) {
        if (entry.second == id) return entry.first;
    }
    return "";
}

// Leaves the planned error in errno, where callers that return a negative error code pick it up as
// -errno.
bool DisplaySim::fails(const char* call) {
    int error = 0;
    if (!failures_.take(call, &error)) return false;
    errno = error;
    return true;
}

// The caller holds mutex_.
bool DisplaySim::isCard(int fd) const {
    return cards_.count(fd) != 0;
}

void DisplaySim::journal(const std::string& event) {
    if (journal_) journal_->add(event);
}

// Stores the owner of an object under the address the caller receives. Erasing that address in
// freeObject() then releases the whole storage, including the arrays the object points to. The
// caller holds mutex_.
template <typename T>
T* DisplaySim::keep(std::shared_ptr<T> storage, void* object) {
    objects_[object] = storage;
    return storage.get();
}

// The type must match as well as the id: asking for 31 as a plane finds nothing on the standard
// card. The result points into card_, so it is not the caller's to free.
const SimObject* DisplaySim::findObject(uint32_t id, uint32_t type) const {
    auto find = [id](const auto& list) -> const SimObject* {
        for (const auto& object : list) {
            if (object.id == id) return &object;
        }
        return nullptr;
    };
    switch (type) {
        case DRM_MODE_OBJECT_CRTC:
            return find(card_.crtcs);
        case DRM_MODE_OBJECT_CONNECTOR:
            return find(card_.connectors);
        case DRM_MODE_OBJECT_PLANE:
            return find(card_.planes);
        default:
            return nullptr;
    }
}

int DisplaySim::open(const char* name, const char* busid) {
    if (fails("drmOpen")) return -1;
    // Only a lookup by driver name works; giving a bus id is refused.
    if (!name || card_.driver != name || busid) {
        errno = ENODEV;
        return -1;
    }
    // The eventfd merely supplies a real, unique descriptor number. Every open adds another one,
    // and each has to be closed by itself.
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    cards_.insert(fd);
    journal("drmOpen");
    return fd;
}

int DisplaySim::close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCard(fd)) {
        // Closing a descriptor that is not an open card, such as one closed before, is counted as
        // a stray release.
        ++stray_;
        errno = EBADF;
        return -1;
    }
    cards_.erase(fd);
    ::close(fd);
    journal("drmClose");
    return 0;
}

int DisplaySim::ioctl(int fd, unsigned long request, void* arg) {
    {
        // The lock ends with this block because the handlers below take mutex_ themselves, and it
        // cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isCard(fd)) {
            errno = EBADF;
            return -1;
        }
    }
    switch (request) {
        case DRM_IOCTL_QELVAR_GEM_CREATE:
            return fails("GEM_CREATE") ? -1 : gemCreate(arg);
        case DRM_IOCTL_QELVAR_GEM_MAP_OFFSET:
            return fails("GEM_MAP_OFFSET") ? -1 : gemMapOffset(arg);
        case DRM_IOCTL_GEM_CLOSE:
            return fails("GEM_CLOSE") ? -1 : gemClose(arg);
        default:
            errno = ENOTTY;
            return -1;
    }
}

// Backs the buffer with a memfd of the requested size, which starts out filled with zeros. The
// simulator keeps the memfd open until the handle is closed.
int DisplaySim::gemCreate(void* arg) {
    auto* request = static_cast<qelvar_gem_create*>(arg);
    if (request->size == 0) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd memfd(memfd_create("qv-sim-gem", MFD_CLOEXEC));
    if (!memfd.ok() || ftruncate(memfd.get(), static_cast<off_t>(request->size)) != 0) {
        errno = ENOMEM;
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Handles only count up, so a closed one is not given out again and its later use is noticed.
    uint32_t handle = next_handle_++;
    gems_[handle] = Gem{request->size, std::move(memfd)};
    // A history of sizes that keeps its entry after the buffer is closed, unlike gems_.
    gem_sizes_.push_back(request->size);
    request->handle = handle;
    journal("GEM_CREATE " + std::to_string(handle));
    return 0;
}

int DisplaySim::gemMapOffset(void* arg) {
    auto* request = static_cast<qelvar_gem_map_offset*>(arg);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gems_.count(request->handle)) {
        errno = EINVAL;
        return -1;
    }
    // Handle 3 gives 0x300000000. The handle is widened first, because shifting a 32-bit value by
    // 32 is undefined. Nothing is mapped until mmap() receives this offset.
    request->offset = uint64_t{request->handle} << kOffsetShift;
    return 0;
}

// Drops the handle and its memfd. Mappings and exported descriptors refer to the same memory on
// their own and remain usable.
int DisplaySim::gemClose(void* arg) {
    auto* request = static_cast<drm_gem_close*>(arg);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gems_.erase(request->handle)) {
        ++stray_;
        errno = EINVAL;
        return -1;
    }
    journal("GEM_CLOSE " + std::to_string(request->handle));
    return 0;
}

int DisplaySim::setClientCap(int fd, uint64_t capability, uint64_t value) {
    if (fails("drmSetClientCap")) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCard(fd)) {
        errno = EBADF;
        return -1;
    }
    caps_.emplace_back(capability, value);
    return 0;
}

int DisplaySim::primeHandleToFD(int fd, uint32_t handle, uint32_t flags, int* prime_fd) {
    if (fails("drmPrimeHandleToFD")) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = gems_.find(handle);
    if (!isCard(fd) || it == gems_.end()) {
        errno = ENOENT;
        return -1;
    }
    // A duplicate refers to the same memfd and so has the same inode, which is how CaptureSim
    // recognises a buffer that is exported again. Of the flags only DRM_CLOEXEC has an effect; all
    // are recorded.
    int exported =
        fcntl(it->second.memfd.get(), (flags & DRM_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (exported < 0) return -1;
    prime_flags_.push_back(flags);
    *prime_fd = exported;
    return 0;
}

drmModeResPtr DisplaySim::getResources(int fd) {
    if (fails("drmModeGetResources")) return nullptr;
    // Holds the C struct together with the arrays it points to, so they live and die as one
    // object.
    struct Storage {
        drmModeRes res{};
        std::vector<uint32_t> crtcs;
        std::vector<uint32_t> connectors;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCard(fd)) return nullptr;
    auto storage = std::make_shared<Storage>();
    for (const SimObject& crtc : card_.crtcs) storage->crtcs.push_back(crtc.id);
    for (const SimConnector& connector : card_.connectors)
        storage->connectors.push_back(connector.id);
    // The pointers are taken after the vectors are filled, since further growth could move their
    // contents.
    storage->res.count_crtcs = static_cast<int>(storage->crtcs.size());
    storage->res.crtcs = storage->crtcs.data();
    storage->res.count_connectors = static_cast<int>(storage->connectors.size());
    storage->res.connectors = storage->connectors.data();
    return &keep(storage, &storage->res)->res;
}

drmModeCrtcPtr DisplaySim::getCrtc(int fd, uint32_t id) {
    if (fails("drmModeGetCrtc")) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const SimObject* crtc = findObject(id, DRM_MODE_OBJECT_CRTC);
    // Clearing readable in the model lets a test have an object that is listed but cannot be
    // fetched.
    if (!isCard(fd) || !crtc || !crtc->readable) {
        errno = ENOENT;
        return nullptr;
    }
    auto storage = std::make_shared<drmModeCrtc>();
    *storage = drmModeCrtc{};
    storage->crtc_id = id;
    return keep(storage, storage.get());
}

drmModeConnectorPtr DisplaySim::getConnector(int fd, uint32_t id) {
    if (fails("drmModeGetConnector")) return nullptr;
    struct Storage {
        drmModeConnector connector{};
        std::vector<drmModeModeInfo> modes;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches the connectors directly, because findObject() returns the common base, which has no
    // modes.
    const SimConnector* found = nullptr;
    for (const SimConnector& connector : card_.connectors) {
        if (connector.id == id) found = &connector;
    }
    if (!isCard(fd) || !found || !found->readable) {
        errno = ENOENT;
        return nullptr;
    }
    auto storage = std::make_shared<Storage>();
    for (const auto& size : found->modes) {
        drmModeModeInfo mode{};
        mode.hdisplay = size.first;
        mode.vdisplay = size.second;
        // The mode is named after its size, such as 640x480.
        std::snprintf(mode.name, sizeof(mode.name), "%ux%u", size.first, size.second);
        storage->modes.push_back(mode);
    }
    storage->connector.connector_id = id;
    storage->connector.connection = DRM_MODE_CONNECTED;
    storage->connector.count_modes = static_cast<int>(storage->modes.size());
    // A connector without modes reports a null list, yet it still counts as connected.
    storage->connector.modes = storage->modes.empty() ? nullptr : storage->modes.data();
    return &keep(storage, &storage->connector)->connector;
}

drmModePlaneResPtr DisplaySim::getPlaneResources(int fd) {
    if (fails("drmModeGetPlaneResources")) return nullptr;
    struct Storage {
        drmModePlaneRes res{};
        std::vector<uint32_t> planes;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCard(fd)) return nullptr;
    auto storage = std::make_shared<Storage>();
    for (const SimObject& plane : card_.planes) storage->planes.push_back(plane.id);
    storage->res.count_planes = static_cast<uint32_t>(storage->planes.size());
    storage->res.planes = storage->planes.empty() ? nullptr : storage->planes.data();
    return &keep(storage, &storage->res)->res;
}

drmModePlanePtr DisplaySim::getPlane(int fd, uint32_t id) {
    if (fails("drmModeGetPlane")) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const SimObject* plane = findObject(id, DRM_MODE_OBJECT_PLANE);
    if (!isCard(fd) || !plane || !plane->readable) {
        errno = ENOENT;
        return nullptr;
    }
    auto storage = std::make_shared<drmModePlane>();
    *storage = drmModePlane{};
    // Only the id is filled in; the other fields stay zero.
    storage->plane_id = id;
    return keep(storage, storage.get());
}

// Returns two parallel arrays, where each id belongs to the value at the same position. Names are
// not included: the caller gets them by passing an id to getProperty(). Values come from the card
// model, so earlier commits do not show in them.
drmModeObjectPropertiesPtr DisplaySim::objectGetProperties(int fd, uint32_t id, uint32_t type) {
    if (fails("drmModeObjectGetProperties")) return nullptr;
    struct Storage {
        drmModeObjectProperties props{};
        std::vector<uint32_t> ids;
        std::vector<uint64_t> values;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    const SimObject* object = findObject(id, type);
    if (!isCard(fd) || !object || !object->props_readable) {
        errno = EINVAL;
        return nullptr;
    }
    auto storage = std::make_shared<Storage>();
    for (const SimProperty& prop : object->props) {
        storage->ids.push_back(idOf(prop.name));
        storage->values.push_back(prop.value);
    }
    storage->props.count_props = static_cast<uint32_t>(storage->ids.size());
    storage->props.props = storage->ids.data();
    storage->props.prop_values = storage->values.data();
    return &keep(storage, &storage->props)->props;
}

// Turns an id back into its name by searching the name table. The name is cut if it does not fit
// the fixed array of the libdrm struct.
drmModePropertyPtr DisplaySim::getProperty(int fd, uint32_t id) {
    if (fails("drmModeGetProperty")) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string* name = nullptr;
    for (const auto& entry : property_ids_) {
        if (entry.second == id) name = &entry.first;
    }
    if (!isCard(fd) || !name) {
        errno = ENOENT;
        return nullptr;
    }
    auto storage = std::make_shared<drmModePropertyRes>();
    *storage = drmModePropertyRes{};
    storage->prop_id = id;
    std::snprintf(storage->name, sizeof(storage->name), "%s", name->c_str());
    return keep(storage, storage.get());
}

// Accepts null as a no-op. An address that is not tracked, for instance one freed twice, is only
// counted and never touched.
void DisplaySim::freeObject(void* object) {
    if (!object) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!objects_.erase(object)) ++stray_;
}

int DisplaySim::setCrtc(int fd, uint32_t crtc, uint32_t fb, uint32_t, uint32_t,
                        uint32_t* connectors, int count, drmModeModeInfoPtr mode) {
    // This function returns a negative error code directly, and fails() has just put the planned
    // error in errno.
    if (fails("drmModeSetCrtc")) return -errno;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCard(fd)) return -EBADF;
    // Width and height stay 0 when no mode is given, as when a CRTC is switched off. The position
    // arguments are not recorded.
    ModeSet set{crtc, fb, {}, 0, 0};
    for (int i = 0; i < count; ++i) set.connectors.push_back(connectors[i]);
    if (mode) {
        set.width = mode->hdisplay;
        set.height = mode->vdisplay;
    }
    mode_sets_.push_back(set);
    return 0;
}

int DisplaySim::addFB2(int fd, uint32_t width, uint32_t height, uint32_t format,
                       const uint32_t handles[4], const uint32_t pitches[4],
                       const uint32_t offsets[4], uint32_t* fb_id, uint32_t) {
    if (fails("drmModeAddFB2")) return -errno;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first plane's buffer is checked; the handles, pitches and offsets of all four are
    // stored as passed.
    if (!isCard(fd) || !gems_.count(handles[0]) || width == 0 || height == 0) return -EINVAL;
    Framebuffer fb{next_fb_++, width, height, format, {}, {}, {}};
    for (int i = 0; i < 4; ++i) {
        fb.handles[i] = handles[i];
        fb.pitches[i] = pitches[i];
        fb.offsets[i] = offsets[i];
    }
    framebuffers_[fb.id] = fb;
    *fb_id = fb.id;
    return 0;
}

// Removes the framebuffer only. The buffers behind it have their own handles and must be closed
// separately.
int DisplaySim::rmFB(int fd, uint32_t fb_id) {
    if (fails("drmModeRmFB")) return -errno;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCard(fd) || !framebuffers_.erase(fb_id)) {
        ++stray_;
        return -EINVAL;
    }
    journal("drmModeRmFB " + std::to_string(fb_id));
    return 0;
}

drmModeAtomicReqPtr DisplaySim::atomicAlloc() {
    if (fails("drmModeAtomicAlloc")) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto storage = std::make_shared<AtomicRequest>();
    // The libdrm request type is opaque to callers, so a pointer to our own struct can pass for
    // it. The functions below cast it back, and freeObject() releases it by the same address.
    return reinterpret_cast<drmModeAtomicReqPtr>(keep(storage, storage.get()));
}

int DisplaySim::atomicAddProperty(drmModeAtomicReqPtr request, uint32_t object, uint32_t property,
                                  uint64_t value) {
    if (fails("drmModeAtomicAddProperty")) return -errno;
    std::lock_guard<std::mutex> lock(mutex_);
    // The assignment sets errno and yields the value to negate, so the caller sees -EINVAL and
    // errno agrees.
    if (!request || !objects_.count(request)) return -(errno = EINVAL);
    auto* atomic = reinterpret_cast<AtomicRequest*>(request);
    atomic->props.push_back({object, property, value});
    // Returns the number of properties gathered so far: the third addition returns 3. A property
    // id of 0 is accepted here and refused at commit.
    return static_cast<int>(atomic->props.size());
}

int DisplaySim::atomicCommit(int fd, drmModeAtomicReqPtr request, uint32_t flags) {
    if (fails("drmModeAtomicCommit")) return -errno;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCard(fd) || !request || !objects_.count(request)) return -(errno = EINVAL);
    auto* atomic = reinterpret_cast<AtomicRequest*>(request);
    // Recorded before the check below, so tests can also see a commit that was refused. The
    // properties are copied, which keeps the record intact when the request is extended or freed.
    commits_.push_back({atomic->props, flags});
    // The driver refuses a request that names a property it does not have.
    for (const AtomicProp& prop : atomic->props) {
        if (prop.property == 0) return -(errno = EINVAL);
    }
    return 0;
}

// Undoes the packing of gemMapOffset(): offset 0x300000000 shifted right by 32 gives handle 3. The
// lower half must be 0, so a mapping starts at the beginning of the buffer, though it may be
// shorter than the buffer.
void* DisplaySim::mmap(void* address, size_t length, int protection, int flags, int fd,
                       off_t offset) {
    if (fails("mmap")) return MAP_FAILED;
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t where = static_cast<uint64_t>(offset);
    auto it = gems_.find(static_cast<uint32_t>(where >> kOffsetShift));
    if (!isCard(fd) || it == gems_.end() || (where & 0xffffffffu) != 0 ||
        length > it->second.size) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* map = ::mmap(address, length, protection, flags, it->second.memfd.get(), 0);
    // The length is remembered because munmap() insists on the same one.
    if (map != MAP_FAILED) mappings_[map] = length;
    return map;
}

// Takes only the exact start and length of a tracked mapping. Unmapping a part of it is refused
// and counted as stray, and the mapping stays in place.
int DisplaySim::munmap(void* address, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mappings_.find(address);
    if (it == mappings_.end() || it->second != length) {
        ++stray_;
        errno = EINVAL;
        return -1;
    }
    mappings_.erase(it);
    return ::munmap(address, length);
}

std::vector<Commit> DisplaySim::commits() const {
    return locked(mutex_, [this] { return commits_; });
}

std::vector<ModeSet> DisplaySim::modeSets() const {
    return locked(mutex_, [this] { return mode_sets_; });
}

std::vector<std::pair<uint64_t, uint64_t>> DisplaySim::clientCaps() const {
    return locked(mutex_, [this] { return caps_; });
}

// Lists the framebuffers that exist now; removed ones are gone, whereas the recorded commits and
// mode sets remain.
std::vector<Framebuffer> DisplaySim::framebuffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Framebuffer> list;
    for (const auto& entry : framebuffers_) list.push_back(entry.second);
    return list;
}

std::vector<uint64_t> DisplaySim::gemSizes() const {
    return locked(mutex_, [this] { return gem_sizes_; });
}

std::vector<uint32_t> DisplaySim::primeFlags() const {
    return locked(mutex_, [this] { return prime_flags_; });
}

// Reads the first n bytes through a temporary mapping that is not entered in mappings_, so looking
// at a buffer does not disturb the leak counts. The result is empty for an unknown handle, for n
// of 0 or for more bytes than the buffer has.
std::vector<uint8_t> DisplaySim::gemBytes(uint32_t handle, size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = gems_.find(handle);
    if (it == gems_.end() || n > it->second.size || n == 0) return {};
    void* map = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, it->second.memfd.get(), 0);
    if (map == MAP_FAILED) return {};
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(map), static_cast<uint8_t*>(map) + n);
    ::munmap(map, n);
    return bytes;
}

size_t DisplaySim::openCards() const {
    return locked(mutex_, [this] { return cards_.size(); });
}

size_t DisplaySim::liveGems() const {
    return locked(mutex_, [this] { return gems_.size(); });
}

size_t DisplaySim::liveFramebuffers() const {
    return locked(mutex_, [this] { return framebuffers_.size(); });
}

size_t DisplaySim::liveMappings() const {
    return locked(mutex_, [this] { return mappings_.size(); });
}

// Covers everything handed out through keep(), atomic requests included.
size_t DisplaySim::liveModeObjects() const {
    return locked(mutex_, [this] { return objects_.size(); });
}

// Unlike the live counts, this one never goes down.
size_t DisplaySim::strayReleases() const {
    return locked(mutex_, [this] { return stray_; });
}

// Lists the non-zero counts, for example "gems=2 mappings=1 " with a space after each, and is
// empty when nothing is left over. It takes no lock itself, because each getter locks mutex_; the
// counts are therefore read one after another and agree only once other threads have stopped using
// the card.
std::string DisplaySim::leakReport() const {
    std::string report;
    auto add = [&report](const char* what, size_t count) {
        if (count) report += std::string(what) + "=" + std::to_string(count) + " ";
    };
    add("cards", openCards());
    add("gems", liveGems());
    add("framebuffers", liveFramebuffers());
    add("mappings", liveMappings());
    add("mode_objects", liveModeObjects());
    add("stray_releases", strayReleases());
    return report;
}

}  // namespace mipisim
