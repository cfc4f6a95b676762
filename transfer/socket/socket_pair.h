// SocketPairDevice: one end of the socket pair that joins the socket server transport to
// its proxy. Made only inside SocketServerDevice::open; the factory refuses SOCKET_PAIR.
// Opened with "fd:<n>", it adopts descriptor n unchanged.
#pragma once

#include "socket/socket_stream_device.h"

class SocketPairDevice : public SocketStreamDevice {
  public:
    // Id "0", name "SocketPair" until the server sets the end's index.
    SocketPairDevice();
    ~SocketPairDevice() override;

    // The adopted descriptor; 0 when open already; -1 when the spec breaks the "fd:" rule.
    int open(const char* spec) override;
};
