// qvclient: the client side of the transfer proxy's local protocol, for tools and tests.
//
//   qvclient::ProxyConnection conn;
//   std::string error;
//   if (conn.connect("local:hopwire", &error) != 0) ...   // request sent, reply 0 read
//   conn.sendMessage(bytes, length);                       // one message for the peer
//   std::vector<uint8_t> reply;
//   int n = conn.recvMessage(&reply);                      // one message from the peer
//
//   std::vector<DeviceRecord> devices;
//   qvclient::list_devices("local:hopwire", &devices, &error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/client_request.h"

namespace qvclient {

constexpr const char* kDefaultSpec = "local:hopwire";

class ProxyConnection {
  public:
    ProxyConnection() = default;
    ~ProxyConnection();

    // Connects to the proxy at `spec`, sends the 48-byte request (type and request text
    // are only read by a stand-alone proxy) and reads the 4-byte reply. Returns the reply
    // (0 accepted) with the connection kept open, or -1 with *error set and the connection
    // closed (also when the proxy refused the client).
    int connect(const std::string& spec, std::string* error, int type = 0,
                const std::string& request_text = std::string());
    // Sends one message: its length as a signed 32-bit value, then the bytes. 0, or -1
    // (length 0 or above 2^31 - 1, or the connection failed).
    int sendMessage(const void* data, size_t length);
    // Receives one message into *out. Its length (0 for the empty message with which the
    // proxy ends the connection), or -1 when the connection ended, timed out or failed.
    int recvMessage(std::vector<uint8_t>* out);
    // Bounds every later read (0 = wait for ever). 0, or -1.
    int setReceiveTimeout(int ms);
    void close();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    ProxyConnection(const ProxyConnection&) = delete;
    ProxyConnection& operator=(const ProxyConnection&) = delete;

  private:
    int fd_ = -1;
};

// Asks the proxy at `spec` for its device list ("cmd:finddevs"). The count of records
// placed in *out, or -1 with *error set.
int list_devices(const std::string& spec, std::vector<DeviceRecord>* out, std::string* error);

// Writes or reads exactly `length` bytes; false when the connection failed or ended first.
bool write_exact(int fd, const void* data, size_t length);
bool read_exact(int fd, void* data, size_t length);

}  // namespace qvclient
