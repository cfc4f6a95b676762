// qvnn_server end to end: the real binary in a private mount namespace, the reference
// runtime, clients on "local:hopwire". Replies and statuses of the lifecycle commands,
// the echoed header, requests that get no reply, the close of a client, the queue bound,
// and the exit status when the link cannot open or dies.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

using qvnn_client::header;
using qvnn_client::makeRequest;

const std::string kVersion = "1.5.0 (17e11b1 build: 2023-05-18 21:43:32)";

// Processes whose parent is `parent`, zombies included.
int childrenOf(pid_t parent) {
    int n = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after its ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) ++n;
    }
    closedir(proc);
    return n;
}

// A request whose echoed bytes are all recognisable.
std::vector<uint8_t> marked(NNClient& c, uint32_t cmd, int64_t ctx, uint32_t param,
                            size_t payload = 0) {
    std::vector<uint8_t> r = makeRequest(cmd, ctx, param, c.nextMsgId(), payload);
    for (size_t i = 4; i < 8; ++i) r[i] = static_cast<uint8_t>(0xC0 + i);
    for (size_t i = 44; i < 108; ++i) r[i] = static_cast<uint8_t>(255 - i);
    header(r)->flags = 0x00F00000;  // no flag the server acts on
    header(r)->nn_type = 0;
    return r;
}

void expectEcho(const Message& reply, const std::vector<uint8_t>& request, bool same_ctx) {
    ASSERT_GE(reply.bytes.size(), MSG_HEADER_SIZE);
    for (size_t i = 0; i < 108; ++i) {
        if (i >= 36 && i < 44) continue;  // cmd and length are the reply's
        if (!same_ctx && i >= 8 && i < 16) continue;
        ASSERT_EQ(reply.bytes[i], request[i]) << "header byte " << i;
    }
}

std::vector<uint8_t> initRequest(NNClient& c, const std::vector<uint8_t>& model,
                                 uint32_t flags = 0) {
    std::vector<uint8_t> r =
        marked(c, MSG_INIT, 0, static_cast<uint32_t>(model.size()), model.size());
    std::memcpy(r.data() + MSG_HEADER_SIZE, model.data(), model.size());
    header(r)->flags = flags;
    return r;
}

Message callOk(NNClient& c, const std::vector<uint8_t>& request, uint32_t reply_cmd) {
    Message reply;
    EXPECT_EQ(c.call(request, reply_cmd, &reply), 0) << "no reply " << reply_cmd;
    return reply;
}

class VersionTest : public ServerTest {
  protected:
    void expectVersionReply(const std::string& runtime_version) {
        startServer();
        auto client = connect();
        ASSERT_TRUE(client);
        auto req = marked(*client, MSG_VER, 0x123456789ll, 77);
        Message reply = callOk(*client, req, MSG_VER_ACK);
        EXPECT_EQ(reply.bytes.size(), 368u);
        EXPECT_EQ(reply.hdr()->length, 368u);
        EXPECT_EQ(reply.status(), ACK_SUCCESS);
        expectEcho(reply, req, true);
        const std::string text = reply.text(MSG_TEXT_OFFSET, MSG_TEXT_SIZE);
        EXPECT_EQ(text, "qvnn_server: " + kVersion + "\nqvnnrt: " + runtime_version);
        for (size_t i = MSG_TEXT_OFFSET + text.size(); i < 368; ++i) {
            ASSERT_EQ(reply.bytes[i], 0) << i;
        }
    }
};

TEST_F(VersionTest, WithoutTheRuntimeLibraryTheVersionIsNotFound) {
    expectVersionReply("Not Found");
    EXPECT_TRUE(server.waitLog('E', "/vendor/lib64/vazorerod.so is not found"));
}

TEST_F(VersionTest, TheRuntimeLibrarysVersionComesFromItsFile) {
    ASSERT_TRUE(resetVendor(runtimeLibrary()));
    expectVersionReply("1.5.0 (reference cpu runtime, model format 1)");
}

TEST_F(ServerTest, InitAnswersEveryStatusOfTheLifecycle) {
    startServer();
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a && b);

    auto ok = initRequest(*a, addModel());
    Message reply = callOk(*a, ok, MSG_INIT_ACK);
    EXPECT_EQ(reply.bytes.size(), 368u);
    EXPECT_EQ(reply.status(), ACK_SUCCESS);
    EXPECT_EQ(reply.hdr()->ctx_id, 1);
    expectEcho(reply, ok, false);
    EXPECT_EQ(reply.text(MSG_TEXT_OFFSET, MSG_TEXT_SIZE), kVersion);

    struct Case {
        const char* what;
        std::vector<uint8_t> model;
        uint32_t flags;
        uint32_t version;
        int32_t nn_type;
        uint32_t status;
    } cases[] = {
        {"version", addModel(), 0, 20181213, 0, ACK_VERSION_MISMATCH},
        {"perf detail beside a context", addModel(), qvnn_client::kInitPerfDetail,
         MSG_HEADER_VERSION, 0, ACK_EXCLUSIVE_REFUSED},
        {"dump beside a context", addModel(), qvnn_client::kInitDump, MSG_HEADER_VERSION, 0,
         ACK_EXCLUSIVE_REFUSED},
        {"no plug-in", addModel(), 0, MSG_HEADER_VERSION, 1, ACK_FAIL},
        {"other target", otherTargetModel(), 0, MSG_HEADER_VERSION, 0, ACK_INIT_MINUS2},
        {"broken model", std::vector<uint8_t>(40, 0x33), 0, MSG_HEADER_VERSION, 0, ACK_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = initRequest(*b, c.model, c.flags);
        header(r)->version = c.version;
        header(r)->nn_type = c.nn_type;
        header(r)->ctx_id = 555;
        Message m = callOk(*b, r, MSG_INIT_ACK);
        EXPECT_EQ(m.status(), c.status);
        EXPECT_EQ(m.hdr()->ctx_id, 555);
        EXPECT_EQ(m.hdr()->version, MSG_HEADER_VERSION);
        EXPECT_EQ(m.text(MSG_TEXT_OFFSET, MSG_TEXT_SIZE), kVersion);
        std::vector<uint8_t> expected_echo = r;
        header(expected_echo)->version = MSG_HEADER_VERSION;
        expectEcho(m, expected_echo, true);
    }
    EXPECT_TRUE(server.waitLog('E', "Invalid header version, except 20181212, got 20181213"));
    // The two failed inits kept their contexts (ids 2 and 3): the next id is 4.
    EXPECT_EQ(load(*a, addModel()), 4);
}

TEST_F(ServerTest, DeinitSetCoreAndSetInputShapeAnswerWithTheirStatuses) {
    startServer();
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a && b);
    const int64_t fixed = load(*a, addModel());
    const int64_t dyn = load(*a, dynamicModel());
    ASSERT_EQ(fixed, 1);
    ASSERT_EQ(dyn, 2);

    // MSG_SET_CORE
    for (auto [mask, status] :
         {std::pair<uint32_t, uint32_t>{0x2, ACK_SUCCESS}, {0x10, ACK_SET_CORE_FAIL}}) {
        auto r = marked(*a, MSG_SET_CORE, fixed, mask);
        Message m = callOk(*a, r, MSG_SET_CORE_ACK);
        EXPECT_EQ(m.bytes.size(), 112u);
        EXPECT_EQ(m.status(), status) << mask;
        expectEcho(m, r, true);
    }
    EXPECT_TRUE(server.waitLog('E', "Set Core Mask failed, runtime ctx id:1"));

    // MSG_SET_INPUT_SHAPE: the current attributes, a new shape, a refused one.
    qvnn_client::ShapeReply attrs;
    ASSERT_EQ(a->setInputShape(dyn, {}, &attrs), 0);
    EXPECT_EQ(attrs.status, ACK_SUCCESS);
    ASSERT_EQ(attrs.inputs.size(), 1u);
    ASSERT_EQ(attrs.outputs.size(), 1u);
    PackedTensorAttr shape = attrs.inputs[0];
    shape.dims[0] = 4;
    ASSERT_EQ(a->setInputShape(dyn, {shape}, &attrs), 0);
    EXPECT_EQ(attrs.status, ACK_SUCCESS);
    EXPECT_EQ(+attrs.inputs[0].dims[0], 4u);
    EXPECT_EQ(+attrs.outputs[0].dims[0], 4u);
    EXPECT_EQ(+attrs.outputs[0].dims[1], 2u);
    shape.dims[0] = 3;  // not among the model's shapes
    ASSERT_EQ(a->setInputShape(dyn, {shape}, &attrs), 0);
    EXPECT_EQ(attrs.status, ACK_SET_INPUT_SHAPE_FAIL);
    EXPECT_EQ(+attrs.inputs[0].dims[0], 4u);  // as after the last applied record
    EXPECT_TRUE(server.waitLog('E', "Set input shape failed, runtime ctx id:2"));

    // A context whose model init failed stays registered (as id 3, the next one): without
    // a model it refuses the core mask and cannot refresh its attributes.
    int64_t echoed = 0;
    uint32_t init_status = 0;
    ASSERT_EQ(a->init(otherTargetModel(), 0, &echoed, &init_status), 0);
    ASSERT_EQ(init_status, ACK_INIT_MINUS2);
    uint32_t core_status = 0;
    ASSERT_EQ(a->setCore(3, 1, &core_status), 0);
    EXPECT_EQ(core_status, ACK_SET_CORE_FAIL);
    ASSERT_EQ(a->setInputShape(3, {}, &attrs), 0);
    EXPECT_EQ(attrs.status, ACK_FAIL);
    EXPECT_TRUE(attrs.inputs.empty());
    EXPECT_TRUE(server.waitLog('E', "Get bind input shape failed, runtime ctx id:3"));

    // MSG_DEINIT
    struct Case {
        NNClient* client;
        int64_t ctx;
        uint32_t status;
    } cases[] = {
        {b.get(), fixed, ACK_FAIL},  // another client's
        {a.get(), 99, ACK_FAIL},     // never assigned
        {a.get(), fixed, ACK_SUCCESS},
        {a.get(), fixed, ACK_FAIL},  // gone now
    };
    for (const Case& c : cases) {
        auto r = marked(*c.client, MSG_DEINIT, c.ctx, 0);
        Message m = callOk(*c.client, r, MSG_DEINIT_ACK);
        EXPECT_EQ(m.bytes.size(), 112u);
        EXPECT_EQ(m.status(), c.status) << c.ctx;
        expectEcho(m, r, true);
    }
}

TEST_F(ServerTest, RequestsThatGetNoReply) {
    startServer();
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a && b);
    const int64_t ctx = load(*a, dynamicModel());

    // Commands without a handler.
    for (uint32_t cmd : {6u, 13u, 18u, 1u, 17u, 19u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(cmd);
        expectNoReply(*a, marked(*a, cmd, ctx, 0));
        EXPECT_TRUE(
            server.waitLog('E', "unknown msg:cmd=" + std::to_string(static_cast<int>(cmd)) + "!"));
    }
    // A wrong magic.
    auto bad = marked(*a, MSG_VER, 0, 0);
    header(bad)->magic = 0x05019D63;
    expectNoReply(*a, bad);
    // Shorter than the header.
    auto tiny = marked(*a, MSG_VER, 0, 0);
    tiny.resize(60);
    expectNoReply(*a, tiny);
    EXPECT_TRUE(server.waitLog('E', "Invalid msg!", 2));
    // The context check: unknown context, and a context of another client.
    expectNoReply(*b, marked(*b, MSG_SET_CORE, (int64_t{3} << 32) | 42, 1));
    EXPECT_TRUE(
        server.waitLog('E', "Invalid runtime ctx id:" + std::to_string((int64_t{3} << 32) | 42)));
    expectNoReply(*b, marked(*b, MSG_SET_CORE, ctx, 1));
    expectNoReply(*b, marked(*b, MSG_SET_INPUT_SHAPE, ctx, 0));
    EXPECT_TRUE(server.waitLog('E', "Invalid runtime client_fd:0 vs 1"));
    // Shorter than what the command reads: its model, its records.
    auto init = initRequest(*a, addModel());
    header(init)->param += 100;
    expectNoReply(*a, init);
    expectNoReply(*a, marked(*a, MSG_SET_INPUT_SHAPE, ctx, 1, PACKED_TENSOR_ATTR_SIZE - 1));
    expectNoReply(*a, marked(*a, MSG_SET_INPUT_SHAPE, ctx, 0x80000000u, 0));
    // ... and the server goes on: the context is still there, the next init gets id 2.
    uint32_t status = 0;
    ASSERT_EQ(a->setCore(ctx, 1, &status), 0);
    EXPECT_EQ(status, ACK_SUCCESS);
    EXPECT_EQ(load(*a, addModel()), 2);
    // A high half of ctx_id is ignored by the lookup.
    ASSERT_EQ(a->setCore((int64_t{0x7F} << 32) | ctx, 1, &status), 0);
    EXPECT_EQ(status, ACK_SUCCESS);
}

TEST_F(ServerTest, ClosingClientLosesOnlyItsFirstContext) {
    startServer();
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(load(*a, addModel()), 1);
    ASSERT_EQ(load(*b, addModel()), 2);
    ASSERT_EQ(load(*a, addModel()), 3);
    a->close();
    ASSERT_TRUE(server.waitLog('I', "Close client 0!"));

    // Context 1 is gone, 3 still belongs to client 0, 2 to client 1.
    expectNoReply(*b, marked(*b, MSG_SET_CORE, 1, 1));
    EXPECT_TRUE(server.waitLog('E', "Invalid runtime ctx id:1"));
    expectNoReply(*b, marked(*b, MSG_SET_CORE, 3, 1));
    EXPECT_TRUE(server.waitLog('E', "Invalid runtime client_fd:0 vs 1"));
    uint32_t status = 0;
    ASSERT_EQ(b->setCore(2, 1, &status), 0);
    EXPECT_EQ(status, ACK_SUCCESS);
    EXPECT_TRUE(server.waitLog('I', "client may close! client id=0"));
}

// Holds the main thread in MSG_VER: the runtime library file that the version probe
// reads is a FIFO, so the probe's `strings` waits until the test writes to it.
class BlockedMainThread {
  public:
    BlockedMainThread() {
        ok_ = resetVendor("") && mkdir("/vendor/lib64", 0755) == 0 && mkfifo(kLibrary, 0600) == 0;
    }
    // Sends the blocking MSG_VER from `client` and waits until the handler is inside it.
    bool block(NNClient& client, ServerProcess& server) {
        if (!ok_) return false;
        std::vector<uint8_t> r = makeRequest(MSG_VER, 0, 0, client.nextMsgId());
        ver_msg_id_ = header(r)->msg_id;
        return client.send(r) == 0 &&
               server.waitLog('D', std::string("vazorerod path = ") + kLibrary);
    }
    // Feeds the probe its version line. The probe starts after the log line, so its open
    // of the FIFO may still be on the way: a writer's open without O_NONBLOCK would wait
    // for ever if it never came, with it ENXIO says to retry.
    bool release() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const int fd = open(kLibrary, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                const char line[] = "vazorerod version: 9.9\n";
                const bool written = write(fd, line, sizeof(line) - 1) == sizeof(line) - 1;
                close(fd);
                unlink(kLibrary);  // later probes find no library and do not wait
                return written;
            }
            if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int64_t verMsgId() const { return ver_msg_id_; }

  private:
    static constexpr const char* kLibrary = "/vendor/lib64/vazorerod.so";
    bool ok_ = false;
    int64_t ver_msg_id_ = -1;
};

TEST_F(ServerTest, QueueHolds255MessagesWhileTheMainThreadIsBusyAndDropsThe256th) {
    startServer();
    auto a = connect();
    ASSERT_TRUE(a);
    BlockedMainThread busy;
    ASSERT_TRUE(busy.block(*a, server));

    // 256 requests queue up behind it; each is received (and logged) by the receive thread.
    std::vector<int64_t> ids;
    for (int i = 0; i < 256; ++i) {
        auto r = marked(*a, MSG_DEINIT, 1000 + i, 0);
        ids.push_back(+header(r)->msg_id);
        ASSERT_EQ(a->send(r), 0);
    }
    ASSERT_TRUE(server.waitLog('I', "Recv a msg, client id=0, type=0, cmd=2", 256));
    ASSERT_TRUE(busy.release());

    // The blocked request's reply, then the 255 queued ones in order; the 256th never
    // comes.
    Message m;
    ASSERT_EQ(a->receive(&m, 5000), 1);
    EXPECT_EQ(m.cmd(), MSG_VER_ACK);
    EXPECT_EQ(m.msgId(), busy.verMsgId());
    EXPECT_NE(m.text(MSG_TEXT_OFFSET, MSG_TEXT_SIZE).find("\nqvnnrt: 9.9"), std::string::npos);
    for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(a->receive(&m, 5000), 1) << i;
        ASSERT_EQ(m.cmd(), MSG_DEINIT_ACK);
        ASSERT_EQ(m.msgId(), ids[i]);
    }
    // Room again: the next request is queued and answered.
    uint32_t status = 0;
    ASSERT_EQ(a->deinit(5000, &status), 0);
    Message extra;
    EXPECT_EQ(a->receive(&extra, 0), 0) << "reply to the dropped request, msg_id " << extra.msgId();
}

TEST_F(ServerTest, ReplyToAClosedClientRemovesTheContextItConcerned) {
    startServer();
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(load(*a, addModel()), 1);
    ASSERT_EQ(load(*a, addModel()), 2);
    BlockedMainThread busy;
    ASSERT_TRUE(busy.block(*b, server));
    // Client 0 asks about context 2 and leaves before the main thread gets to it.
    ASSERT_EQ(a->send(marked(*a, MSG_SET_CORE, 2, 1)), 0);
    a->close();
    ASSERT_TRUE(server.waitLog('I', "client may close! client id=0"));
    ASSERT_TRUE(busy.release());
    ASSERT_TRUE(server.waitLog('E', "send MSG_SET_CORE_ACK fail! ret=0"));
    ASSERT_TRUE(server.waitLog('I', "Close client 0!"));
    Message ver_reply;
    ASSERT_EQ(b->receive(&ver_reply), 1);
    EXPECT_EQ(ver_reply.cmd(), MSG_VER_ACK);

    // The failed reply removed context 2 and the close context 1: no context is left, so
    // an exclusive init goes through (it is refused while any context exists).
    int64_t ctx = 0;
    uint32_t status = 0;
    ASSERT_EQ(b->init(addModel(), qvnn_client::kInitPerfDetail, &ctx, &status), 0);
    EXPECT_EQ(status, ACK_SUCCESS);
    EXPECT_EQ(ctx, 3);
}

TEST_F(ServerTest, ExitsWithStatusZeroWhenTheLinkFailsAtOnce) {
    // A plain file where the PCIe driver's node belongs: AUTO opens it, the first receive
    // fails.
    ASSERT_TRUE(setPcieDevice(true));
    startServer();
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_TRUE(server.waitLog('E', "transfer may error, restart server!"));
}

// The listening socket of the server's proxy, duplicated into this process: the server's
// socket whose inode /proc/net/unix lists as listening on /dev/socket/hopwire.
int takeListener(pid_t pid) {
    std::set<std::string> listening;
    std::ifstream unix_sockets("/proc/net/unix");
    std::string line;
    std::getline(unix_sockets, line);  // column titles
    while (std::getline(unix_sockets, line)) {
        std::istringstream in(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        in >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
        const unsigned long f = strtoul(flags.c_str(), nullptr, 16);
        if (path == "/dev/socket/hopwire" && (f & 0x10000) != 0) {  // accepting connections
            listening.insert("socket:[" + inode + "]");
        }
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return -1;
    int target = -1;
    while (dirent* e = readdir(dir)) {
        char link[256];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), link, sizeof(link) - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (listening.count(link)) target = atoi(e->d_name);
    }
    closedir(dir);
    if (target < 0) return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    close(pidfd);
    return fd;
}

TEST_F(ServerTest, ExitsWithStatusZeroWhenTheLinkDies) {
    // The proxy's listening socket is shut down under it: its accept fails, the proxy
    // closes its end of the link, and the server's receive fails.
    startServer();
    auto client = connect();
    ASSERT_TRUE(client);
    const int listener = takeListener(server.pid());
    ASSERT_GE(listener, 0) << strerror(errno);
    ASSERT_EQ(shutdown(listener, SHUT_RDWR), 0) << strerror(errno);
    close(listener);
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_TRUE(server.waitLog('E', "transfer may error, restart server!"));
}

TEST_F(ServerTest, VersionProbesLeaveNoProcessBehind) {
    ASSERT_TRUE(resetVendor(runtimeLibrary()));
    ServerEnv env = defaultEnv();
    env.set("QVNN_SERVER_LOGLEVEL", "0");
    startServer(env);
    auto a = connect();
    ASSERT_TRUE(a);
    for (int i = 0; i < 1000; ++i) {
        std::string text;
        ASSERT_EQ(a->version(&text), 0) << i;
        ASSERT_NE(text.find("\nqvnnrt: 1.5.0 (reference"), std::string::npos) << text;
    }
    // Every probe has ended and been reaped: no process has the server as its parent.
    EXPECT_EQ(childrenOf(server.pid()), 0);
}

}  // namespace
}  // namespace e2e
