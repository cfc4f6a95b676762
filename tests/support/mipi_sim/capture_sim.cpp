/*
 * Stands in for a V4L2 capture device inside the test process: a static table of captureless
 * lambdas forwards device calls to the one live simulator. Requests enter through ioctl(), which
 * consults the failure plan, takes the mutex and passes them to a handler. A buffer index enters
 * queued_ when queued, moves to done_ when a frame is captured and leaves on dequeue, so buffers
 * must be granted, queued and streaming before a capture succeeds. An eventfd serves as the device
 * descriptor, and its readable state follows streaming_ and done_ so that a real poll() can wait
 * on it.
 */
#include "capture_sim.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace mipisim {

namespace {

// The table holds plain functions with no room for an object, so they find the simulator through
// this pointer.
std::atomic<CaptureSim*> live{nullptr};

CaptureSim& sim() {
    CaptureSim* current = live.load();
    assert(current && "no CaptureSim alive");
    return *current;
}

const VideoOps kSimOps = {
    [](const char* path, int flags) { return sim().open(path, flags); },
    [](int fd, unsigned long request, void* arg) { return sim().ioctl(fd, request, arg); },
    [](int fd) { return sim().close(fd); },
    [](struct pollfd* fds, nfds_t count, int timeout_ms) {
        return sim().poll(fds, count, timeout_ms);
    },
};

// A null result means the request is unknown here: ioctl() then skips the failure plan and ends in
// ENOTTY.
const char* request_name(unsigned long request) {
    switch (request) {
        case VIDIOC_QUERYCAP:
            return "VIDIOC_QUERYCAP";
        case VIDIOC_S_FMT:
            return "VIDIOC_S_FMT";
        case VIDIOC_G_SELECTION:
            return "VIDIOC_G_SELECTION";
        case VIDIOC_S_CROP:
            return "VIDIOC_S_CROP";
        case VIDIOC_REQBUFS:
            return "VIDIOC_REQBUFS";
        case VIDIOC_QUERYBUF:
            return "VIDIOC_QUERYBUF";
        case VIDIOC_QBUF:
            return "VIDIOC_QBUF";
        case VIDIOC_DQBUF:
            return "VIDIOC_DQBUF";
        case VIDIOC_STREAMON:
            return "VIDIOC_STREAMON";
        case VIDIOC_STREAMOFF:
            return "VIDIOC_STREAMOFF";
        default:
            return nullptr;
    }
}

// Unpacks the code low byte first, as V4L2 packs it: 0x42474752 gives 0x52, 0x47, 0x47, 0x42,
// which reads RGGB. A zero byte ends the string early.
std::string fourcc(uint32_t code) {
    char text[5] = {char(code & 0xff), char((code >> 8) & 0xff), char((code >> 16) & 0xff),
                    char((code >> 24) & 0xff), 0};
    return text;
}

// Lines are cut at 159 characters. The arguments end up in C varargs, so a std::string has to be
// passed as c_str().
template <typename... Args>
std::string text(const char* fmt, Args... args) {
    char line[160];
    std::snprintf(line, sizeof(line), fmt, args...);
    return line;
}

// A 10-bit Bayer sample is stored in a 16-bit word, hence 2 bytes. Formats not listed count as 1
// byte, which fits 8-bit Bayer.
uint32_t bytes_per_pixel(uint32_t format) {
    switch (format) {
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
            return 3;
        case V4L2_PIX_FMT_SRGGB10:
        case V4L2_PIX_FMT_SGRBG10:
        case V4L2_PIX_FMT_SGBRG10:
        case V4L2_PIX_FMT_SBGGR10:
            return 2;
        default:
            return 1;
    }
}

constexpr std::chrono::seconds kGenerous(60);

}  // namespace

// Replaces the default capabilities rather than adding to them, because bufferType() picks
// single-planar whenever that bit is set.
CaptureModel CaptureModel::multiPlanar() {
    CaptureModel model;
    model.capabilities = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    return model;
}

CaptureSim::CaptureSim(CaptureModel model, SimJournal* journal) : model_(model), journal_(journal) {
    CaptureSim* expected = nullptr;
    // The exchange succeeds only while live is null, so a second simulator trips the assertion
    // instead of taking over the first one's calls.
    bool installed = live.compare_exchange_strong(expected, this);
    assert(installed && "one CaptureSim at a time");
    (void)installed;
}

CaptureSim::~CaptureSim() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        releaseImports();
        if (fd_ >= 0) ::close(fd_);
    }
    live.store(nullptr);
}

const VideoOps& CaptureSim::ops() const {
    return kSimOps;
}

// Sets errno to the planned error when the plan says this call is due to fail. Callers run it
// before taking mutex_ and before their own checks, so an injected failure changes no device state
// and is not recorded.
bool CaptureSim::fails(const std::string& call) {
    int error = 0;
    if (!failures_.take(call, &error)) return false;
    errno = error;
    return true;
}

// The caller holds mutex_, which guards requests_. Most handlers note a request before checking
// it, so refused ones show up too.
void CaptureSim::note(const std::string& line) {
    requests_.push_back(line);
    if (journal_) journal_->add(line);
}

uint32_t CaptureSim::bufferType() const {
    return (model_.capabilities & V4L2_CAP_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                          : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

// Bytes in one frame of the current format: 1920x1080 in 10-bit Bayer is 1920 * 2 * 1080 =
// 4147200. It is 0 until a format has been set.
uint32_t CaptureSim::sizeImage() const {
    return width_ * bytes_per_pixel(pixel_format_) * height_;
}

int CaptureSim::open(const char* path, int flags) {
    if (fails("open")) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        errno = EBUSY;
        return -1;
    }
    // The eventfd is non-blocking whatever the caller asked for, so syncReadable() can never hang
    // on it. The caller's O_NONBLOCK is kept in nonblocking_ and obeyed by dequeueBuffer().
    int fd = eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
    if (fd < 0) return -1;
    if (model_.fd_number >= 0) {
        // F_DUPFD takes the lowest free number from fd_number upwards, so a taken number yields a
        // higher one. It also drops close-on-exec, hence the two variants.
        int moved = fcntl(fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, model_.fd_number);
        ::close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    fd_ = fd;
    path_ = path ? path : "";
    flags_ = flags;
    nonblocking_ = (flags & O_NONBLOCK) != 0;
    readable_ = false;
    // A fresh eventfd is not readable, but a device that is not streaming must be, so that poll()
    // reports POLLERR rather than waiting.
    syncReadable();
    return fd;
}

int CaptureSim::close(int fd) {
    if (fails("close")) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd != fd_ || fd < 0) {
        errno = EBADF;
        return -1;
    }
    note("close");
    releaseImports();
    ::close(fd_);
    fd_ = -1;
    streaming_ = false;
    granted_ = 0;
    queued_.clear();
    done_.clear();
    // Wakes a dequeue blocked in another thread; it finds streaming_ false and returns EINVAL.
    changed_.notify_all();
    return 0;
}

int CaptureSim::ioctl(int fd, unsigned long request, void* arg) {
    const char* name = request_name(request);
    if (name && fails(name)) return -1;
    // A unique_lock, because dequeueBuffer() has to release it while waiting for a frame.
    std::unique_lock<std::mutex> lock(mutex_);
    if (fd != fd_ || fd < 0) {
        errno = EBADF;
        return -1;
    }
    switch (request) {
        case VIDIOC_QUERYCAP:
            return queryCap(static_cast<v4l2_capability*>(arg));
        case VIDIOC_S_FMT:
            return setFormat(static_cast<v4l2_format*>(arg));
        case VIDIOC_G_SELECTION:
            return getSelection(static_cast<v4l2_selection*>(arg));
        case VIDIOC_S_CROP:
            return setCrop(static_cast<v4l2_crop*>(arg));
        case VIDIOC_REQBUFS:
            return requestBuffers(static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF:
            return queryBuffer(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF:
            return queueBuffer(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF:
            return dequeueBuffer(static_cast<v4l2_buffer*>(arg), &lock);
        case VIDIOC_STREAMON:
            return streamOn(static_cast<const int*>(arg));
        case VIDIOC_STREAMOFF:
            return streamOff(static_cast<const int*>(arg));
        default:
            errno = ENOTTY;
            return -1;
    }
}

int CaptureSim::queryCap(v4l2_capability* capability) {
    note("VIDIOC_QUERYCAP");
    *capability = v4l2_capability{};
    std::snprintf(reinterpret_cast<char*>(capability->driver), sizeof(capability->driver),
                  "qv-capture-sim");
    capability->capabilities = model_.capabilities;
    capability->device_caps = model_.capabilities;
    return 0;
}

// The format's type decides which member of the union is read and written back. Any size and pixel
// format is accepted as asked; only the type is checked.
int CaptureSim::setFormat(v4l2_format* format) {
    bool multi = format->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    uint32_t width = multi ? format->fmt.pix_mp.width : format->fmt.pix.width;
    uint32_t height = multi ? format->fmt.pix_mp.height : format->fmt.pix.height;
    uint32_t pixel_format = multi ? format->fmt.pix_mp.pixelformat : format->fmt.pix.pixelformat;
    uint32_t field = multi ? format->fmt.pix_mp.field : format->fmt.pix.field;
    note(text("VIDIOC_S_FMT type=%u %ux%u %s field=%u", format->type, width, height,
              fourcc(pixel_format).c_str(), field));
    if (format->type != bufferType()) {
        errno = EINVAL;
        return -1;
    }
    width_ = width;
    height_ = height;
    pixel_format_ = pixel_format;
    if (multi) {
        format->fmt.pix_mp.num_planes = 1;
        // For a width of 1920 in 10-bit Bayer this is 3840, with no padding at the end of a row.
        format->fmt.pix_mp.plane_fmt[0].bytesperline = width * bytes_per_pixel(pixel_format);
        format->fmt.pix_mp.plane_fmt[0].sizeimage = sizeImage();
    } else {
        format->fmt.pix.bytesperline = width * bytes_per_pixel(pixel_format);
        format->fmt.pix.sizeimage = sizeImage();
    }
    return 0;
}

int CaptureSim::getSelection(v4l2_selection* selection) {
    note(text("VIDIOC_G_SELECTION type=%u target=%u", selection->type, selection->target));
    if (!model_.selection) {
        errno = EINVAL;
        return -1;
    }
    selection->r = model_.bounds;
    return 0;
}

// The rectangle is only recorded: it changes neither the frame size nor the bounds that
// getSelection() returns.
int CaptureSim::setCrop(v4l2_crop* crop) {
    note(text("VIDIOC_S_CROP type=%u %d,%d %ux%u", crop->type, crop->c.left, crop->c.top,
              crop->c.width, crop->c.height));
    return 0;
}

int CaptureSim::requestBuffers(v4l2_requestbuffers* request) {
    note(text("VIDIOC_REQBUFS count=%u type=%u memory=%u", request->count, request->type,
              request->memory));
    if (request->type != bufferType() || request->memory != V4L2_MEMORY_DMABUF || !model_.dmabuf) {
        errno = EINVAL;
        return -1;
    }
    // The grant replaces the count asked for: with the default model, a request for 8 buffers
    // comes back as 4. Later indices must stay below it.
    granted_ = model_.grant;
    request->count = granted_;
    return 0;
}

int CaptureSim::queryBuffer(v4l2_buffer* buffer) {
    note(text("VIDIOC_QUERYBUF %u", buffer->index));
    if (buffer->type != bufferType() || buffer->index >= granted_) {
        errno = EINVAL;
        return -1;
    }
    if (buffer->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        if (!buffer->m.planes || buffer->length < 1) {
            errno = EINVAL;
            return -1;
        }
        buffer->m.planes[0].length = sizeImage();
    } else {
        buffer->length = sizeImage();
    }
    return 0;
}

// Checks the buffer, imports its dmabuf if this index does not hold it yet, and hands the index to
// the device. The caller may close its own descriptor afterwards, since the import works on a
// duplicate.
int CaptureSim::queueBuffer(v4l2_buffer* buffer) {
    bool multi = buffer->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    if (buffer->type != bufferType() || buffer->memory != V4L2_MEMORY_DMABUF ||
        buffer->index >= granted_ || (multi && (!buffer->m.planes || buffer->length != 1))) {
        errno = EINVAL;
        return -1;
    }
    uint32_t index = buffer->index;
    int fd = multi ? buffer->m.planes[0].m.fd : buffer->m.fd;
    uint32_t length = multi ? buffer->m.planes[0].length : buffer->length;
    note(text("VIDIOC_QBUF %u length=%u", index, length));
    // An index belongs to the device until it is dequeued, so one that is still queued or holds an
    // undelivered frame cannot be queued again.
    bool busy = std::count(queued_.begin(), queued_.end(), index) ||
                std::count(done_.begin(), done_.end(), index);
    struct stat st {};
    // The declared length must hold a whole frame and the dmabuf must really be that long, or
    // writing through the mapping could run past its end.
    if (busy || fd < 0 || fstat(fd, &st) != 0 || length < sizeImage() ||
        uint64_t(st.st_size) < length) {
        errno = EINVAL;
        return -1;
    }
    Import& import = imports_[index];
    // The inode identifies the buffer, not the descriptor number: the same buffer under a new
    // descriptor keeps its import, while another buffer at this index replaces it.
    if (!import.fd.ok() || import.inode != st.st_ino) {
        if (import.map) ::munmap(import.map, import.size);
        import = Import();
        import.fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        import.size = static_cast<size_t>(st.st_size);
        import.inode = st.st_ino;
        void* map =
            ::mmap(nullptr, import.size, PROT_READ | PROT_WRITE, MAP_SHARED, import.fd.get(), 0);
        if (!import.fd.ok() || map == MAP_FAILED) {
            // Looking up the index created the entry, so it has to go again or imports() would
            // count a buffer that is not held.
            imports_.erase(index);
            errno = ENOMEM;
            return -1;
        }
        import.map = map;
    }
    queued_.push_back(index);
    // The index must already be in queued_ here, because completeLocked() removes it from there.
    if (model_.auto_capture && streaming_) completeLocked(index, {});
    changed_.notify_all();
    return 0;
}

int CaptureSim::dequeueBuffer(v4l2_buffer* buffer, std::unique_lock<std::mutex>* lock) {
    if (buffer->type != bufferType() || buffer->memory != V4L2_MEMORY_DMABUF) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        // Checked again after every wait, so a STREAMOFF or close from another thread ends the
        // dequeue.
        if (!streaming_) {
            errno = EINVAL;
            return -1;
        }
        if (!done_.empty()) break;
        if (nonblocking_) {
            errno = EAGAIN;
            return -1;
        }
        changed_.wait(*lock);
    }
    uint32_t index = done_.front();
    done_.pop_front();
    // Taking the last finished frame makes the descriptor unreadable again, so the next poll()
    // waits.
    syncReadable();
    note(text("VIDIOC_DQBUF %u", index));
    buffer->index = index;
    buffer->sequence = sequence_++;
    if (buffer->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        if (buffer->m.planes && buffer->length >= 1) buffer->m.planes[0].bytesused = sizeImage();
    } else {
        buffer->bytesused = sizeImage();
    }
    return 0;
}

int CaptureSim::streamOn(const int* type) {
    note(text("VIDIOC_STREAMON %d", *type));
    if (uint32_t(*type) != bufferType() || granted_ == 0) {
        errno = EINVAL;
        return -1;
    }
    streaming_ = true;
    // Buffers may be queued before streaming starts. Each completion removes the front index,
    // which ends the loop.
    if (model_.auto_capture) {
        while (!queued_.empty()) completeLocked(queued_.front(), {});
    }
    syncReadable();
    changed_.notify_all();
    return 0;
}

int CaptureSim::streamOff(const int* type) {
    note(text("VIDIOC_STREAMOFF %d", *type));
    if (uint32_t(*type) != bufferType()) {
        errno = EINVAL;
        return -1;
    }
    // As in the kernel: every buffer goes back to the application, waiters wake up.
    streaming_ = false;
    queued_.clear();
    done_.clear();
    syncReadable();
    changed_.notify_all();
    return 0;
}

// Waits on the real descriptors without holding mutex_, so that a capture can go on meanwhile,
// then turns the eventfd's readiness into what a V4L2 device would report.
int CaptureSim::poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    if (fails("poll")) return -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pollers_;
            changed_.notify_all();
        }
        int result = ::poll(fds, count, timeout_ms);
        std::lock_guard<std::mutex> lock(mutex_);
        --pollers_;
        if (result <= 0) return result;
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == fd_ && fd_ >= 0 && (fds[i].revents & POLLIN)) {
                // Readable means a dequeue would not wait: POLLERR when not streaming, POLLIN when
                // a frame is ready, and nothing if another thread took the frame in between.
                fds[i].revents = !streaming_ ? POLLERR : (!done_.empty() ? POLLIN : 0);
            }
            if (fds[i].revents) ++ready;
        }
        // With nothing left to report, only a wait without a timeout goes round again.
        if (ready > 0 || timeout_ms >= 0) return ready;
    }
}

// The caller holds mutex_. The eventfd counter is written or drained only when the state changes,
// so it stays at 0 or 1 and a single read clears it.
void CaptureSim::syncReadable() {
    if (fd_ < 0) return;
    bool want = !streaming_ || !done_.empty();
    if (want && !readable_) {
        eventfd_write(fd_, 1);
    } else if (!want && readable_) {
        eventfd_t value;
        eventfd_read(fd_, &value);
    }
    readable_ = want;
}

// The caller holds mutex_ and has made sure that index is in queued_, since erasing an absent one
// would be undefined.
void CaptureSim::completeLocked(uint32_t index, const std::vector<uint8_t>& bytes) {
    Import& import = imports_[index];
    if (import.map && !bytes.empty())
        std::memcpy(import.map, bytes.data(), std::min(bytes.size(), import.size));
    // Read after the test's bytes are written. With no bytes given, it shows what the buffer
    // already contained.
    uint64_t head = 0;
    if (import.map && import.size >= sizeof(head)) std::memcpy(&head, import.map, sizeof(head));
    captured_.push_back({index, head});
    queued_.erase(std::find(queued_.begin(), queued_.end(), index));
    done_.push_back(index);
    syncReadable();
    changed_.notify_all();
}

bool CaptureSim::capture(int index, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streaming_ || queued_.empty()) return false;
    // Any negative index selects the oldest buffer; a later one may be chosen, which makes
    // dequeues come out of order.
    uint32_t chosen = index < 0 ? queued_.front() : uint32_t(index);
    if (std::find(queued_.begin(), queued_.end(), chosen) == queued_.end()) return false;
    completeLocked(chosen, bytes);
    return true;
}

bool CaptureSim::waitQueued(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return queued_.size() >= count; });
}

// The count rises just before the real poll() begins. A frame captured in that gap is not missed,
// because the eventfd stays readable.
bool CaptureSim::waitPoller() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return pollers_ > 0; });
}

// The caller holds mutex_. Mappings are undone first, because clearing the map loses their
// addresses.
void CaptureSim::releaseImports() {
    for (auto& entry : imports_) {
        if (entry.second.map) ::munmap(entry.second.map, entry.second.size);
    }
    imports_.clear();
}

std::vector<std::string> CaptureSim::requests() const {
    return locked(mutex_, [this] { return requests_; });
}

std::string CaptureSim::openedPath() const {
    return locked(mutex_, [this] { return path_; });
}

int CaptureSim::openFlags() const {
    return locked(mutex_, [this] { return flags_; });
}

int CaptureSim::deviceFd() const {
    return locked(mutex_, [this] { return fd_; });
}

bool CaptureSim::streaming() const {
    return locked(mutex_, [this] { return streaming_; });
}

// Counts buffers waiting for a frame; those captured but not yet dequeued are left out.
size_t CaptureSim::queued() const {
    return locked(mutex_, [this] { return queued_.size(); });
}

std::vector<Captured> CaptureSim::captured() const {
    return locked(mutex_, [this] { return captured_; });
}

size_t CaptureSim::imports() const {
    return locked(mutex_, [this] { return imports_.size(); });
}

}  // namespace mipisim
