// Socket specs: the short texts that name the endpoints of the socket transports
// ("tcp:5555", "tcp:host:port", "local:hopwire", "localabstract:x", "localfilesystem:/p",
// "fd:7"). Every operation that can fail returns -1 (or false) and replaces *error with a
// fixed text or the system's; nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "socket_utils_net.h"

// The local socket kinds, keyed by the prefix word without its colon. Filled before main
// and read-only afterwards.
struct LocalSocketEntry {
    LocalNamespace ns;
    bool available;
};
extern const std::unordered_map<std::string, LocalSocketEntry>* const local_socket_types;

int connect_socket_spec(const std::string& spec, std::string* error);
// When the socket spec's port is 0 the port the system chose is stored through `resolved_port`
// (may be null).
int listen_socket_spec(const std::string& spec, std::string* error, int* resolved_port);

// "tcp:<port>" (0-65535, empty host) or "tcp:<host>:<port>" (1-65535). Out-pointers for
// host and port may be null.
bool parse_tcp_spec(const std::string& spec, std::string* host, int* port, std::string* error);
// "host", "host:port", "[v6]:port" or a bare IPv6 address. `port` is left alone when the
// address names none; `canonical` (may be null) receives "host:port" or "[host]:port".
bool parse_net_address(const std::string& address, std::string* host, int* port,
                       std::string* canonical, std::string* error);
// True for the empty host and for exactly "localhost".
bool is_loopback_host(const std::string& host);

// A whole text as one integer: base 16 after "0x"/"0X", else 10, strtoll conventions,
// nothing left over, within the signed 32-bit range.
bool parse_spec_integer(const char* digits, int* value);
// The descriptor of an "fd:<n>" spec. On failure *error holds "specification is not fd:
// '%s'", "missing fd in specification: '%s'" or "invalid pair fd: '%d'".
bool parse_fd_spec(const char* spec, int* fd, std::string* error);
