#include "pcie/pcie_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

PCIeDriverOps::~PCIeDriverOps() = default;

int PCIeDriverOps::open(const char* path, int flags) {
    return ::open(path, flags);
}

int PCIeDriverOps::close(int fd) {
    return ::close(fd);
}

void* PCIeDriverOps::mmap(int fd, size_t length) {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

int PCIeDriverOps::munmap(void* address, size_t length) {
    return ::munmap(address, length);
}

int PCIeDriverOps::ioctl(int fd, unsigned long request, PCIeDmaRequest* record) {
    return ::ioctl(fd, request, record);
}

int PCIeDriverOps::wait(int fd, short events, int timeout_ms) {
    // poll ignores a negative descriptor, which makes it a plain pause.
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, timeout_ms);
    if (ready > 0 && (entry.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return ready;
}

PCIeDriverOps& pcie_system_ops() {
    // Never destroyed: a device released by a late static destructor still reaches it.
    static PCIeDriverOps* const system = new PCIeDriverOps();
    return *system;
}
