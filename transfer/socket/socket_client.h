// The socket client transport (SOCKET_CLIENT): connects to a socket spec and carries the
// socket framing over that connection.
#pragma once

#include <memory>
#include <vector>

#include "socket/socket_stream_device.h"
#include "transfer_context.h"

class SocketClientContext : public QV::TransferContext {
  public:
    SocketClientContext();
    ~SocketClientContext() override;
    // One new device, id "0", name "local:hopwire".
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override;
};

class SocketClientDevice : public SocketStreamDevice {
  public:
    SocketClientDevice();
    ~SocketClientDevice() override;

    // Connects to `spec` (which also becomes the name) or, for a null or empty spec, to the
    // name. The descriptor; 0 when open already (no new connection); -1 when it cannot
    // connect.
    int open(const char* spec) override;
};
