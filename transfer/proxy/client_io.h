// Socket calls on a local client's connection, which the proxy keeps non-blocking: the
// listener reads every client on one thread and must never wait for one of them, and a
// dispatcher's writes are bounded by the client's progress rather than by the clock.
#pragma once

#include <cstddef>
#include <cstdint>

// Milliseconds of the monotonic clock, for the progress bounds.
int64_t monotonic_ms();

// Makes `fd` non-blocking; false when it cannot be.
bool set_nonblocking(int fd);

// What a non-blocking read got: bytes (> 0), 0 when the peer has closed, kReadNothing when
// nothing is there yet, -1 on an error.
constexpr int kReadNothing = -2;
int read_available(int fd, void* buffer, size_t length);

// Writes `length` bytes at once or not at all (a small reply to a fresh connection, whose
// socket buffer is empty). False when they did not all go.
bool send_now(int fd, const void* data, size_t length);

// Writes all `length` bytes, waiting for room as long as the other side takes at least one
// byte every `stall_ms`. `length` when done, -1 on an error (the connection shut down
// included), kWriteStalled when no byte moved for the whole `stall_ms`.
constexpr int kWriteStalled = -2;
long write_with_progress(int fd, const void* data, size_t length, int stall_ms);
