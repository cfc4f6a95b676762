/*
 * Builds the directories and special files that USB gadget code expects, on fresh tmpfs mounts,
 * and reads back what was left there. The layout is made tree by tree and stops at the first
 * failing step, leaving the earlier ones in place. It needs the right to mount and, for a refusing
 * UDC, to create device nodes.
 */
#include "gadget_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv_test {

namespace {

// Reads errno, so it has to follow the failed call directly. It returns false to let callers
// report and leave in one statement.
bool fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
}

// A fresh tmpfs at `dir`, made first when missing; an earlier one is detached.
bool freshTmpfs(const char* dir, std::string* error) {
    // The result is ignored because failing is normal when nothing is mounted yet. MNT_DETACH lets
    // the unmount succeed while files inside are still open.
    umount2(dir, MNT_DETACH);
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return fail(error, std::string("mkdir ") + dir);
    // The flags leave out MS_NODEV, which would stop the character device used for the UDC file
    // from being opened.
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
        return fail(error, std::string("tmpfs on ") + dir);
    }
    return true;
}

bool makeFile(const std::string& path, std::string* error) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, "create " + path);
    close(fd);
    return true;
}

bool makeFifo(const char* path, std::string* error) {
    return mkfifo(path, 0600) == 0 || fail(error, std::string("mkfifo ") + path);
}

}  // namespace

bool makeGadgetLayout(const GadgetLayout& layout, std::string* error) {
    if (!freshTmpfs("/dev/usb-ffs", error)) return false;
    if (layout.function) {
        // EEXIST counts as an error here, since the tmpfs was just mounted and must be empty.
        if (mkdir(kFunctionDir, 0755) != 0) return fail(error, "mkdir function");
        if (!makeFile(kEp0, error)) return false;
        if (layout.ep1 && !makeFifo(kEp1, error)) return false;
        if (layout.ep2 && !makeFifo(kEp2, error)) return false;
    }

    if (!freshTmpfs("/sys/class", error)) return false;
    if (layout.udc_class) {
        if (mkdir("/sys/class/udc", 0755) != 0) return fail(error, "mkdir /sys/class/udc");
        for (const std::string& name : layout.controllers) {
            // As the kernel shows controllers: links into the device tree.
            std::string path = "/sys/class/udc/" + name;
            // symlink() does not check its target, so the links may dangle; only their names
            // matter to a directory listing.
            if (symlink("../../devices/platform/usb", path.c_str()) != 0) {
                return fail(error, "symlink " + path);
            }
        }
    }

    if (!freshTmpfs("/config", error)) return false;
    if (layout.gadget) {
        if (mkdir("/config/usb_gadget", 0755) != 0 || mkdir("/config/usb_gadget/g1", 0755) != 0) {
            return fail(error, "mkdir gadget");
        }
        if (layout.udc_refuses) {
            if (mknod(kUdcFile, S_IFCHR | 0666, makedev(1, 7)) != 0)
                return fail(error, "mknod UDC");
        } else if (!makeFile(kUdcFile, error)) {
            return false;
        }
    }
    return true;
}

// A missing directory and an empty one both give an empty list, and the names are not sorted.
std::vector<std::string> udcListing() {
    std::vector<std::string> names;
    DIR* dir = opendir("/sys/class/udc");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace qv_test
