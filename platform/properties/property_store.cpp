/*
 * Keeps each property as a regular file and reaches it through a directory descriptor that
 * open_store has checked. read_value, write_value and for_each_name obtain that descriptor first
 * and then name files relative to it, so they stay in the checked directory even if its path is
 * replaced meanwhile. A write fills a temporary file completely and then gives it the property's
 * name in one step. No lock is taken here: concurrent writers are kept apart by distinct temporary
 * names and by the file system.
 */
#include "property_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qv {
namespace properties {
namespace {

constexpr const char* kDefaultStoreDir = "/tmp/qv-properties";
constexpr size_t kMaxNameLength = NAME_MAX;
constexpr const char* kReadOnlyPrefix = "ro.";

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close(fd_);
    }
    // Moving takes the descriptor out of `other`, leaving -1 there, so exactly one owner closes
    // it.
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

class DirCloser {
  public:
    explicit DirCloser(DIR* dir) : dir_(dir) {}
    ~DirCloser() {
        if (dir_) closedir(dir_);
    }
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '@' || c == ':';
}

// Creates each prefix that ends before a slash, then the whole path: "/tmp/qv-properties" gives
// "/tmp", then "/tmp/qv-properties". Starting at 1 skips the leading slash, which would give an
// empty prefix. EEXIST counts as success even for a plain file; the O_DIRECTORY open in open_store
// rejects that case.
int make_dirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

// The default directory sits in a world-writable /tmp, so another user could plant it or
// a symbolic link in its place: the store is used only when it is a real directory of
// ours (or root's) that nobody else can write to.
// `missing` tells an absent store (no properties yet) from one that cannot be used.
UniqueFd open_store(bool create, bool* missing = nullptr) {
    std::string dir = store_dir();
    // Only writers create the directory, so reading or listing leaves no trace on a machine
    // without a store.
    if (create && make_dirs(dir) != 0) return UniqueFd();
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // errno is read right after the failed open, before another call can change it.
        if (missing) *missing = errno == ENOENT;
        return UniqueFd();
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return UniqueFd();
    bool owner_ok = st.st_uid == geteuid() || st.st_uid == 0;
    if (!owner_ok || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return UniqueFd();
    return fd;
}

int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        // An interrupted write is repeated, and a short one continues from the first byte not yet
        // written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Temporary names begin with a dot, which no property name can, so readers and listings
// never take one for a property.
UniqueFd create_temp_file(int dir_fd, std::string* temp_name) {
    // The pid separates processes and the atomic counter separates threads. A file left behind by
    // an earlier process with the same pid gives EEXIST, and the next attempt takes the next
    // number.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp_name = ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
        UniqueFd fd(openat(dir_fd, temp_name->c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() >= 0) return fd;
        if (errno != EEXIST) break;
    }
    return UniqueFd();
}

}  // namespace

std::string store_dir() {
    const char* dir = getenv("QV_PROPERTY_DIR");
    return dir && *dir ? dir : kDefaultStoreDir;
}

bool is_valid_name(const char* name) {
    if (!name) return false;
    size_t length = strlen(name);
    if (length == 0 || length > kMaxNameLength) return false;
    if (name[0] == '.' || name[length - 1] == '.') return false;
    for (size_t i = 0; i < length; ++i) {
        if (!is_name_char(name[i])) return false;
        // At the last character, name[i + 1] is the terminating NUL, so this stays within the
        // string; "a..b" is refused at i = 1.
        if (name[i] == '.' && name[i + 1] == '.') return false;
    }
    return true;
}

int read_value(const char* name, char* value) {
    // Emptied before the first check, so every failure return leaves a terminated, empty text;
    // `value` itself must not be null.
    value[0] = '\0';
    if (!is_valid_name(name)) return -1;
    UniqueFd dir = open_store(false);
    if (dir.get() < 0) return -1;
    // Non-blocking so that a FIFO planted under a property's name cannot hang the reader.
    UniqueFd fd(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    size_t length = 0;
    // Reads at most 91 bytes, keeping the last of the 92 for the NUL; a longer file is cut. A read
    // error ends the loop like end of file, and what has arrived so far is returned.
    while (length < PROP_VALUE_MAX - 1) {
        ssize_t n = read(fd.get(), value + length, PROP_VALUE_MAX - 1 - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    value[length] = '\0';
    // strlen rather than `length`, so a file with a NUL inside reports the length callers see.
    return static_cast<int>(strlen(value));
}

int write_value(const char* name, const char* value) {
    if (!is_valid_name(name) || !value) return -1;
    size_t length = strlen(value);
    // 91 characters are accepted and 92 refused, since read_value could not return the last one.
    if (length >= PROP_VALUE_MAX) return -1;
    UniqueFd dir = open_store(true);
    if (dir.get() < 0) return -1;
    std::string temp_name;
    UniqueFd fd = create_temp_file(dir.get(), &temp_name);
    if (fd.get() < 0) return -1;
    // The mode passed at creation is reduced by the umask; fchmod sets it in full so that other
    // users' processes can read the property.
    bool written = write_all(fd.get(), value, length) == 0 && fchmod(fd.get(), 0644) == 0;
    // close comes first in the expression so that it runs even after a failed write, and its own
    // failure also counts. release() keeps the destructor from closing the same number again.
    written = close(fd.release()) == 0 && written;
    int result = -1;
    if (written) {
        // A read-only property is set once: linking fails when it already exists, which
        // also settles a race between two first writers.
        bool read_only = strncmp(name, kReadOnlyPrefix, strlen(kReadOnlyPrefix)) == 0;
        if (read_only) {
            result = linkat(dir.get(), temp_name.c_str(), dir.get(), name, 0) == 0 ? 0 : -1;
        } else {
            result = renameat(dir.get(), temp_name.c_str(), dir.get(), name) == 0 ? 0 : -1;
            // The rename has used up the temporary name. The other paths, a successful link
            // included, still have it and go on to the unlink below.
            if (result == 0) return 0;
        }
    }
    unlinkat(dir.get(), temp_name.c_str(), 0);
    return result;
}

int for_each_name(const std::function<void(const std::string&)>& fn) {
    bool missing = false;
    UniqueFd dir = open_store(false, &missing);
    if (dir.get() < 0) return missing ? 0 : -1;
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
    // a duplicate while `dir` stays usable for fstatat.
    int list_fd = dup(dir.get());
    if (list_fd < 0) return -1;
    DirCloser list(fdopendir(list_fd));
    if (!list.get()) {
        close(list_fd);
        return -1;
    }
    while (struct dirent* entry = readdir(list.get())) {
        // Also drops ".", ".." and temporary files, which all begin with a dot.
        if (!is_valid_name(entry->d_name)) continue;
        struct stat st;
        // An entry removed since readdir returned it is skipped, not reported as an error.
        if (fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) fn(entry->d_name);
    }
    return 0;
}

}  // namespace properties
}  // namespace qv
