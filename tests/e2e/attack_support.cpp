/*
 * Runs one client's request loop on a background thread and gives tests raw sockets and /proc
 * readings to measure the server with. The loop makes one call at a time and publishes its counts
 * and slowest time through atomics, which the test thread polls. The client itself has no lock, so
 * a test may use it directly only after the loop has been stopped and joined.
 */
#include "attack_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>

#include "proxy/client_request.h"

namespace e2e {

namespace {

// Steady time, so a change of the wall clock moves no deadline or measurement.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Victim::Victim(std::unique_ptr<NNClient> client) : client_(std::move(client)) {}

// The thread works on this object's members, and destroying a joinable std::thread would terminate
// the process.
Victim::~Victim() {
    stop();
}

void Victim::start() {
    // A loop that ended by itself stays joinable, so it starts again only after stop().
    if (!client_ || thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
}

void Victim::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Victim::loop() {
    while (!stop_) {
        const int64_t start = nowMs();
        Message reply;
        const int rc = client_->call(qvnn_client::makeRequest(MSG_VER, 0, 0, client_->nextMsgId()),
                                     MSG_VER_ACK, &reply, kReplyBoundMs);
        const int64_t took = nowMs() - start;
        if (rc == 0) {
            ++answered_;
        } else {
            // A late reply counts here too, and the loop goes on while the connection is open.
            ++failed_;
            // A connection that ended would fail every call at once.
            if (!client_->isOpen()) return;
        }
        int64_t worst = worst_ms_.load();
        // A failed exchange reloads `worst`, so the loop ends once the maximum is at least `took`:
        // with 12 stored, 30 replaces it and 8 does not.
        while (took > worst && !worst_ms_.compare_exchange_weak(worst, took)) {
        }
        // An app that asks now and then, not one that floods: its replies are what is
        // measured, and the server logs every request.
        std::this_thread::sleep_for(std::chrono::milliseconds(kVictimPauseMs));
    }
}

bool Victim::waitMoreAnswers(int n, int timeout_ms) {
    const int target = answered_.load() + n;
    const int64_t deadline = nowMs() + timeout_ms;
    while (answered_.load() < target) {
        // One failure at any time since the Victim was made ends the wait, even one from before
        // this call.
        if (nowMs() > deadline || failed_.load() > 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Victim::expectAllAnswered(const std::string& name) {
    // Joining first makes the counts final; the client sends nothing more unless start() is called
    // again.
    stop();
    EXPECT_EQ(failed(), 0) << "replies that did not come within " << kReplyBoundMs << " ms";
    EXPECT_GT(answered(), 0);
    printFigure(name + ": other client's worst reply",
                std::to_string(worstMs()) + " ms over " + std::to_string(answered()) +
                    " replies, " + std::to_string(failed()) + " missing");
}

int rawConnect(bool nonblocking) {
    const int fd =
        socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy is unbounded: the path and its final zero must fit in sun_path, 108 bytes on Linux.
    std::strcpy(addr.sun_path, "/dev/socket/hopwire");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendRequest(int fd) {
    ClientRequest request{};
    return qvclient::write_exact(fd, &request, sizeof(request));
}

bool waitClosedByPeer(int fd, int ms) {
    const int64_t deadline = nowMs() + ms;
    char buf[65536];
    for (;;) {
        // Each poll gets only what is left of `ms`, so a peer that keeps sending cannot stretch
        // the wait.
        const int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        // A reset counts as closed, just like an orderly end.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

long procStatus(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon keeps a field from matching a longer name; stol then skips the blanks and stops
    // before the unit, so "VmRSS:  5120 kB" gives 5120.
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

int openDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

pid_t findThread(pid_t pid, const std::string& prefix) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + e->d_name + "/comm");
        std::string name;
        // A thread that ended since the listing has no readable name and is passed over. Linux
        // keeps 15 characters of a name, so a longer prefix matches nothing.
        if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0) {
            found = static_cast<pid_t>(std::stol(e->d_name));
            break;
        }
    }
    closedir(dir);
    return found;
}

void printFigure(const std::string& what, const std::string& value) {
    std::cout << "[ figure   ] " << what << ": " << value << std::endl;
}

}  // namespace e2e
