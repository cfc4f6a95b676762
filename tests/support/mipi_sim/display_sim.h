// A display card for the MIPI transport's tests, behind the DrmOps table: the driver
// "qelvar" with CRTCs, connectors with modes, planes with named properties (FEATURE among
// them), the driver's private GEM create and map requests backed by memfds, PRIME export
// returning real descriptors, framebuffers, and atomic requests recorded for the test.
// Every call can be made to fail. One simulator at a time (the table's entries are plain
// functions that reach the live one).
#pragma once

#include <xf86drmMode.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mipi/drm_ops.h"
#include "sim_common.h"
#include "socket_utils.h"

namespace mipisim {

struct SimProperty {
    std::string name;
    uint64_t value;
};

// readable false: the object cannot be read; props_readable false: its properties cannot.
struct SimObject {
    uint32_t id;
    std::vector<SimProperty> props;
    bool readable = true;
    bool props_readable = true;
};

struct SimConnector : SimObject {
    std::vector<std::pair<uint16_t, uint16_t>> modes;  // width, height
};

struct CardModel {
    std::string driver = "qelvar";
    std::vector<SimObject> crtcs;
    std::vector<SimConnector> connectors;
    std::vector<SimObject> planes;

    // One CRTC (PDAF_TYPE, WORK_MODE), one connector with a `width` x `height` mode
    // (CSI-TX-PATH), a plane without scaling and a scaling plane (FEATURE 1), both with
    // every plane property.
    static CardModel standard(uint16_t width, uint16_t height);
};

// Every property name the transport looks for on a plane.
std::vector<std::string> plane_property_names();
std::vector<SimProperty> plane_properties(uint64_t feature);

struct AtomicProp {
    uint32_t object;
    uint32_t property;
    uint64_t value;
};

struct Commit {
    std::vector<AtomicProp> props;
    uint32_t flags;
};

struct Framebuffer {
    uint32_t id;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t handles[4];
    uint32_t pitches[4];
    uint32_t offsets[4];
};

struct ModeSet {
    uint32_t crtc;
    uint32_t fb;
    std::vector<uint32_t> connectors;
    uint16_t width;
    uint16_t height;
};

class DisplaySim {
  public:
    explicit DisplaySim(CardModel card = CardModel::standard(64, 32),
                        SimJournal* journal = nullptr);
    ~DisplaySim();

    const DrmOps& ops() const;

    // Call names: drmOpen, drmClose, drmSetClientCap, drmPrimeHandleToFD, GEM_CREATE,
    // GEM_MAP_OFFSET, GEM_CLOSE, mmap, and every drmModeXxx getter and request by its libdrm
    // name (drmModeGetResources, drmModeAddFB2, drmModeAtomicCommit, ...).
    void failCall(const std::string& call, int nth = 1, int error = EIO) {
        failures_.failCall(call, nth, error);
    }
    void failEvery(const std::string& call, int error = EIO) { failures_.failEvery(call, error); }

    uint32_t propertyId(const std::string& name) const;
    std::string propertyName(uint32_t id) const;

    std::vector<Commit> commits() const;
    std::vector<ModeSet> modeSets() const;
    std::vector<std::pair<uint64_t, uint64_t>> clientCaps() const;
    std::vector<Framebuffer> framebuffers() const;  // live ones
    std::vector<uint64_t> gemSizes() const;         // every GEM object created, in order
    std::vector<uint32_t> primeFlags() const;       // flags of every PRIME export
    // Bytes [0, n) of GEM object `handle`, read through a mapping of the simulator's own.
    std::vector<uint8_t> gemBytes(uint32_t handle, size_t n) const;

    // What a test holds the transport to: nothing left open or allocated, and nothing
    // freed, closed or unmapped that this card did not hand out.
    size_t openCards() const;
    size_t liveGems() const;
    size_t liveFramebuffers() const;
    size_t liveMappings() const;
    size_t liveModeObjects() const;  // mode objects and atomic requests
    size_t strayReleases() const;
    std::string leakReport() const;

    // Entries of the table (public for the table; tests call the transport instead).
    int open(const char* name, const char* busid);
    int close(int fd);
    int ioctl(int fd, unsigned long request, void* arg);
    int setClientCap(int fd, uint64_t capability, uint64_t value);
    int primeHandleToFD(int fd, uint32_t handle, uint32_t flags, int* prime_fd);
    drmModeResPtr getResources(int fd);
    drmModeCrtcPtr getCrtc(int fd, uint32_t id);
    drmModeConnectorPtr getConnector(int fd, uint32_t id);
    drmModePlaneResPtr getPlaneResources(int fd);
    drmModePlanePtr getPlane(int fd, uint32_t id);
    drmModeObjectPropertiesPtr objectGetProperties(int fd, uint32_t id, uint32_t type);
    drmModePropertyPtr getProperty(int fd, uint32_t id);
    void freeObject(void* object);
    int setCrtc(int fd, uint32_t crtc, uint32_t fb, uint32_t x, uint32_t y, uint32_t* connectors,
                int count, drmModeModeInfoPtr mode);
    int addFB2(int fd, uint32_t width, uint32_t height, uint32_t format, const uint32_t handles[4],
               const uint32_t pitches[4], const uint32_t offsets[4], uint32_t* fb_id,
               uint32_t flags);
    int rmFB(int fd, uint32_t fb_id);
    drmModeAtomicReqPtr atomicAlloc();
    int atomicAddProperty(drmModeAtomicReqPtr request, uint32_t object, uint32_t property,
                          uint64_t value);
    int atomicCommit(int fd, drmModeAtomicReqPtr request, uint32_t flags);
    void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int munmap(void* address, size_t length);

    DisplaySim(const DisplaySim&) = delete;
    DisplaySim& operator=(const DisplaySim&) = delete;

  private:
    struct Gem {
        uint64_t size;
        UniqueFd memfd;
    };
    struct AtomicRequest {
        std::vector<AtomicProp> props;
    };

    bool fails(const char* call);
    bool isCard(int fd) const;
    const SimObject* findObject(uint32_t id, uint32_t type) const;
    uint32_t idOf(const std::string& name);
    template <typename T>
    T* keep(std::shared_ptr<T> storage, void* object);
    void journal(const std::string& event);
    int gemCreate(void* arg);
    int gemMapOffset(void* arg);
    int gemClose(void* arg);

    CardModel card_;
    SimJournal* journal_;
    FailurePlan failures_;
    mutable std::mutex mutex_;
    std::set<int> cards_;
    std::map<std::string, uint32_t> property_ids_;
    std::map<uint32_t, Gem> gems_;
    uint32_t next_handle_ = 1;
    std::vector<uint64_t> gem_sizes_;
    std::vector<uint32_t> prime_flags_;
    std::map<uint32_t, Framebuffer> framebuffers_;
    uint32_t next_fb_ = 100;
    std::map<void*, size_t> mappings_;
    std::map<void*, std::shared_ptr<void>> objects_;
    std::vector<Commit> commits_;
    std::vector<ModeSet> mode_sets_;
    std::vector<std::pair<uint64_t, uint64_t>> caps_;
    size_t stray_ = 0;
};

}  // namespace mipisim
