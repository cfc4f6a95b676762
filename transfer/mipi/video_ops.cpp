/*
 * Puts the system calls behind the capture-device table; open and ioctl are variadic, so wrappers
 * with fixed parameters stand in for them.
 */
#include "mipi/video_ops.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int open_device(const char* path, int flags) {
    return ::open(path, flags);
}

int ioctl_device(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

const VideoOps kRealVideoOps = {open_device, ioctl_device, ::close, ::poll};

}  // namespace

const VideoOps& real_video_ops() {
    return kRealVideoOps;
}
