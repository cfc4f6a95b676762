// The two settings of what one client may cost, read from the environment on first use:
// whole positive numbers are taken, anything else keeps the generous default. Each case
// runs in a child process of its own, which reads the settings afresh.
#include "client_limits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

struct Case {
    const char* bytes;  // TRANSFER_CLIENT_MAX_BYTES, null: unset
    const char* stall;  // TRANSFER_CLIENT_STALL_MS, null: unset
    uint64_t want_bytes;
    int want_stall;
};

// True when a child with these settings reads the expected limits.
bool childReads(const Case& c) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (c.bytes)
            setenv("TRANSFER_CLIENT_MAX_BYTES", c.bytes, 1);
        else
            unsetenv("TRANSFER_CLIENT_MAX_BYTES");
        if (c.stall)
            setenv("TRANSFER_CLIENT_STALL_MS", c.stall, 1);
        else
            unsetenv("TRANSFER_CLIENT_STALL_MS");
        const ClientLimits& l = client_limits();
        // Read once: a later change of the environment changes nothing.
        setenv("TRANSFER_CLIENT_MAX_BYTES", "7", 1);
        const bool same = &client_limits() == &l && client_limits().max_bytes == l.max_bytes;
        _exit(same && l.max_bytes == c.want_bytes && l.stall_ms == c.want_stall ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ClientLimits, WholePositiveNumbersAreTakenAndAnythingElseKeepsTheDefault) {
    const uint64_t kBytes = kDefaultClientMaxBytes;
    const int kStall = kDefaultClientStallMs;
    const Case cases[] = {
        {nullptr, nullptr, kBytes, kStall},
        {"67108864", "2000", 67108864, 2000},
        {"1", "1", 1, 1},
        {"18446744073709551615", "2147483647", UINT64_MAX, 2147483647},
        {"18446744073709551616", "2147483648", kBytes, kStall},  // out of range
        {"0", "0", kBytes, kStall},
        {"-5", "-5", kBytes, kStall},
        {"", "", kBytes, kStall},
        {"12x", "1e3", kBytes, kStall},
        {" 12", "+12", kBytes, kStall},
        {"abc", "ten", kBytes, kStall},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(childReads(c))
            << (c.bytes ? c.bytes : "(unset)") << " / " << (c.stall ? c.stall : "(unset)");
    }
}

}  // namespace
