// The proxy's client protocol on arbitrary bytes. One TransferClientProxy, attached to end 0
// of a real socket pair and listening on an abstract socket, serves up to four local clients
// per input over real sockets; each client sends what the input says (its 48-byte request,
// then length-prefixed messages), and the peer side writes frames from the input to them.
// What reaches the peer and each client is checked against the protocol:
//   - every frame from the proxy passes the header check, numbered one after the other;
//   - a client's messages reach the peer with its id, intact and in order, followed or
//     preceded by exactly one empty closing notice;
//   - a client receives only frames the peer sent to its id, in order;
//   - "cmd:finddevs" answers the count and the 40-byte records of the devices that exist.
// The proxy outlives the inputs (ids keep growing, as they do in a server); an input whose
// peer bytes may have broken the framing ends with a fresh proxy for the next one.
//
// Input: one option byte, then chunks [tag][length][bytes]. With K clients (option bits
// 0-1, plus one), tag % (K + 1) < K appends the bytes to that client's stream; K makes one
// peer frame whose first byte chooses the handle (a client of this input, an id that no
// client has, or a negative id) and whose other bytes are the payload. With kRawPeer the
// peer chunks go to the transport as they are, headers included. Other option bits: see
// below.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "log.h"
#include "proxy/client_request.h"
#include "proxy/transfer_client_proxy.h"
#include "socket/socket_pair.h"
#include "socket_spec.h"
#include "transfer_buffer.h"
#include "transfer_context.h"
#include "transfer_header.h"
#include "transfer_interface.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Option bits.
constexpr uint8_t kClientBits = 3;
constexpr uint8_t kCloseClients = 4;  // close the clients' sockets instead of half-closing
constexpr uint8_t kRawPeer = 8;       // peer chunks are raw transport bytes
constexpr uint8_t kHugeLengths = 16;  // client lengths as they are, up to 2^31 - 1
// Without kHugeLengths, longer client messages are cut to this many bytes or less: the
// proxy allocates what a length asks for, which the sanitizers make slow for gigabytes.
constexpr int32_t kLengthMask = 0xFFFFF;

constexpr size_t kHeaderBlock = QV::TransferBuffer::kHeaderSize;
constexpr size_t kRequestSize = sizeof(ClientRequest);
constexpr int kPollSliceMs = 100;
// Ids that no client of the proxy can have.
constexpr int32_t kStrangerId = 0x40000000;

// Names the broken rule before the crash, so that a report says which one it was.
#define check(ok) check_at((ok), __LINE__, #ok)

void check_at(bool ok, int line, const char* rule) {
    if (ok) return;
    fprintf(stderr, "proxy_client_fuzz.cpp:%d: %s\n", line, rule);
    __builtin_trap();
}

// ---- devices that "cmd:finddevs" reports ---------------------------------------------------

class ListedDevice : public TransferInterface {
  public:
    ListedDevice(int type, const char* id) : TransferInterface(type) { setId(id); }
    int open(const char*) override { return -1; }
    int close() override { return 0; }
    int reserved() override { return 0; }
    int write(std::shared_ptr<QV::TransferBuffer>*) override { return -1; }
    int read(std::shared_ptr<QV::TransferBuffer>*) override { return -1; }
};

struct Listed {
    int type;
    const char* id;
};

// PCIe before USB host; one serial longer than the 31 characters a record holds.
const Listed kListed[] = {
    {PCIE, "3486003256BAEEDC"},
    {USB_HOST, "usb-serial-longer-than-a-device-record-holds"},
    {USB_HOST, "2"},
};

template <int kType>
class ListedContext : public QV::TransferContext {
  public:
    ListedContext() : QV::TransferContext(kType) {}
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override {
        std::vector<std::shared_ptr<TransferInterface>> devices;
        for (const Listed& l : kListed) {
            if (l.type == kType) devices.push_back(std::make_shared<ListedDevice>(l.type, l.id));
        }
        return devices;
    }
};

template <int kType>
std::shared_ptr<QV::TransferContext> make_listed() {
    return std::make_shared<ListedContext<kType>>();
}

Bytes expected_device_list() {
    Bytes out(4);
    int32_t count = static_cast<int32_t>(sizeof(kListed) / sizeof(kListed[0]));
    memcpy(out.data(), &count, 4);
    for (const Listed& l : kListed) {
        DeviceRecord record{};
        record.type = l.type;
        strncpy(record.id, l.id, sizeof(record.id) - 1);
        const auto* p = reinterpret_cast<const uint8_t*>(&record);
        out.insert(out.end(), p, p + sizeof(record));
    }
    return out;
}

// ---- sockets -------------------------------------------------------------------------------

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes what it can of `out` from `*sent` on; false when the connection failed.
bool write_some(int fd, const Bytes& out, size_t* sent) {
    while (*sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + *sent, out.size() - *sent, MSG_NOSIGNAL);
        if (n > 0) {
            *sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Appends what is readable to `in`; false at end of stream or on an error.
bool read_some(int fd, Bytes* in) {
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n > 0) {
            in->insert(in->end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// memcmp that accepts empty ranges, whose data pointer may be null.
bool same_bytes(const void* a, const void* b, size_t n) {
    return n == 0 || memcmp(a, b, n) == 0;
}

int32_t int_at(const Bytes& bytes, size_t offset) {
    int32_t v;
    memcpy(&v, bytes.data() + offset, sizeof(v));
    return v;
}

// ---- the proxy under test ------------------------------------------------------------------

struct Rig {
    std::unique_ptr<TransferClientProxy> proxy;
    int peer = -1;  // end 1 of the pair, non-blocking
    // What has come from the proxy and is not a whole frame yet: an input can end while a
    // frame of an earlier client is on its way.
    Bytes peer_in;
    std::string spec;
    int32_t next_id = 0;        // id of the next client the proxy accepts
    std::set<int32_t> noticed;  // ids whose closing notice the peer has seen
    bool have_seqnum = false;
    uint64_t last_seqnum = 0;
};

Rig* rig = nullptr;

// A connection to the proxy's listener, made again until it works: while a new listener
// comes up, and after a signal (libFuzzer's timer) interrupted the connect. A connection
// that the interrupted call left behind reaches the listener as one that ends at once.
int connect_to_proxy() {
    for (;;) {
        std::string error;
        int fd = connect_socket_spec(rig->spec, &error);
        if (fd >= 0) return fd;
        usleep(1000);
    }
}

// Blocks until the listener answers a device list, so that the clients of the next input
// find it listening. Uses no id.
void wait_for_listener() {
    {
        int fd = connect_to_proxy();
        ClientRequest request{};
        memcpy(request.spec, PROXY_CMD_FINDDEVS, strlen(PROXY_CMD_FINDDEVS));
        size_t sent = 0;
        Bytes out(reinterpret_cast<uint8_t*>(&request),
                  reinterpret_cast<uint8_t*>(&request) + sizeof(request));
        check(write_some(fd, out, &sent) && sent == out.size());
        Bytes in;
        while (read_some(fd, &in)) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, kPollSliceMs);
        }
        ::close(fd);
        check(in == expected_device_list());
    }
}

void make_rig() {
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    auto end0 = std::make_shared<SocketPairDevice>();
    check(end0->open(("fd:" + std::to_string(pair[0])).c_str()) == pair[0]);
    rig->peer = pair[1];
    set_nonblocking(rig->peer);
    rig->proxy = std::make_unique<TransferClientProxy>();
    check(rig->proxy->attach(end0) == 0);
    check(rig->proxy->start(rig->spec.c_str()) == 0);
    rig->next_id = 0;
    rig->peer_in.clear();
    rig->noticed.clear();
    rig->have_seqnum = false;
    wait_for_listener();
}

void drop_rig() {
    rig->proxy.reset();
    if (rig->peer >= 0) ::close(rig->peer);
    rig->peer = -1;
}

// ---- one input -----------------------------------------------------------------------------

struct Client {
    Bytes out;
    size_t sent = 0;
    int fd = -1;
    bool finddevs = false;
    bool accepted = false;  // a full request that is not a device list
    int32_t id = -1;
    Bytes in;
    bool eof = false;
    bool shut = false;
    // The messages the peer must see, in order, and how many it has seen.
    std::vector<Bytes> expected;
    size_t seen = 0;
    // Payloads the peer sent to this client's id; the client must get a subsequence.
    std::vector<Bytes> frames;
    // The peer may have written to this client (always so with raw peer bytes, whose
    // frames are not modelled): its dispatcher may end it before its stream is read.
    bool targeted = false;
    size_t matched = 0;
    size_t in_parsed = 0;
    bool got_empty = false;
};

struct Input {
    uint8_t options = 0;
    std::vector<Client> clients;
    std::vector<std::pair<uint8_t, Bytes>> peer_chunks;  // handle choice, payload or raw bytes
};

Input parse(const uint8_t* data, size_t size) {
    Input input;
    input.options = size > 0 ? data[0] : 0;
    size_t k = 1 + (input.options & kClientBits);
    input.clients.resize(k);
    size_t i = 1;
    while (i + 1 < size) {
        uint8_t tag = data[i];
        size_t length = data[i + 1];
        i += 2;
        length = std::min(length, size - i);
        const uint8_t* chunk = data + i;
        i += length;
        size_t target = tag % (k + 1);
        if (target < k) {
            Bytes& out = input.clients[target].out;
            out.insert(out.end(), chunk, chunk + length);
        } else if (length == 0) {
            input.peer_chunks.emplace_back(0, Bytes());
        } else {
            input.peer_chunks.emplace_back(chunk[0], Bytes(chunk + 1, chunk + length));
        }
    }
    return input;
}

// What the proxy must make of a client's stream: accepted or not, and the messages that a
// reader of the framing finds before the stream ends or a length of 0 or less ends it.
void model_client(Client* c, bool huge_lengths) {
    if (c->out.size() < kRequestSize) return;
    const char* text = reinterpret_cast<const char*>(c->out.data()) + offsetof(ClientRequest, spec);
    c->finddevs = memcmp(text, PROXY_CMD_FINDDEVS, strlen(PROXY_CMD_FINDDEVS)) == 0;
    c->accepted = !c->finddevs;
    if (!c->accepted) return;
    size_t at = kRequestSize;
    while (c->out.size() - at >= 4) {
        int32_t length = int_at(c->out, at);
        if (!huge_lengths && length > kLengthMask) {
            length &= kLengthMask;
            if (length == 0) length = 1;
            memcpy(c->out.data() + at, &length, sizeof(length));
        }
        if (length <= 0 || c->out.size() - at - 4 < static_cast<size_t>(length)) break;
        c->expected.emplace_back(c->out.begin() + at + 4, c->out.begin() + at + 4 + length);
        at += 4 + static_cast<size_t>(length);
    }
}

Bytes frame_bytes(int32_t handle, const Bytes& payload) {
    TransferHeader h{};
    h.command = TRANSFER_CMD_SEND;
    h.handle_id = handle;
    h.peer_status = PEER_STATUS_READY;
    h.data_length = static_cast<uint32_t>(payload.size());
    if (get_transfer_log_level() > 3) {
        h.data_check = payload_checksum(reinterpret_cast<const char*>(payload.data()),
                                        static_cast<int>(payload.size()));
    }
    h.magic = ~h.command;
    Bytes out(kHeaderBlock, 0);
    memcpy(out.data(), &h, sizeof(h));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct Run {
    Input input;
    Bytes peer_out;
    size_t peer_sent = 0;
    bool peer_eof = false;
    int32_t base = 0;  // the first id of this input
    int32_t accepted = 0;
    bool raw = false;

    Client* clientWithId(int32_t id) {
        for (Client& c : input.clients) {
            if (c.accepted && c.id == id) return &c;
        }
        return nullptr;
    }

    void onPeerFrame(const TransferHeader& h, const uint8_t* payload) {
        check(check_transfer_header(&h) == 0);
        check(h.command == TRANSFER_CMD_SEND);
        if (rig->have_seqnum) check(h.seqnum == rig->last_seqnum + 1);
        rig->have_seqnum = true;
        rig->last_seqnum = h.seqnum;
        uint32_t sum = get_transfer_log_level() > 3
                           ? payload_checksum(reinterpret_cast<const char*>(payload),
                                              static_cast<int>(h.data_length))
                           : 0;
        check(h.data_check == sum);
        // Only ids the proxy has handed out.
        check(h.handle_id >= 0 && h.handle_id < base + accepted);
        if (h.data_length == 0) {
            check(rig->noticed.insert(h.handle_id).second);
            return;
        }
        Client* c = clientWithId(h.handle_id);
        // A message of an earlier input's client may come after its notice.
        if (!c) {
            check(h.handle_id < base);
            return;
        }
        check(c->seen < c->expected.size());
        const Bytes& want = c->expected[c->seen++];
        check(want.size() == h.data_length && same_bytes(want.data(), payload, want.size()));
    }

    void parsePeer() {
        size_t at = 0;
        while (rig->peer_in.size() - at >= kHeaderBlock) {
            TransferHeader h;
            memcpy(&h, rig->peer_in.data() + at, sizeof(h));
            if (rig->peer_in.size() - at - kHeaderBlock < h.data_length) break;
            onPeerFrame(h, rig->peer_in.data() + at + kHeaderBlock);
            at += kHeaderBlock + h.data_length;
        }
        rig->peer_in.erase(rig->peer_in.begin(), rig->peer_in.begin() + at);
    }

    // What a client has received so far: its reply or device list, then messages from the
    // peer for its id.
    void parseClient(Client* c) {
        if (c->finddevs) {
            Bytes list = expected_device_list();
            check(c->in.size() <= list.size() &&
                  same_bytes(c->in.data(), list.data(), c->in.size()));
            return;
        }
        if (!c->accepted) {
            check(c->in.empty());
            return;
        }
        if (c->in_parsed == 0) {
            if (c->in.size() < 4) return;
            check(int_at(c->in, 0) == 0);
            c->in_parsed = 4;
        }
        while (c->in.size() - c->in_parsed >= 4) {
            check(!c->got_empty);  // the empty message is the last one
            int32_t length = int_at(c->in, c->in_parsed);
            check(length >= 0);
            if (c->in.size() - c->in_parsed - 4 < static_cast<size_t>(length)) return;
            const uint8_t* p = c->in.data() + c->in_parsed + 4;
            c->in_parsed += 4 + static_cast<size_t>(length);
            if (length == 0) c->got_empty = true;
            if (raw) continue;
            // Frames before this client was listed, or after it ended, are dropped.
            bool found = false;
            while (!found && c->matched < c->frames.size()) {
                const Bytes& f = c->frames[c->matched++];
                found =
                    f.size() == static_cast<size_t>(length) && same_bytes(f.data(), p, f.size());
            }
            check(found);
        }
    }

    void pump() {
        std::vector<pollfd> fds;
        std::vector<Client*> owners;
        short peer_events = POLLIN;
        if (peer_sent < peer_out.size()) peer_events |= POLLOUT;
        if (!peer_eof) {
            fds.push_back(pollfd{rig->peer, peer_events, 0});
            owners.push_back(nullptr);
        }
        for (Client& c : input.clients) {
            if (c.fd < 0 || c.eof) continue;
            short events = POLLIN;
            if (c.sent < c.out.size() && !c.shut) events |= POLLOUT;
            fds.push_back(pollfd{c.fd, events, 0});
            owners.push_back(&c);
        }
        if (fds.empty()) return;
        if (poll(fds.data(), fds.size(), kPollSliceMs) <= 0) return;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Client* c = owners[i];
            if (!c) {
                if ((fds[i].revents & POLLOUT) && !write_some(rig->peer, peer_out, &peer_sent)) {
                    peer_eof = true;
                }
                if (!read_some(rig->peer, &rig->peer_in)) peer_eof = true;
                parsePeer();
                continue;
            }
            // A proxy that closed the connection makes the rest of the stream unwritable;
            // that is the proxy's right once it has ended the client.
            if (fds[i].revents & POLLOUT) {
                if (!write_some(c->fd, c->out, &c->sent)) c->sent = c->out.size();
            }
            if (!read_some(c->fd, &c->in)) c->eof = true;
            parseClient(c);
        }
    }

    bool repliesIn() const {
        for (const Client& c : input.clients) {
            if (c.accepted && c.in.size() < 4) return false;
            if (!c.accepted && !c.eof) return false;
        }
        return true;
    }

    bool clientBytesOut() const {
        for (const Client& c : input.clients) {
            if (c.sent < c.out.size()) return false;
        }
        return true;
    }

    // Each client that no frame was addressed to ends when its stream does: the peer has
    // all its messages and its one notice. A client the peer wrote to may instead have
    // been ended by its dispatcher, which announces it a second later; nothing waits.
    bool settled() const {
        if (peer_eof) return true;
        for (const Client& c : input.clients) {
            if (!c.accepted || c.targeted) continue;
            if (!rig->noticed.count(c.id) || c.seen != c.expected.size()) return false;
        }
        return true;
    }

    void endClientStreams() {
        for (Client& c : input.clients) {
            if (c.fd < 0 || c.shut) continue;
            c.shut = true;
            if (input.options & kCloseClients) {
                ::close(c.fd);
                c.fd = -1;
            } else {
                ::shutdown(c.fd, SHUT_WR);
            }
        }
    }

    void run() {
        raw = (input.options & kRawPeer) != 0;
        base = rig->next_id;
        for (Client& c : input.clients) {
            model_client(&c, (input.options & kHugeLengths) != 0);
            if (c.accepted) c.id = base + accepted++;
            c.fd = connect_to_proxy();
            set_nonblocking(c.fd);
        }
        rig->next_id = base + accepted;

        // Requests first. A client without a whole request ends its stream at once, so that
        // the listener, which reads one request at a time, goes on to the next client.
        while (!repliesIn()) {
            for (Client& c : input.clients) {
                if (!c.accepted && !c.finddevs && !c.shut && c.sent == c.out.size()) {
                    c.shut = true;
                    ::shutdown(c.fd, SHUT_WR);
                }
            }
            pump();
            check(!peer_eof);
        }
        for (const Client& c : input.clients) {
            if (c.finddevs) check(c.in == expected_device_list());
        }

        // Then the peer's frames, to the clients that are in place now.
        size_t k = input.clients.size();
        for (auto& [choice, payload] : input.peer_chunks) {
            if (raw) {
                peer_out.push_back(choice);
                peer_out.insert(peer_out.end(), payload.begin(), payload.end());
                for (Client& c : input.clients) c.targeted = true;
                continue;
            }
            size_t pick = choice % (k + 2);
            int32_t handle = kStrangerId + choice;
            if (pick < k && input.clients[pick].accepted) {
                handle = input.clients[pick].id;
                input.clients[pick].frames.push_back(payload);
                input.clients[pick].targeted = true;
            } else if (pick == k + 1) {
                handle = -1 - choice;
            }
            Bytes frame = frame_bytes(handle, payload);
            peer_out.insert(peer_out.end(), frame.begin(), frame.end());
        }
        while ((peer_sent < peer_out.size() || !clientBytesOut()) && !peer_eof) pump();
        check(raw || !peer_eof);

        endClientStreams();
        while (!settled()) pump();
        check(raw || !peer_eof);
        for (Client& c : input.clients) {
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
    }
};

void teardown_at_exit() {
    if (rig) drop_rig();
}

// The proxy and its threads outlive each input, so libFuzzer's leak check after an input
// would judge objects that those threads are still using; it is left off. LeakSanitizer
// still checks the whole process at exit, after the exit handler has taken the proxy down.
void turn_off_per_input_leak_check(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char flag[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    turn_off_per_input_leak_check(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    set_transfer_context_maker_for_test(PCIE, make_listed<PCIE>);
    set_transfer_context_maker_for_test(USB_HOST, make_listed<USB_HOST>);
    // The payload pool and the log gate exist before the exit handler is registered, so
    // that they are still there when it takes the proxy down.
    QV::TransferBuffer::create(0, 16);
    get_transfer_log_level();
    rig = new Rig;
    rig->spec = "localabstract:qv-fuzz-proxy-" + std::to_string(getpid());
    atexit(teardown_at_exit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!rig->proxy) make_rig();
    Run run;
    run.input = parse(data, size);
    run.run();
    // Raw peer bytes may leave a frame half-written on the transport: start afresh.
    if (run.raw || run.peer_eof) drop_rig();
    return 0;
}
