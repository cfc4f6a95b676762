// Descriptor wrappers, the whole-buffer transfer loops and the small string functions that
// the link layer shares. Nothing here logs except the debug lines of send_all / recv_all;
// every failure goes back to the caller as the system call's result (errno is left set).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdarg>
#include <string>
#include <vector>

// The largest single write or read of send_all / recv_all.
constexpr int SOCKET_CHUNK_MAX = 0x100000;

// Owns one descriptor and closes it on destruction; -1 means none.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (keeping errno) and takes `fd`.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Descriptor wrappers: each returns what its system call returns. The "_cloexec" ones and
// fd_socketpair hand out descriptors with FD_CLOEXEC set.
int fd_open_cloexec(const char* path, int flags, mode_t mode = 0);
int fd_close(int fd);
int fd_read(int fd, void* buffer, size_t count);
int fd_write(int fd, const void* data, size_t count);
// A negative direction shuts both directions (SHUT_RDWR).
int fd_shutdown(int fd, int direction);
int fd_accept_cloexec(int fd, struct sockaddr* address, socklen_t* address_length);
int fd_setsockopt(int fd, int level, int option, const void* value, socklen_t length);
// A Unix-domain stream pair: 0, or -1 when socketpair fails.
int fd_socketpair(int fds[2]);

// Move exactly `length` bytes in calls of at most SOCKET_CHUNK_MAX. Result: `length` when
// every byte went, 0 when the peer closed, -1 on error; a length of 0 or below comes back
// at once unchanged. `*received`, when given, counts the bytes that came in, so that a
// stream that ended before a message can be told from one that ended inside it.
int send_all(int fd, const void* data, int length);
int recv_all(int fd, void* buffer, int length, int* received = nullptr);

// strncmp over the prefix's length; false when a C-string argument is null.
bool starts_with(const char* text, const char* prefix);
bool starts_with(const std::string& text, const char* prefix);
bool starts_with(const std::string& text, const std::string& prefix);

std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void append_formatted(std::string* out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The pieces between characters of `delimiters` (not empty): n delimiters give n + 1
// pieces, empty ones included.
std::vector<std::string> split_string(const std::string& text, const std::string& delimiters);

// The target of a symbolic link, whatever its length.
bool read_link(const std::string& path, std::string* target);
// The target of /proc/self/exe, or an empty text when it cannot be read.
std::string executable_path();
