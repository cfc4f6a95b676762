// The socket functions beneath the socket spec operations: loopback and named-host TCP, TCP on
// every address, and Unix-domain sockets in three namespaces. Stream sockets only in this
// system (callers pass SOCK_STREAM as `type`). Results are a descriptor or -1; the
// functions with an `error` argument replace its text on failure and leave it alone on
// success.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

enum LocalNamespace : int32_t {
    LOCAL_NS_ABSTRACT = 0,    // Linux abstract name, no file
    LOCAL_NS_RESERVED = 1,    // the socket file "/dev/socket/<name>"
    LOCAL_NS_FILESYSTEM = 2,  // the socket file <name>
};

// IPv4 loopback client bound to 127.0.0.1:0, then one IPv6 attempt.
int connect_loopback(int port, int type, std::string* error);
int try_loopback_client(bool ipv6, int port, int type, std::string* error);
// IPv4 loopback server (backlog 128); IPv6 only when IPv4 is missing on this machine.
int listen_loopback(int port, int type, std::string* error);
int try_loopback_server(bool ipv6, int port, int type, std::string* error);
void loopback_address_v4(sockaddr_storage* address, socklen_t* length, int port);
void loopback_address_v6(sockaddr_storage* address, socklen_t* length, int port);

int listen_any_address(int port, int type, std::string* error);
// `timeout_seconds` 0 waits without limit.
int connect_tcp_host(const std::string& host, int port, int type, int timeout_seconds,
                     std::string* error);
int connect_local(const char* name, int ns, int type, std::string* error);
int listen_local(const char* name, int ns, int type, std::string* error);

// The resolver's result code goes through `lookup_result`.
int tcp_client_socket(const char* host, int port, int type, int timeout_seconds,
                      int* lookup_result);
// In6addr_any with the port, backlog 4.
int tcp_any_server_socket(int port, int type);
int unix_client_socket(const char* name, int ns, int type);
// Replaces a socket file left by an earlier run; the new file gets mode 0666.
int unix_server_socket(const char* name, int ns, int type);

// 0, or -1 for an unknown namespace or a name that does not fit in sun_path.
int make_local_address(const char* name, int ns, sockaddr_un* address, socklen_t* length);
// The local port of a socket, or -1 when getsockname fails.
int bound_port(int fd);
void set_error_from_errno(std::string* error);
