// Pieces of the attack suite: a well-behaved client that keeps asking while an attack runs
// and notes how long each reply took, raw connections an attacker makes, and what the
// server process holds (threads, memory, descriptors) as /proc shows it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {

// How long a well-behaved client's reply may take while another client attacks. Generous:
// the machine is shared; a reply normally takes a few milliseconds.
constexpr int kReplyBoundMs = 5000;
// The victim's pause between two requests.
constexpr int kVictimPauseMs = 5;

// A client that sends MSG_VER again and again on its own thread, each time waiting for its
// reply at most kReplyBoundMs, and notes how many replies came, how many did not, and the
// slowest one.
class Victim {
  public:
    explicit Victim(std::unique_ptr<NNClient> client);
    ~Victim();

    void start();
    // Stops after the call in progress.
    void stop();
    // Waits until `n` more replies than now have come; false when the attack stopped them.
    bool waitMoreAnswers(int n, int timeout_ms = kWaitMs);

    int answered() const { return answered_.load(); }
    int failed() const { return failed_.load(); }
    int64_t worstMs() const { return worst_ms_.load(); }
    // The client itself, once stopped.
    NNClient& client() { return *client_; }

    // All replies came within the bound; prints the figure of the attack `name`.
    void expectAllAnswered(const std::string& name);

  private:
    void loop();

    std::unique_ptr<NNClient> client_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> failed_{0};
    std::atomic<int64_t> worst_ms_{0};
    std::thread thread_;
};

// A connection to "local:hopwire" that has sent nothing; -1 on failure. Non-blocking
// connects fail at once with EAGAIN when the listener's backlog is full.
int rawConnect(bool nonblocking = false);
// The proxy's 48-byte request of an ordinary client.
bool sendRequest(int fd);
// True when the other side ended `fd` within `ms` (whatever it sent first is skipped).
bool waitClosedByPeer(int fd, int ms = kWaitMs);

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM") or as a count ("Threads"); -1
// when it cannot be read.
long procStatus(pid_t pid, const char* field);
// Open descriptors of `pid`.
int openDescriptors(pid_t pid);
// The thread of `pid` whose name starts with `prefix`; -1 when there is none.
pid_t findThread(pid_t pid, const std::string& prefix);

// A figure for the closing note, on standard output.
void printFigure(const std::string& what, const std::string& value);

}  // namespace e2e
