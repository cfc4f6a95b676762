// The socket server transport (SOCKET_SERVER), what an AUTO open picks on a board without a
// USB function or PCIe device. Its open makes a socket pair, hands end 0 to the embedded
// TransferClientProxy, which listens on the spec ("local:hopwire" by default) and carries
// its local clients' messages over that end, and keeps end 1 for itself: every read and
// write of this device goes to end 1.
#pragma once

#include <memory>
#include <vector>

#include "proxy/transfer_client_proxy.h"
#include "transfer_context.h"
#include "transfer_interface.h"

class SocketServerContext : public QV::TransferContext {
  public:
    SocketServerContext();
    ~SocketServerContext() override;
    // One new device, id "0", name "local:hopwire".
    std::vector<std::shared_ptr<TransferInterface>> findDevices() override;
};

class SocketServerDevice : public TransferInterface {
  public:
    // Constructing the proxy makes the process ignore SIGCHLD.
    SocketServerDevice();
    ~SocketServerDevice() override;

    // 0 when the pair is made, the proxy attached and listening; 0 when open already; -1
    // when the pair cannot be made or the proxy refuses it.
    int open(const char* spec) override;
    // Closes the proxy (end 0 and its clients) and drops end 1. Always 0.
    int close() override;
    int reserved() override { return 0; }
    // What end 1 returns; -1 while closed.
    int write(std::shared_ptr<QV::TransferBuffer>* buffer) override;
    int read(std::shared_ptr<QV::TransferBuffer>* out) override;
    // Written to end 1 is not yet with the local client: the proxy says when it is.
    int waitDelivered(int handle, uint64_t seqnum, int wait_ms) override;

    TransferClientProxy client_proxy;
    // End 1 of the pair; empty while closed. Read and replaced through std::atomic_load
    // and std::atomic_store: the receive thread reads while the owner may close.
    std::shared_ptr<TransferInterface> pair_end;

  private:
    std::shared_ptr<TransferInterface> currentEnd() const { return std::atomic_load(&pair_end); }
};
