#include "usb_device/usb_ffs_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log.h"
#include "socket_utils.h"
#include "usb_device/usb_ffs_descriptors.h"
#include "usb_device/usb_udc.h"

namespace {

UsbFfsHandle the_handle;

// /dev/null, write-only: what kick and close put in place of the bulk endpoints, so that
// reads of their numbers fail.
std::atomic<int> dummy_fd{-1};

// The file system type of FunctionFS files, which the kernel does not export.
constexpr long kFunctionFsMagic = 0xa647361;

constexpr int kTriesWithBinding = 3;
constexpr int kTriesWithoutBinding = 5;

int write_ep0(int fd, const void* data, size_t len) {
    return fd_write(fd, data, len);
}

void pause_between_tries() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::atomic<UsbEp0Write> ep0_write{write_ep0};
std::atomic<UsbRetryPause> retry_pause{pause_between_tries};

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value && std::atoi(value) != 0;
}

// A block goes into ep0 in one write; a short write counts as refused.
template <size_t N>
bool write_block(int fd, const std::array<uint8_t, N>& block) {
    int n = ep0_write.load()(fd, block.data(), block.size());
    if (n == static_cast<int>(block.size())) return true;
    if (n >= 0) errno = EIO;
    return false;
}

// /dev/null over `fd`, close-on-exec like every descriptor of the transport.
void cover_with_null(int fd) {
    if (fd < 0) return;
    int r;
    do {
        r = dup3(dummy_fd.load(), fd, O_CLOEXEC);
    } while (r < 0 && errno == EINTR);
}

void release_parked(UsbFfsHandle* h) {
    if (h->calls_in_flight.load() != 0) return;
    for (int fd : h->parked) fd_close(fd);
    h->parked.clear();
}

// Takes the endpoint out of `field` and parks its number on /dev/null until no call is in
// flight. Ordered against the calls' count: a call that counted itself in after the check
// in release_parked loads the field after it was cleared, and sees -1.
void retire(UsbFfsHandle* h, std::atomic<int>& field) {
    int fd = field.exchange(-1);
    if (fd >= 0) {
        cover_with_null(fd);
        h->parked.push_back(fd);
    }
    release_parked(h);
}

class CallInFlight {
  public:
    explicit CallInFlight(UsbFfsHandle* h) : h_(h) { h_->calls_in_flight.fetch_add(1); }
    ~CallInFlight() { h_->calls_in_flight.fetch_sub(1); }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

  private:
    UsbFfsHandle* h_;
};

void publish_bulk(UsbFfsHandle* h, int out, int in) {
    release_parked(h);
    h->link_up.store(false);
    h->bulk_out.store(out);
    h->bulk_in.store(in);
}

// FunctionFS holds a call on a bulk endpoint while the host has the function disabled (not
// configured yet, or gone again) and carries it out once the host is back. Until the link
// has carried its first bytes that is the wait for the host. After that it would mean a
// host that went between two calls goes unnoticed, and the next host's session starts in
// the middle of a frame. So from the first bytes on, a call on a disabled endpoint fails
// at once, as a call that was running when the host went does: O_NONBLOCK, which on an
// endpoint file turns only that wait (and the wait for an endpoint another call holds,
// which this transport never makes) into EAGAIN. Endpoints that are no FunctionFS files
// keep their blocking reads and writes.
void note_bytes_moved(UsbFfsHandle* h) {
    if (h->link_up.exchange(true)) return;
    for (int fd : {h->bulk_out.load(), h->bulk_in.load()}) {
        struct statfs fs;
        if (fd < 0 || fstatfs(fd, &fs) != 0 || fs.f_type != kFunctionFsMagic) continue;
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

}  // namespace

UsbFfsHandle& usb_ffs_handle() {
    return the_handle;
}

int usb_init(UsbFfsHandle* h) {
    TLOGD("[ usb_init - using FunctionFS ]");
    // Without /dev/null there is nothing to close the endpoints onto: the open fails.
    int null_fd = fd_open_cloexec("/dev/null", O_WRONLY);
    if (null_fd < 0) {
        TLOGE("cannot open %s: %s", "/dev/null", strerror(errno));
        return -1;
    }
    int earlier = dummy_fd.exchange(null_fd);
    if (earlier >= 0) fd_close(earlier);

    h->write.store(usb_ffs_write);
    h->read.store(usb_ffs_read);
    h->kick.store(kick);
    h->close.store(usb_ffs_close);
    TLOGI("initializing functionfs");

    bool ok;
    if (env_set("TRANSFER_USB_DEVICE_CONFIG_BYPASS")) {
        TLOGD("Bypass config ntb device");
        ok = open_bulk_endpoints(h);
    } else {
        bool set_udc = true;
        if (env_set("TRANSFER_USB_DEVICE_UDC_SET_BYPASS")) {
            TLOGD("Bypass set usb device UDC");
            set_udc = false;
        }
        ok = init_functionfs(h, set_udc, true);
    }
    if (!ok) {
        close_endpoints(h);
        return -1;
    }
    TLOGI("functionfs successfully initialized");
    return 0;
}

bool init_functionfs(UsbFfsHandle* h, bool set_udc, bool open_bulk) {
    const char* ep0 = h->ep0_path.c_str();
    const int tries = set_udc ? kTriesWithBinding : kTriesWithoutBinding;
    if (h->control < 0) {
        TLOGI("opening control endpoint %s", ep0);
        h->control = fd_open_cloexec(ep0, O_RDWR);
        if (h->control < 0) {
            TLOGE("cannot open control endpoint %s", ep0);
            return false;
        }
        if (!write_block(h->control, usb_ffs_descriptors_v2())) {
            TLOGD("[ %s: Switching to V1_descriptor format errno=%s ]", ep0, strerror(errno));
            if (!write_block(h->control, usb_ffs_descriptors_v1())) {
                TLOGD("failed to write USB descriptors errno=%s", strerror(errno));
                return false;
            }
        }
        if (!write_block(h->control, usb_ffs_strings())) {
            TLOGE("failed to write USB strings errno=%s", strerror(errno));
            return false;
        }
        // The controller takes the gadget only once the function has its descriptors.
        if (set_udc) {
            const char* name = find_udc_name();
            if (!name) {
                TLOGE("cannot find usb controller name!");
                return false;
            }
            write_udc(name, USB_GADGET_UDC_PATH);
        }
    }
    if (!open_bulk) return true;

    const char* ep1 = h->ep1_path.c_str();
    const char* ep2 = h->ep2_path.c_str();
    for (int attempt = 0; attempt < tries; ++attempt) {
        int out = fd_open_cloexec(ep1, O_RDONLY);
        if (out < 0) {
            TLOGW("cannot open bulk-out endpoint %s, try times: %d", ep1, attempt);
        } else {
            int in = fd_open_cloexec(ep2, O_WRONLY);
            if (in >= 0) {
                publish_bulk(h, out, in);
                return true;
            }
            TLOGW("cannot open bulk-in endpoint %s, try times: %d", ep2, attempt);
            fd_close(out);  // never published: no call can be using it
        }
        retry_pause.load()();
    }
    return false;
}

bool open_bulk_endpoints(UsbFfsHandle* h) {
    const char* ep1 = h->ep1_path.c_str();
    const char* ep2 = h->ep2_path.c_str();
    int out = fd_open_cloexec(ep1, O_RDONLY);
    if (out < 0) {
        TLOGE("cannot open bulk-out endpoint %s", ep1);
        return false;
    }
    int in = fd_open_cloexec(ep2, O_WRONLY);
    if (in < 0) {
        TLOGE("cannot open bulk-in endpoint %s", ep2);
        fd_close(out);
        return false;
    }
    publish_bulk(h, out, in);
    return true;
}

void close_endpoints(UsbFfsHandle* h) {
    retire(h, h->bulk_in);
    retire(h, h->bulk_out);
    if (h->control >= 0) {
        fd_close(h->control);
        h->control = -1;
    }
}

int usb_ffs_read(UsbFfsHandle* h, void* data, int len) {
    CallInFlight call(h);
    int r = fd_read(h->bulk_out.load(), data, static_cast<size_t>(len));
    if (r > 0) note_bytes_moved(h);
    return r;
}

int usb_ffs_write(UsbFfsHandle* h, const void* data, int len) {
    CallInFlight call(h);
    int r = fd_write(h->bulk_in.load(), data, static_cast<size_t>(len));
    if (r > 0) note_bytes_moved(h);
    return r;
}

void usb_ffs_close(UsbFfsHandle* h) {
    TLOGI("closing functionfs transport");
    h->kicked.store(false, std::memory_order_release);
    h->session.fetch_add(1);
    retire(h, h->bulk_out);
    retire(h, h->bulk_in);
}

void kick(UsbFfsHandle* h) {
    const int in = h->bulk_in.load();
    const int out = h->bulk_out.load();
    if (ioctl(in, FUNCTIONFS_CLEAR_HALT) < 0) {
        TLOGD("[ kick: source (fd=%d) clear halt failed (%d) ]", in, errno);
    }
    if (ioctl(out, FUNCTIONFS_CLEAR_HALT) < 0) {
        TLOGD("[ kick: sink (fd=%d) clear halt failed (%d) ]", out, errno);
    }
    h->kicked.store(true, std::memory_order_release);
    cover_with_null(out);
    cover_with_null(in);
}

void set_usb_ep0_write_for_test(UsbEp0Write write) {
    ep0_write.store(write ? write : write_ep0);
}

void set_usb_retry_pause_for_test(UsbRetryPause pause) {
    retry_pause.store(pause ? pause : pause_between_tries);
}
