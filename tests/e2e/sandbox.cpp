/*
 * Builds a private root in steps that depend on each other: a mount namespace, a tmpfs as root,
 * binds of the host's folders, separate /dev and /vendor mounts, and last the chroot. The helpers
 * after enterSandbox use absolute paths, so it must have succeeded first; before the chroot those
 * paths would name the host's own folders. Two of them swap a whole tmpfs to drop what an earlier
 * test left, while setPcieDevice adds or removes a single file.
 */
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace e2e {

namespace {

// Reads errno, so it has to follow the failing call directly; it returns false so that callers can
// return its result.
bool fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
}

bool mountTmpfs(const std::string& where) {
    return mount("tmpfs", where.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

bool makeDevices(const std::string& dev, std::string* error) {
    struct Node {
        const char* name;
        unsigned major, minor;
    } nodes[] = {{"null", 1, 3}, {"zero", 1, 5}, {"random", 1, 8}, {"urandom", 1, 9}};
    for (const Node& n : nodes) {
        const std::string path = dev + "/" + n.name;
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0) {
            return fail(error, "mknod " + path);
        }
        // mknod applies the umask to the mode, so the permissions are set again explicitly; the
        // same goes for /dev/shm below.
        chmod(path.c_str(), 0666);
    }
    symlink("/proc/self/fd", (dev + "/fd").c_str());
    symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
    symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
    symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
    if (mkdir((dev + "/socket").c_str(), 0755) != 0) return fail(error, "mkdir /dev/socket");
    if (mkdir((dev + "/shm").c_str(), 01777) != 0) return fail(error, "mkdir /dev/shm");
    chmod((dev + "/shm").c_str(), 01777);
    return true;
}

}  // namespace

bool enterSandbox(std::string* error) {
    if (unshare(CLONE_NEWNS) != 0) return fail(error, "unshare(CLONE_NEWNS)");
    // A new namespace inherits the propagation type of its mounts; if / stayed shared, the mounts
    // below would spread to the host.
    if (mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0) {
        return fail(error, "make / private");
    }
    // The new root is mounted over /mnt, which only this namespace sees, so nothing is
    // left behind on the host; a host without /mnt gets a temporary folder instead.
    std::string root = "/mnt";
    struct stat mnt;
    if (stat("/mnt", &mnt) != 0 || !S_ISDIR(mnt.st_mode)) {
        char tmpl[] = "/tmp/qv-e2e-root-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return fail(error, "mkdtemp");
        root = tmpl;
    }
    if (!mountTmpfs(root)) return fail(error, "tmpfs on " + root);

    DIR* top = opendir("/");
    if (top == nullptr) return fail(error, "opendir /");
    std::vector<std::string> names;
    while (dirent* e = readdir(top)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(top);

    for (const std::string& name : names) {
        const std::string host = "/" + name;
        const std::string inside = root + host;
        // The new root must not be bound into itself; dev and vendor get their own tmpfs below.
        if (name == "dev" || name == "vendor" || host == root) continue;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) continue;
        // Links are recreated with the same target text, so an absolute target resolves inside the
        // new root after the chroot. Plain files in / are left out.
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(host.c_str(), target, sizeof(target) - 1);
            if (n < 0) continue;
            // readlink adds no terminator, hence the byte kept free in its size argument.
            target[n] = '\0';
            if (symlink(target, inside.c_str()) != 0) return fail(error, "symlink " + inside);
        } else if (S_ISDIR(st.st_mode)) {
            if (mkdir(inside.c_str(), 0755) != 0) return fail(error, "mkdir " + inside);
            // MS_REC brings along file systems mounted below the folder, which a plain bind would
            // leave out.
            if (mount(host.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                return fail(error, "bind " + host);
            }
        }
    }
    for (const char* own : {"/dev", "/vendor"}) {
        const std::string inside = root + own;
        if (mkdir(inside.c_str(), 0755) != 0 || !mountTmpfs(inside)) {
            return fail(error, std::string("tmpfs on ") + own);
        }
    }
    if (!makeDevices(root + "/dev", error)) return false;

    // chroot does not move the working directory, which would stay outside the new root. Its path
    // is therefore saved and entered again, or / if it does not exist inside.
    char cwd[4096];
    const bool have_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
    if (chroot(root.c_str()) != 0) return fail(error, "chroot");
    if (chdir(have_cwd ? cwd : "/") != 0 && chdir("/") != 0) return fail(error, "chdir");
    return true;
}

bool freshSocketDir() {
    // MNT_DETACH unmounts even while something still uses the folder. With nothing mounted there
    // the call fails, and the result is ignored.
    umount2("/dev/socket", MNT_DETACH);  // the previous test's, if any
    return mountTmpfs("/dev/socket");
}

bool resetVendor(const std::string& library) {
    umount2("/vendor", MNT_DETACH);
    if (!mountTmpfs("/vendor")) return false;
    if (library.empty()) return true;
    if (mkdir("/vendor/lib64", 0755) != 0) return false;
    std::ifstream in(library, std::ios::binary);
    std::ofstream out("/vendor/lib64/vazorerod.so", std::ios::binary);
    out << in.rdbuf();
    // Copying through the buffer does not set end-of-file on in, so in.good() tells whether the
    // source opened. An empty source inserts nothing, which marks out as failed and gives false.
    return in.good() && out.good();
}

bool setPcieDevice(bool present) {
    // An absent file counts as removed, so this can be called repeatedly.
    if (!present) return unlink("/dev/pcie-dev") == 0 || errno == ENOENT;
    const int fd = open("/dev/pcie-dev", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace e2e
