#include "private_root.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Exit codes of the child before the body runs.
constexpr int kSetupFailed = 90;

// `b` is an empty directory of the real tree; the scratch tree mounted on it exists only
// in the child's namespace.
bool enterPrivateRoot(const std::string& b) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0) return false;
    if (mount("tmpfs", b.c_str(), "tmpfs", 0, "size=64m") != 0) return false;
    for (const char* sub : {"/upper", "/work", "/merged"}) {
        if (mkdir((b + sub).c_str(), 0755) != 0) return false;
    }
    std::string options = "lowerdir=/,upperdir=" + b + "/upper,workdir=" + b + "/work";
    if (mount("overlay", (b + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) {
        return false;
    }
    if (chroot((b + "/merged").c_str()) != 0 || chdir("/") != 0) return false;
    // /tmp may be a mount of its own that the overlay does not show.
    mkdir("/tmp", 01777);
    return true;
}

}  // namespace

bool runInPrivateRoot(const std::function<void()>& body, std::string* why) {
    char base[] = "/tmp/qv-private-root-XXXXXX";
    if (mkdtemp(base) == nullptr) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        rmdir(base);
        return false;
    }
    if (pid == 0) {
        if (!enterPrivateRoot(base)) {
            fprintf(stderr, "private root: %s\n", strerror(errno));
            _exit(kSetupFailed);
        }
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    rmdir(base);
    if (!WIFEXITED(status)) {
        *why = "child ended by signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    if (WEXITSTATUS(status) == kSetupFailed) {
        *why = "could not set up the private root (see the child's standard error)";
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        *why = "the test body failed in the child (see its output above)";
        return false;
    }
    return true;
}
