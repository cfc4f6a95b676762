// The socket spec operations and the socket functions beneath them on real sockets: loopback,
// every-address and named-host TCP (ports chosen by the system), abstract and filesystem
// Unix sockets with unique names, and the reserved /dev/socket namespace inside a private
// mount namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "socket_spec.h"
#include "socket_utils.h"

namespace {

// Opens real sockets through the spec strings and the functions below them, then judges the
// outcome by what the kernel reports: bound addresses, socket options, file modes and error texts.
// A typical test holds a listener and a client in UniqueFd objects and hands both to
// expect_connected, which accepts the connection and moves a byte each way. Ports come from the
// system, read back with bound_port or borrowed through free_port. Several failure paths compare
// open_descriptors before and after, so a leaked descriptor shows as a changed count. Tests that
// need their own network or /dev run in a forked child, which reports through a pipe as text.
int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// If getsockname fails, the zeroed storage comes back with family 0, so address_text yields "?"
// and a family check fails instead of reading leftover stack bytes.
sockaddr_storage local_address(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// INET6_ADDRSTRLEN is large enough for both families, so one buffer serves either. Other families
// keep the "?" placeholder.
std::string address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
                  sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
                  sizeof(text));
    }
    return text;
}

// Failure is reported as -1, which cannot be confused with the 0 or 1 that the callers expect from
// the flags they query.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
    return value;
}

// Listening socket and client: a byte each way through the accepted connection.
void expect_connected(int listener, int client) {
    // A failed ASSERT leaves only this helper, not the calling test. Checking both descriptors
    // first keeps the accept below from running on a failed listener.
    ASSERT_GE(listener, 0);
    ASSERT_GE(client, 0);
    // The client has finished connecting by now, so its connection already waits in the listener's
    // queue and the accept does not need a second thread.
    UniqueFd accepted(fd_accept_cloexec(listener, nullptr, nullptr));
    ASSERT_TRUE(accepted.ok()) << strerror(errno);
    char byte = 0;
    ASSERT_EQ(fd_write(client, "c", 1), 1);
    ASSERT_EQ(fd_read(accepted.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'c');
    ASSERT_EQ(fd_write(accepted.get(), "s", 1), 1);
    ASSERT_EQ(fd_read(client, &byte, 1), 1);
    EXPECT_EQ(byte, 's');
}

// A port nobody listens on right now: one the system just handed out and took back.
int free_port() {
    std::string error;
    UniqueFd fd(listen_loopback(0, SOCK_STREAM, &error));
    // bound_port runs before fd goes out of scope and closes the listener, so the number is read
    // while the socket is still bound. After the return any process may take the port, which is
    // why callers that bind it again retry.
    return fd.ok() ? bound_port(fd.get()) : -1;
}

// Runs `body` in a child process with namespaces of its own and returns what the body
// returns: an empty text on success, else what went wrong.
std::string in_child(int namespaces, const std::function<std::string()>& setup,
                     const std::function<std::string()>& body) {
    int pipe_fds[2];
    // The pipe is the only way back from the child: gtest failures recorded there would stay in
    // the child's copy of memory.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    // The fork comes before unshare so that only the child changes namespaces and the test process
    // keeps its own.
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string result;
        if (unshare(namespaces) != 0) {
            result = string_printf("unshare: %s", strerror(errno));
        } else {
            result = setup();
            if (result.empty()) result = body();
        }
        // An empty result writes no bytes, so the parent sees just the end of the pipe and returns
        // an empty text, which means success.
        ssize_t ignored = write(pipe_fds[1], result.data(), result.size());
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(0);
    }
    // The parent has to drop its copy of the write end, or the read loop would never see the end
    // of the stream. Reading happens before waitpid so that a child with a text larger than the
    // pipe's capacity is not left blocked in write while the parent waits for it.
    close(pipe_fds[1]);
    std::string result;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) result.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashes before writing leaves an empty text, which would look like success; the
    // added words turn it into a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child failed)";
    return result;
}

// A private mount namespace where /dev is a fresh tmpfs holding an empty /dev/socket.
std::string in_private_dev(const std::function<std::string()>& body) {
    return in_child(
        CLONE_NEWNS,
        []() -> std::string {
            // The mounts are made private first and recursively. Where / is shared, the tmpfs
            // placed over /dev would otherwise propagate to the outer namespace and hide the
            // machine's own /dev. The || chain keeps that order and stops at the first failure, so
            // errno below belongs to the step that failed.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
                mkdir("/dev/socket", 0755) != 0) {
                return string_printf("namespace setup: %s", strerror(errno));
            }
            return "";
        },
        body);
}

// Returns from the enclosing function, which must therefore return std::string. The format
// arguments are evaluated only when the condition is false, so strerror(errno) in them describes
// the call that has just failed. Being a return, it also runs the destructors of the UniqueFd
// objects in scope.
#define CHECK_OR_RETURN(cond, ...) \
    if (!(cond)) return string_printf(__VA_ARGS__)

TEST(Tcp, ListenOnEveryAddressReportsChosenPort) {
    // The text is preset so that the check below can show that a listen without any failed attempt
    // leaves it alone.
    std::string error = "kept";
    int port = -1;
    UniqueFd listener(listen_socket_spec("tcp:0", &error, &port));
    ASSERT_TRUE(listener.ok()) << error;
    EXPECT_EQ(error, "kept");
    EXPECT_GT(port, 0);
    EXPECT_EQ(port, bound_port(listener.get()));
    sockaddr_storage address = local_address(listener.get());
    EXPECT_EQ(address.ss_family, AF_INET6);
    EXPECT_EQ(address_text(address), "::");
    EXPECT_EQ(option(listener.get(), SOL_SOCKET, SO_REUSEADDR), 1);

    // Every connect form reaches it: loopback for tcp:<port> and tcp:localhost:<port>,
    // the resolver for a named host.
    const std::string p = std::to_string(port);
    for (std::string spec :
         {"tcp:" + p, "tcp:localhost:" + p, "tcp:127.0.0.1:" + p, "tcp:[::1]:" + p, "tcp:0x" + [&] {
              // Builds the hexadecimal spelling of the same port: 40000 becomes "9c40", giving the
              // spec tcp:0x9c40, which has to reach the same listener as tcp:40000.
              char hex[16];
              snprintf(hex, sizeof(hex), "%x", port);
              return std::string(hex);
          }()}) {
        // Adds the spec to each failure message, including those raised inside expect_connected,
        // where the spec is not known.
        SCOPED_TRACE(spec);
        UniqueFd client(connect_socket_spec(spec, &error));
        ASSERT_TRUE(client.ok()) << error;
        EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_NODELAY), 1);
        // The client has to come back in blocking mode, since expect_connected reads from it and
        // treats anything but one byte as a failure.
        EXPECT_EQ(fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
        expect_connected(listener.get(), client.get());
    }
}

TEST(Tcp, LoopbackClientIsBoundToLoopback) {
    std::string error;
    int port = 0;
    UniqueFd listener(listen_socket_spec("tcp:0", &error, &port));
    ASSERT_TRUE(listener.ok()) << error;
    UniqueFd client(connect_loopback(port, SOCK_STREAM, &error));
    ASSERT_TRUE(client.ok()) << error;
    sockaddr_storage address = local_address(client.get());
    EXPECT_EQ(address.ss_family, AF_INET);
    EXPECT_EQ(address_text(address), "127.0.0.1");
    // Only connect_socket_spec sets TCP_NODELAY.
    EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_NODELAY), 0);
    expect_connected(listener.get(), client.get());
}

TEST(Tcp, LoopbackServer) {
    std::string error;
    UniqueFd listener(listen_loopback(0, SOCK_STREAM, &error));
    ASSERT_TRUE(listener.ok()) << error;
    sockaddr_storage address = local_address(listener.get());
    EXPECT_EQ(address.ss_family, AF_INET);
    EXPECT_EQ(address_text(address), "127.0.0.1");
    EXPECT_EQ(option(listener.get(), SOL_SOCKET, SO_REUSEADDR), 1);
    int port = bound_port(listener.get());
    UniqueFd client(connect_socket_spec("tcp:" + std::to_string(port), &error));
    expect_connected(listener.get(), client.get());

    // A busy port is no reason to try IPv6: ::1 with that port would be free.
    std::string busy_error;
    int before = open_descriptors();
    EXPECT_EQ(listen_socket_spec("tcp:localhost:" + std::to_string(port), &busy_error, nullptr),
              -1);
    EXPECT_EQ(busy_error, strerror(EADDRINUSE));
    // Listener and client are open at both counts, so an equal number means the socket of the
    // failed attempt was closed.
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Tcp, ListenOnLocalhostSpec) {
    // The port must be named; take one that the system just released (retry if another
    // test grabs it first).
    for (int attempt = 0; attempt < 20; ++attempt) {
        int port = free_port();
        ASSERT_GT(port, 0);
        std::string error;
        // A value that is neither a port nor the usual -1, so any write to it would be noticed.
        int resolved = -7;
        UniqueFd listener(
            listen_socket_spec("tcp:localhost:" + std::to_string(port), &error, &resolved));
        // Only a port taken in the meantime leads to another round; every other error goes on to
        // the ASSERT and ends the test with its text.
        if (!listener.ok() && error == strerror(EADDRINUSE)) continue;
        ASSERT_TRUE(listener.ok()) << error;
        EXPECT_EQ(resolved, -7);  // stored only when the socket spec asked for port 0
        EXPECT_EQ(bound_port(listener.get()), port);
        EXPECT_EQ(address_text(local_address(listener.get())), "127.0.0.1");
        UniqueFd client(connect_socket_spec("tcp:" + std::to_string(port), &error));
        expect_connected(listener.get(), client.get());
        // Leaves after the first full success, so FAIL is reached only when all 20 ports were
        // grabbed by somebody else.
        return;
    }
    FAIL() << "no free port in 20 attempts";
}

TEST(Tcp, RefusedConnectClosesBothAttempts) {
    int port = free_port();
    ASSERT_GT(port, 0);
    // Counted after free_port has returned, when its temporary listener is already closed.
    int before = open_descriptors();
    // The first spec takes the loopback path, which tries both families, and the second goes
    // through the resolver with a numeric host. Both have to end with the same text and no
    // descriptor left.
    for (std::string spec :
         {"tcp:" + std::to_string(port), "tcp:127.0.0.1:" + std::to_string(port)}) {
        std::string error;
        EXPECT_EQ(connect_socket_spec(spec, &error), -1) << spec;
        EXPECT_EQ(error, strerror(ECONNREFUSED)) << spec;
        EXPECT_EQ(open_descriptors(), before) << spec;
    }
}

// With only ::1 listening, the IPv4 attempt is refused and the IPv6 one connects; the
// text of the first failure stays although the call succeeds.
TEST(Tcp, LoopbackClientFallsBackToIpv6) {
    UniqueFd listener(socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_storage address;
    socklen_t length;
    for (int attempt = 0; attempt < 20; ++attempt) {
        int port = free_port();  // free on 127.0.0.1, so IPv4 is refused
        loopback_address_v6(&address, &length, port);
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    }
    ASSERT_EQ(listen(listener.get(), 4), 0) << strerror(errno);
    int port = bound_port(listener.get());
    std::string error = "unset";
    UniqueFd client(connect_socket_spec("tcp:" + std::to_string(port), &error));
    ASSERT_TRUE(client.ok()) << error;
    EXPECT_EQ(error, strerror(ECONNREFUSED));
    EXPECT_EQ(local_address(client.get()).ss_family, AF_INET6);
    EXPECT_EQ(address_text(local_address(client.get())), "::1");
    EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    expect_connected(listener.get(), client.get());
}

// A network namespace whose loopback device is up with ::1 but without 127.0.0.1.
std::string ipv6_only_loopback() {
    // The socket is only a handle for the interface requests; nothing is sent through it.
    UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request;
    memset(&request, 0, sizeof(request));
    strcpy(request.ifr_name, "lo");
    if (ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return "get flags failed";
    request.ifr_flags |= IFF_UP;
    if (ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return "lo up failed";
    // Setting the address 0.0.0.0 removes the device's IPv4 address.
    memset(&request, 0, sizeof(request));
    // The name went with the memset and has to be written again. The clearing is needed because
    // the flags and the address share one union inside ifreq, so old flag bits would otherwise lie
    // in the address.
    strcpy(request.ifr_name, "lo");
    auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    if (ioctl(control.get(), SIOCSIFADDR, &request) != 0) return "removing 127.0.0.1 failed";
    return "";
}

// Without 127.0.0.1 the IPv4 binds fail with EADDRNOTAVAIL and both loopback
// functions go on to ::1; the IPv4 text stays although they succeed.
TEST(Tcp, LoopbackWithoutIpv4UsesIpv6) {
    // The setup needs no mounts, only a new network stack; as the child is the only user of it,
    // the literal port 5555 used below cannot clash with a program on the machine.
    std::string failure = in_child(CLONE_NEWNET, ipv6_only_loopback, []() -> std::string {
        int before = open_descriptors();
        std::string error = "unset";
        UniqueFd listener(listen_socket_spec("tcp:localhost:5555", &error, nullptr));
        CHECK_OR_RETURN(listener.ok(), "listen: %s", error.c_str());
        CHECK_OR_RETURN(error == strerror(EADDRNOTAVAIL), "listen text: %s", error.c_str());
        CHECK_OR_RETURN(address_text(local_address(listener.get())) == "::1", "not on ::1");
        // Reset so that the text checked after the connect must come from the connect's own IPv4
        // attempt and not from the listen above.
        error = "unset";
        UniqueFd client(connect_socket_spec("tcp:5555", &error));
        CHECK_OR_RETURN(client.ok(), "connect: %s", error.c_str());
        CHECK_OR_RETURN(error == strerror(EADDRNOTAVAIL), "connect text: %s", error.c_str());
        UniqueFd accepted(fd_accept_cloexec(listener.get(), nullptr, nullptr));
        CHECK_OR_RETURN(accepted.ok(), "accept: %s", strerror(errno));
        // The three are listener, client and accepted. Each of the two calls also opened an IPv4
        // socket that failed, and a leak of either would make the count 4 or more.
        CHECK_OR_RETURN(open_descriptors() == before + 3, "failed attempts left open");
        // A busy ::1 port fails the IPv6 attempt too.
        CHECK_OR_RETURN(listen_loopback(5555, SOCK_STREAM, &error) == -1, "listened twice");
        CHECK_OR_RETURN(error == strerror(EADDRINUSE), "busy: %s", error.c_str());
        CHECK_OR_RETURN(open_descriptors() == before + 3, "busy attempts left open");
        return "";
    });
    EXPECT_EQ(failure, "");
}

TEST(Tcp, NamedHostFailuresCarryTheirTexts) {
    std::string error;
    // The resolver refuses an unknown socket type before any lookup leaves the machine.
    EXPECT_EQ(connect_tcp_host("127.0.0.1", 80, 12345, 0, &error), -1);
    EXPECT_EQ(error, gai_strerror(EAI_SOCKTYPE));
    int lookup = 0;
    // The lower function has two ways to report: the resolver's code goes into lookup, and a
    // socket error goes into errno. connect_tcp_host turns whichever applies into text.
    EXPECT_EQ(tcp_client_socket("127.0.0.1", 80, 12345, 0, &lookup), -1);
    EXPECT_EQ(lookup, EAI_SOCKTYPE);

    int port = free_port();
    // Starts at a value other than 0, so the 0 below shows that the function stored a successful
    // lookup.
    lookup = -1;
    EXPECT_EQ(tcp_client_socket("127.0.0.1", port, SOCK_STREAM, 5, &lookup), -1);
    EXPECT_EQ(lookup, 0);
    // With the lookup at 0 the reason is left in errno, which must survive the closing of the
    // failed socket.
    EXPECT_EQ(errno, ECONNREFUSED);
}

// A listener whose accept queue is full drops new handshakes, so a connect stays in
// progress until the time limit.
TEST(Tcp, NamedHostConnectHonoursTheTimeLimit) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_storage address;
    socklen_t length;
    loopback_address_v4(&address, &length, 0);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    // With a backlog of 0 Linux still queues one finished connection, so a single client is enough
    // to fill the queue.
    ASSERT_EQ(listen(listener.get(), 0), 0);
    int port = bound_port(listener.get());
    std::string error;
    // Nobody accepts this connection, so it occupies the one place for the rest of the test and
    // the next connect gets no answer.
    UniqueFd queued(connect_tcp_host("127.0.0.1", port, SOCK_STREAM, 5, &error));
    ASSERT_TRUE(queued.ok()) << error;
    // Taken while listener and queued are open, so the timed-out socket is the only one that could
    // change the count.
    int before = open_descriptors();
    EXPECT_EQ(connect_tcp_host("127.0.0.1", port, SOCK_STREAM, 1, &error), -1);
    EXPECT_EQ(error, strerror(ETIMEDOUT));
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Tcp, LoopbackAddresses) {
    sockaddr_storage address;
    socklen_t length = 0;
    // The two bytes of 0x1234 differ, so a port stored without conversion to network order would
    // show up as 0x3412 on a little-endian machine.
    loopback_address_v4(&address, &length, 0x1234);
    // The length is that of sockaddr_in, 16 bytes, and not of the whole storage. The other tests
    // pass it straight to bind; for IPv6 below it is 28.
    EXPECT_EQ(length, 16u);
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(in->sin_port, htons(0x1234));
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    loopback_address_v6(&address, &length, 80);
    EXPECT_EQ(length, 28u);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(in6->sin6_port, htons(80));
    EXPECT_EQ(in6->sin6_flowinfo, 0u);
    EXPECT_EQ(in6->sin6_scope_id, 0u);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
}

TEST(Tcp, BoundPortOfNoSocket) {
    EXPECT_EQ(bound_port(-1), -1);
    UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // A valid descriptor that is no socket gives the same -1 as an invalid one, so callers need
    // only one check.
    EXPECT_EQ(bound_port(file.get()), -1);
}

// The process id keeps test processes that run side by side apart, and the counter separates calls
// within one process: the first call in process 1234 with "abstract" gives
// qv_socket_test_1234_abstract_1.
std::string unique_name(const char* what) {
    static int counter = 0;
    return string_printf("qv_socket_test_%d_%s_%d", getpid(), what, ++counter);
}

TEST(Local, AbstractNameMakesNoFile) {
    std::string name = unique_name("abstract");
    std::string error;
    UniqueFd listener(listen_socket_spec("localabstract:" + name, &error, nullptr));
    ASSERT_TRUE(listener.ok()) << error;
    EXPECT_EQ(option(listener.get(), SOL_SOCKET, SO_REUSEADDR), 1);
    struct stat st;
    // If the name were used as a path, bind would have left a file with this name in the current
    // directory.
    EXPECT_NE(stat(name.c_str(), &st), 0);
    UniqueFd client(connect_socket_spec("localabstract:" + name, &error));
    expect_connected(listener.get(), client.get());

    // The name is taken while the listener lives.
    EXPECT_EQ(listen_socket_spec("localabstract:" + name, &error, nullptr), -1);
    EXPECT_EQ(error, strerror(EADDRINUSE));
    // An abstract name without a listener is refused, whereas a missing path in the file system
    // gives ENOENT, as a later test checks.
    EXPECT_EQ(connect_socket_spec("localabstract:" + unique_name("nobody"), &error), -1);
    EXPECT_EQ(error, strerror(ECONNREFUSED));
}

TEST(Local, AbstractNameMayHoldColonsAndBeLong) {
    std::string name = unique_name("a:b:");
    // sun_path has 108 bytes and an abstract address spends the first on a zero byte, so 107
    // remain for the name. The 108th character added further down must be rejected instead of
    // being cut off.
    name.resize(107, 'z');
    std::string error;
    UniqueFd listener(listen_socket_spec("localabstract:" + name, &error, nullptr));
    ASSERT_TRUE(listener.ok()) << error;
    // This client bypasses the spec parser and passes the name as it is. It connects only if the
    // listener's spec was split at its first colon and the rest, with its own colons, was kept
    // whole.
    UniqueFd client(connect_local(name.c_str(), LOCAL_NS_ABSTRACT, SOCK_STREAM, &error));
    expect_connected(listener.get(), client.get());
    name.push_back('z');
    EXPECT_EQ(listen_socket_spec("localabstract:" + name, &error, nullptr), -1);
    EXPECT_EQ(error, strerror(ENAMETOOLONG));
    EXPECT_EQ(connect_socket_spec("localabstract:" + name, &error), -1);
    EXPECT_EQ(error, strerror(ENAMETOOLONG));
}

// Gives each test an empty directory of its own and a tight umask, and undoes both afterwards.
class Filesystem : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_socket_XXXXXX";
        // mkdtemp writes the chosen name into tmpl itself, so dir_ can be copied only after the
        // call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A strict umask shows that the mode comes from the server, not from bind.
        old_umask_ = umask(077);
    }
    void TearDown() override {
        // The umask belongs to the whole process, so without this line later tests would create
        // their files under 077.
        umask(old_umask_);
        (void)system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_;
    mode_t old_umask_ = 0;
};

TEST_F(Filesystem, ServerFileIsWorldConnectable) {
    std::string path = dir_ + "/sock";
    std::string error;
    UniqueFd listener(listen_socket_spec("localfilesystem:" + path, &error, nullptr));
    ASSERT_TRUE(listener.ok()) << error;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // bind alone would create the file as 0777 & ~077 = 0700. The result 0666 therefore needs a
    // separate change of mode, and Linux asks for write permission on the file before it lets
    // another user connect. The mask 07777 strips the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    UniqueFd client(connect_socket_spec("localfilesystem:" + path, &error));
    expect_connected(listener.get(), client.get());
}

TEST_F(Filesystem, LeftoverFileIsReplaced) {
    std::string path = dir_ + "/sock";
    std::string error;
    {
        UniqueFd first(listen_socket_spec("localfilesystem:" + path, &error, nullptr));
        ASSERT_TRUE(first.ok()) << error;
    }
    // The first socket is gone but its file stays; a plain file is replaced just as well.
    UniqueFd second(listen_socket_spec("localfilesystem:" + path, &error, nullptr));
    ASSERT_TRUE(second.ok()) << error;
    second.reset();
    // Closing the socket left its file behind. It has to go before the next line, because open
    // fails on an existing socket file.
    ASSERT_EQ(unlink(path.c_str()), 0);
    UniqueFd file(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.ok());
    UniqueFd third(listen_socket_spec("localfilesystem:" + path, &error, nullptr));
    ASSERT_TRUE(third.ok()) << error;
    UniqueFd client(connect_socket_spec("localfilesystem:" + path, &error));
    expect_connected(third.get(), client.get());
}

TEST_F(Filesystem, LinkAtThePathIsRemovedNotFollowed) {
    std::string target = dir_ + "/target";
    std::string path = dir_ + "/sock";
    {
        UniqueFd file(open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.ok());
    }
    // bind does not follow a link and would fail with EADDRINUSE on it, so the server has to clear
    // the path first.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    std::string error;
    UniqueFd listener(listen_socket_spec("localfilesystem:" + path, &error, nullptr));
    ASSERT_TRUE(listener.ok()) << error;
    struct stat st;
    // lstat looks at the path itself; stat would follow a link that was still there and describe
    // the target instead.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The target keeps its own mode, so the change to 0666 was applied to the new socket file and
    // did not reach through the link.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Filesystem, PathLengthLimitAndSystemTexts) {
    std::string path = dir_ + "/";
    // A path needs its terminating zero inside the 108 bytes of sun_path, so 107 characters is the
    // longest that fits. One more "p" below makes it too long.
    path.resize(107, 'p');
    std::string error;
    UniqueFd listener(listen_socket_spec("localfilesystem:" + path, &error, nullptr));
    ASSERT_TRUE(listener.ok()) << error;
    UniqueFd client(connect_socket_spec("localfilesystem:" + path, &error));
    expect_connected(listener.get(), client.get());

    int before = open_descriptors();
    EXPECT_EQ(listen_socket_spec("localfilesystem:" + path + "p", &error, nullptr), -1);
    EXPECT_EQ(error, strerror(ENAMETOOLONG));
    EXPECT_EQ(connect_socket_spec("localfilesystem:" + dir_ + "/missing", &error), -1);
    EXPECT_EQ(error, strerror(ENOENT));
    EXPECT_EQ(listen_socket_spec("localfilesystem:" + dir_ + "/no/dir", &error, nullptr), -1);
    EXPECT_EQ(error, strerror(ENOENT));
    // Neither 7 nor -1 is accepted as a namespace, and the count below shows that such a call
    // leaves no socket open.
    EXPECT_EQ(unix_server_socket("x", 7, SOCK_STREAM), -1);
    EXPECT_EQ(unix_client_socket("x", -1, SOCK_STREAM), -1);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Reserved, HopwireSocketFileUnderDevSocket) {
    std::string failure = in_private_dev([]() -> std::string {
        // A file left by an earlier run is replaced.
        UniqueFd stale(open("/dev/socket/hopwire", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        CHECK_OR_RETURN(stale.ok(), "stale file: %s", strerror(errno));
        // Only the descriptor is closed; the plain file stays in place for the server to replace.
        stale.reset();
        std::string error;
        UniqueFd listener(listen_socket_spec("local:hopwire", &error, nullptr));
        CHECK_OR_RETURN(listener.ok(), "listen: %s", error.c_str());
        struct stat st;
        CHECK_OR_RETURN(lstat("/dev/socket/hopwire", &st) == 0, "no socket file");
        CHECK_OR_RETURN(S_ISSOCK(st.st_mode), "not a socket: %o", st.st_mode);
        CHECK_OR_RETURN((st.st_mode & 07777) == 0666, "mode %o", st.st_mode & 07777);
        // Both spellings lead to /dev/socket/hopwire, so the one listener has to see both clients.
        for (const char* spec : {"local:hopwire", "localreserved:hopwire"}) {
            UniqueFd client(connect_socket_spec(spec, &error));
            CHECK_OR_RETURN(client.ok(), "%s: %s", spec, error.c_str());
            // The exchange is written out here because expect_connected reports through gtest,
            // whose failures would not leave the child.
            UniqueFd accepted(fd_accept_cloexec(listener.get(), nullptr, nullptr));
            CHECK_OR_RETURN(accepted.ok(), "accept: %s", strerror(errno));
            char byte = 0;
            CHECK_OR_RETURN(send_all(client.get(), "h", 1) == 1, "send");
            CHECK_OR_RETURN(recv_all(accepted.get(), &byte, 1) == 1 && byte == 'h', "recv");
        }
        // The same file also through localreserved: a second server takes it over.
        UniqueFd second(listen_socket_spec("localreserved:hopwire", &error, nullptr));
        CHECK_OR_RETURN(second.ok(), "second listen: %s", error.c_str());
        return "";
    });
    EXPECT_EQ(failure, "");
}

TEST(Reserved, NameLimitIs95Bytes) {
    std::string failure = in_private_dev([]() -> std::string {
        // The prefix "/dev/socket/" has 12 characters: 12 + 95 = 107, and the terminating zero
        // fills the 108 bytes of sun_path. With 96 there is no room for it.
        std::string name(95, 'r');
        std::string error;
        UniqueFd listener(listen_socket_spec("local:" + name, &error, nullptr));
        CHECK_OR_RETURN(listener.ok(), "95 bytes: %s", error.c_str());
        UniqueFd client(connect_socket_spec("local:" + name, &error));
        CHECK_OR_RETURN(client.ok(), "connect 95 bytes: %s", error.c_str());
        name.push_back('r');
        CHECK_OR_RETURN(listen_socket_spec("local:" + name, &error, nullptr) == -1,
                        "96 bytes listened");
        CHECK_OR_RETURN(error == strerror(ENAMETOOLONG), "96 bytes: %s", error.c_str());
        CHECK_OR_RETURN(connect_socket_spec("local:" + name, &error) == -1, "96 connected");
        // The name is short enough and the private /dev/socket holds no such file, so this failure
        // must be ENOENT and not the length error from above.
        CHECK_OR_RETURN(connect_socket_spec("local:nobody", &error) == -1, "nobody connected");
        CHECK_OR_RETURN(error == strerror(ENOENT), "nobody: %s", error.c_str());
        return "";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
