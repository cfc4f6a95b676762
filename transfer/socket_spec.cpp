/*
 * Turns socket spec texts into connected or listening stream descriptors. Connecting and listening
 * both try "tcp:" first, where parse_tcp_spec splits the text and the network helpers open the
 * socket; other specs are matched against the table of local kinds, whose row gives the namespace
 * for the Unix-domain helpers. An "fd:" spec is only parsed here, so connecting or listening on
 * one ends as an unknown specification. The parsers share no state but the read-only table, and a
 * false result leaves its reason in *error.
 */
#include "socket_spec.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <climits>

#include "socket_utils.h"

namespace {

std::unordered_map<std::string, LocalSocketEntry>* make_local_socket_types() {
    // Never freed: the table lives until the process ends.
    return new std::unordered_map<std::string, LocalSocketEntry>{
        {"local", {LOCAL_NS_RESERVED, true}},
        {"localreserved", {LOCAL_NS_RESERVED, true}},
        {"localabstract", {LOCAL_NS_ABSTRACT, true}},
        {"localfilesystem", {LOCAL_NS_FILESYSTEM, true}},
    };
}

// The table row whose key and colon begin the socket spec, or null; *name receives the rest.
const std::pair<const std::string, LocalSocketEntry>* find_local_type(const std::string& spec,
                                                                      std::string* name) {
    for (const auto& row : *local_socket_types) {
        // The colon is part of the comparison, so "localabstract:x" does not match the row "local"
        // and at most one row can match. The map's unspecified order therefore has no effect.
        std::string prefix = row.first + ":";
        if (starts_with(spec, prefix)) {
            *name = spec.substr(prefix.size());
            return &row;
        }
    }
    return nullptr;
}

// "%d" of sscanf without its undefined behaviour on overflow: leading space and a sign,
// then digits up to the first other character. An overflowing value is out of every port
// range, so it is reported as not convertible.
bool scan_leading_int(const std::string& text, int* value) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // "80abc" gives 80 and "abc" fails because no digit was consumed. 99999999999 fits a long
    // long, so only the comparison with INT_MAX refuses it.
    if (end == text.c_str() || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// Turns off Nagle's algorithm so that short writes are not held back to be merged. The result is
// ignored: without the option the connection still works.
void set_nodelay(int fd) {
    int one = 1;
    fd_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

const std::unordered_map<std::string, LocalSocketEntry>* const local_socket_types =
    make_local_socket_types();

bool parse_spec_integer(const char* digits, int* value) {
    // The prefix is looked for at the very start, so "0x1F" is 31 and "010" is 10, but "-0x10" is
    // read in base 10, stops at the x and is refused.
    int base = (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) ? 16 : 10;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(digits, &end, base);
    // The test for leftover text is what lets parse_tcp_spec tell "5555" from "host:5555".
    if (errno != 0 || end == digits || v < INT_MIN || v > INT_MAX || *end != '\0') return false;
    *value = static_cast<int>(v);
    return true;
}

bool parse_fd_spec(const char* spec, int* fd, std::string* error) {
    // A null spec fails this test too, so the code below can use the pointer freely.
    if (!starts_with(spec, "fd:")) {
        *error = string_printf("specification is not fd: '%s'", spec ? spec : "");
        return false;
    }
    int value = 0;
    if (!parse_spec_integer(spec + 3, &value)) {
        *error = string_printf("missing fd in specification: '%s'", spec);
        return false;
    }
    // "fd:-1" is a well-formed integer, so it gets this message and not the one for a missing
    // number. *fd is written only on success.
    if (value < 0) {
        *error = string_printf("invalid pair fd: '%d'", value);
        return false;
    }
    *fd = value;
    return true;
}

bool is_loopback_host(const std::string& host) {
    return host.empty() || host == "localhost";
}

// The counts of colons and dots choose the form of the address. *host is cleared at once and may
// be changed even when the result is false.
bool parse_net_address(const std::string& address, std::string* host, int* port,
                       std::string* canonical, std::string* error) {
    host->clear();
    size_t colons = 0;
    size_t dots = 0;
    for (char c : address) {
        if (c == ':') colons++;
        if (c == '.') dots++;
    }

    bool bracketed = false;
    bool port_given = false;
    std::string port_text;
    if (starts_with(address, "[")) {
        // In "[::1]:5555" the match is at index 4, so the host is the 3 characters from index 1,
        // "::1", and the port text is "5555". Brackets without a port are refused.
        size_t first = address.find("]:");
        if (first == std::string::npos) {
            *error = string_printf("bad IPv6 address '%s'", address.c_str());
            return false;
        }
        *host = address.substr(1, first - 1);
        port_text = address.substr(address.rfind("]:") + 2);
        port_given = true;
        bracketed = true;
    } else if (dots == 0 && colons >= 2 && colons <= 7) {
        *host = address;
        bracketed = true;
    } else if (colons <= 1) {
        // "host:" still gives two pieces, so its empty port text is refused below rather than
        // treated as no port.
        std::vector<std::string> pieces = split_string(address, ":");
        *host = pieces[0];
        if (pieces.size() > 1) {
            port_text = pieces[1];
            port_given = true;
        }
    }

    // Catches ":5555" and also every address that fitted no form above, such as one with both dots
    // and two or more colons.
    if (host->empty()) {
        *error = string_printf("no host in '%s'", address.c_str());
        return false;
    }
    if (port_given) {
        int value = 0;
        // Port 0 is refused here, while the port-only form in parse_tcp_spec accepts it.
        if (!scan_leading_int(port_text, &value) || value < 1 || value > 65535) {
            *error =
                string_printf("bad port number '%s' in '%s'", port_text.c_str(), address.c_str());
            return false;
        }
        *port = value;
    }
    // *port is printed even when the address named none, so a caller that wants the canonical text
    // must set it beforehand.
    if (canonical != nullptr) {
        *canonical = string_printf(bracketed ? "[%s]:%d" : "%s:%d", host->c_str(), *port);
    }
    return true;
}

bool parse_tcp_spec(const std::string& spec, std::string* host, int* port, std::string* error) {
    if (!starts_with(spec, "tcp:")) {
        *error = string_printf("specification is not tcp: '%s'", spec.c_str());
        return false;
    }
    const char* rest = spec.c_str() + 4;
    std::string parsed_host;
    int parsed_port = 0;
    // A bare number is tried first: "tcp:5555" and "tcp:0x15B3" both give port 5555 with an empty
    // host. "tcp:70000" is a number as well, so it fails on its range and is not taken for a host
    // name.
    if (parse_spec_integer(rest, &parsed_port)) {
        if (parsed_port < 0 || parsed_port > 65535) {
            *error = string_printf("bad port number '%d'", parsed_port);
            return false;
        }
    } else {
        // Marks the port as not given. parse_net_address stores only 1 to 65535, so -1 afterwards
        // means that the text had a host alone.
        parsed_port = -1;
        if (!parse_net_address(rest, &parsed_host, &parsed_port, nullptr, error)) return false;
        if (parsed_port == -1) {
            *error = string_printf("missing port in specification: '%s'", spec.c_str());
            return false;
        }
    }
    if (host != nullptr) *host = std::move(parsed_host);
    if (port != nullptr) *port = parsed_port;
    return true;
}

int connect_socket_spec(const std::string& spec, std::string* error) {
    if (starts_with(spec, "tcp:")) {
        std::string host;
        int port = 0;
        if (!parse_tcp_spec(spec, &host, &port, error)) return -1;
        // The 0 passed for a named host means no time limit on the connect.
        int fd = is_loopback_host(host) ? connect_loopback(port, SOCK_STREAM, error)
                                        : connect_tcp_host(host, port, SOCK_STREAM, 0, error);
        if (fd >= 0) set_nodelay(fd);
        return fd;
    }
    std::string name;
    const auto* row = find_local_type(spec, &name);
    if (row == nullptr) {
        *error = string_printf("unknown socket specification '%s'", spec.c_str());
        return -1;
    }
    if (!row->second.available) {
        *error =
            string_printf("socket type %s is unavailable on this platform", row->first.c_str());
        return -1;
    }
    return connect_local(name.c_str(), row->second.ns, SOCK_STREAM, error);
}

int listen_socket_spec(const std::string& spec, std::string* error, int* resolved_port) {
    if (starts_with(spec, "tcp:")) {
        std::string host;
        int port = 0;
        if (!parse_tcp_spec(spec, &host, &port, error)) return -1;
        int fd;
        // An empty host means every address here, whereas connect_socket_spec takes it as
        // loopback; "tcp:localhost:5555" is the way to listen on loopback only.
        if (host.empty()) {
            fd = listen_any_address(port, SOCK_STREAM, error);
        } else if (host == "localhost") {
            fd = listen_loopback(port, SOCK_STREAM, error);
        } else {
            *error = "listening on specified hostname currently unsupported";
            return -1;
        }
        // The system picks the port during bind, so it can be asked for only now. For a fixed port
        // *resolved_port is left untouched.
        if (fd >= 0 && port == 0 && resolved_port != nullptr) *resolved_port = bound_port(fd);
        return fd;
    }
    std::string name;
    const auto* row = find_local_type(spec, &name);
    if (row == nullptr) {
        *error = string_printf("unknown socket specification '%s'", spec.c_str());
        return -1;
    }
    if (!row->second.available) {
        *error =
            string_printf("attempted to listen on unavailable socket type: '%s'", spec.c_str());
        return -1;
    }
    return listen_local(name.c_str(), row->second.ns, SOCK_STREAM, error);
}
