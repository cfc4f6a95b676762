/*
 * Ends a connection in two steps: close shuts it down once, and the destructor releases the
 * descriptor.
 */
#include "proxy/proxy_client.h"

#include <sys/socket.h>
#include <unistd.h>

ProxyClient::ProxyClient(const ClientRequest& request) : info(request) {}

ProxyClient::~ProxyClient() {
    if (info.fd >= 0) ::close(info.fd);
}

bool ProxyClient::close() {
    if (closing_.exchange(true, std::memory_order_acq_rel)) return false;
    ::shutdown(info.fd, SHUT_RDWR);
    // Set before the outbox is emptied, so that a thread pushing after the clear finds the client
    // closed and can clear again.
    closed.store(true, std::memory_order_release);
    outbox.clear();
    wake.notify();
    return true;
}
