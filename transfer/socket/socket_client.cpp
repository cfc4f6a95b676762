/*
 * Connects to a socket spec and hands the connected descriptor to the stream base class, which
 * from then on owns it and does the framing, reading, writing and closing.
 */
#include "socket/socket_client.h"

#include <string>

#include "log.h"
#include "socket_spec.h"

SocketClientContext::SocketClientContext() : QV::TransferContext(SOCKET_CLIENT) {}

SocketClientContext::~SocketClientContext() = default;

std::vector<std::shared_ptr<TransferInterface>> SocketClientContext::findDevices() {
    return {std::make_shared<SocketClientDevice>()};
}

SocketClientDevice::SocketClientDevice() : SocketStreamDevice(SOCKET_CLIENT, 0) {
    setId("0");
    setName("local:hopwire");
}

SocketClientDevice::~SocketClientDevice() = default;

int SocketClientDevice::open(const char* spec) {
    if (opened_) {
        TLOGW("Socket Client has been opened!");
        return 0;
    }
    // The name changes before the connection is tried, so after a failed open a null or empty spec
    // tries this one again.
    if (spec && *spec) setName(spec);
    std::string error;
    int descriptor = connect_socket_spec(name_, &error);
    if (descriptor < 0) {
        TLOGE("Cannot connect to server: %s", error.c_str());
        return -1;
    }
    return adopt(descriptor);
}
