// The calls on the capture device, as one table: the product's are the system calls, the
// capture simulator of the tests hands in its own.
#pragma once

#include <poll.h>

struct VideoOps {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*close)(int fd);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
};

const VideoOps& real_video_ops();
