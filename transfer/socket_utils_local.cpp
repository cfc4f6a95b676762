/*
 * Opens Unix-domain sockets by name, as a connected client or a listening server. Both paths
 * create the socket, have make_local_address turn name and namespace into an address with its
 * exact length, and hold the descriptor in a UniqueFd until every step has succeeded. Failures
 * travel as -1 with errno, which the UniqueFd preserves while closing, and the two outer functions
 * turn it into the caller's error text.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include "socket_utils.h"
#include "socket_utils_net.h"

namespace {

constexpr char RESERVED_DIR[] = "/dev/socket/";
constexpr size_t RESERVED_DIR_LENGTH = sizeof(RESERVED_DIR) - 1;
constexpr size_t PATH_CAPACITY = sizeof(sockaddr_un::sun_path);

bool has_socket_file(int ns) {
    return ns == LOCAL_NS_RESERVED || ns == LOCAL_NS_FILESYSTEM;
}

int name_too_long() {
    errno = ENAMETOOLONG;
    return -1;
}

}  // namespace

// A refused name sets errno of its own (ENAMETOOLONG, EINVAL for an unknown namespace) so
// that the caller's error text names the cause rather than an older errno.
int make_local_address(const char* name, int ns, sockaddr_un* address, socklen_t* length) {
    // The zero fill also supplies the NUL that ends a path and the one that begins an abstract
    // name; the copies below add neither.
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    size_t name_length = strlen(name);
    const socklen_t header = offsetof(sockaddr_un, sun_path);
    switch (ns) {
        case LOCAL_NS_ABSTRACT:
            // Linux has 108 bytes in sun_path, so an abstract name may have 107 characters after
            // its leading NUL.
            if (name_length + 1 > PATH_CAPACITY) return name_too_long();
            // sun_path[0] stays NUL: the name follows without a terminator.
            memcpy(address->sun_path + 1, name, name_length);
            *length = header + 1 + name_length;
            return 0;
        case LOCAL_NS_RESERVED:
            // The 12 characters of the directory and a final NUL leave 95 for the name.
            if (RESERVED_DIR_LENGTH + name_length > PATH_CAPACITY - 1) return name_too_long();
            memcpy(address->sun_path, RESERVED_DIR, RESERVED_DIR_LENGTH);
            memcpy(address->sun_path + RESERVED_DIR_LENGTH, name, name_length);
            *length = header + RESERVED_DIR_LENGTH + name_length + 1;
            return 0;
        case LOCAL_NS_FILESYSTEM:
            if (name_length > PATH_CAPACITY - 1) return name_too_long();
            memcpy(address->sun_path, name, name_length);
            *length = header + name_length + 1;
            return 0;
        default:
            errno = EINVAL;
            return -1;
    }
}

int unix_client_socket(const char* name, int ns, int type) {
    UniqueFd fd(socket(AF_UNIX, type, 0));
    if (!fd.ok()) return -1;
    sockaddr_un address;
    socklen_t length;
    if (make_local_address(name, ns, &address, &length) != 0) return -1;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
    return fd.release();
}

int unix_server_socket(const char* name, int ns, int type) {
    UniqueFd fd(socket(AF_UNIX, type, 0));
    if (!fd.ok()) return -1;
    sockaddr_un address;
    socklen_t length;
    if (make_local_address(name, ns, &address, &length) != 0) return -1;
    // bind fails with EADDRINUSE when the path exists. The result is ignored because a missing
    // file is the normal case.
    if (has_socket_file(ns)) unlink(address.sun_path);
    int one = 1;
    fd_setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
    // Every local client may connect; never follow a link that replaced the new file.
    if (has_socket_file(ns) &&
        fchmodat(AT_FDCWD, address.sun_path, 0666, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    // Clients are refused until listen, so the file already has its mode when the first one can
    // connect.
    if (listen(fd.get(), 4) != 0) return -1;
    return fd.release();
}

int connect_local(const char* name, int ns, int type, std::string* error) {
    int fd = unix_client_socket(name, ns, type);
    // Must directly follow the failed call, before anything else can change errno.
    if (fd < 0) set_error_from_errno(error);
    return fd;
}

int listen_local(const char* name, int ns, int type, std::string* error) {
    int fd = unix_server_socket(name, ns, type);
    if (fd < 0) set_error_from_errno(error);
    return fd;
}
