/*
 * Turns an already open descriptor into a framed stream device by passing it to the base class,
 * which owns it once the spec has parsed.
 */
#include "socket/socket_pair.h"

#include <string>

#include "log.h"
#include "socket_spec.h"

SocketPairDevice::SocketPairDevice() : SocketStreamDevice(SOCKET_PAIR, TRANSFER_PEER_CLOSED) {
    setId("0");
    setName("SocketPair");
}

SocketPairDevice::~SocketPairDevice() = default;

int SocketPairDevice::open(const char* spec) {
    if (opened_) {
        TLOGW("Socket pair one has been opened!");
        return 0;
    }
    std::string error;
    int descriptor = -1;
    if (!parse_fd_spec(spec ? spec : "", &descriptor, &error)) {
        TLOGE("%s", error.c_str());
        return -1;
    }
    // On the error return above, the descriptor still belongs to the caller.
    return adopt(descriptor);
}
