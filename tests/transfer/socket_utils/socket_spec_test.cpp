// The socket spec grammar: every rule, bound and error text, as tables of cases.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "socket_spec.h"
#include "socket_utils.h"

namespace {

// The ok flag decides which columns count: host and port for an accepted row, error for a refused
// one. The others hold nullptr or 0 and must stay uncompared, since comparing a std::string with a
// null pointer is undefined.
struct TcpCase {
    const char* spec;
    bool ok;
    const char* host;   // on success
    int port;           // on success
    const char* error;  // on failure
};

// Holds no state of its own; gtest makes a separate test from each row, so one failing spec does
// not hide the rows after it.
class TcpSpecTest : public testing::TestWithParam<TcpCase> {};

TEST_P(TcpSpecTest, ParsesOrNamesTheFault) {
    const TcpCase& c = GetParam();
    // The presets are values that no row expects, and -7 is no port, so the "unchanged" checks
    // below prove that a refusal writes neither host nor port and that a success leaves the error
    // text alone.
    std::string host = "unchanged";
    int port = -7;
    std::string error = "unchanged";
    ASSERT_EQ(parse_tcp_spec(c.spec, &host, &port, &error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(error, "unchanged");
    } else {
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(host, "unchanged");
        EXPECT_EQ(port, -7);
    }
}

// A number that fits 32 bits is judged as a lone port, so 65536 gets the short text "bad port
// number '65536'"; other text goes on as host and port, where the message also quotes the address.
// Port 0 passes only without a host. After a host the number may have a tail, so "80x" gives 80,
// but "x80" has no leading digits and fails. "::1" is a complete host with no port, hence "missing
// port".
INSTANTIATE_TEST_SUITE_P(
    Table, TcpSpecTest,
    testing::Values(
        // Port only: 0 to 65535, base 16 after 0x, strtoll white space and sign.
        TcpCase{"tcp:0", true, "", 0, nullptr}, TcpCase{"tcp:5555", true, "", 5555, nullptr},
        TcpCase{"tcp:65535", true, "", 65535, nullptr}, TcpCase{"tcp:0x10", true, "", 16, nullptr},
        TcpCase{"tcp:0X1f", true, "", 31, nullptr}, TcpCase{"tcp: 80", true, "", 80, nullptr},
        TcpCase{"tcp:+80", true, "", 80, nullptr},
        TcpCase{"tcp:65536", false, nullptr, 0, "bad port number '65536'"},
        TcpCase{"tcp:-1", false, nullptr, 0, "bad port number '-1'"},
        TcpCase{"tcp:2147483647", false, nullptr, 0, "bad port number '2147483647'"},
        TcpCase{"tcp:-2147483648", false, nullptr, 0, "bad port number '-2147483648'"},
        // Beyond 32 bits the number is no port and the text is read as a host.
        TcpCase{"tcp:2147483648", false, nullptr, 0,
                "missing port in specification: 'tcp:2147483648'"},
        TcpCase{"tcp:0x", false, nullptr, 0, "missing port in specification: 'tcp:0x'"},
        TcpCase{"tcp:", false, nullptr, 0, "no host in ''"},
        // Host and port: 1 to 65535 through parse_net_address.
        TcpCase{"tcp:localhost:5037", true, "localhost", 5037, nullptr},
        TcpCase{"tcp:127.0.0.1:1", true, "127.0.0.1", 1, nullptr},
        TcpCase{"tcp:10.0.0.2:65535", true, "10.0.0.2", 65535, nullptr},
        TcpCase{"tcp:[::1]:80", true, "::1", 80, nullptr},
        TcpCase{"tcp:[fe80::1]:5555", true, "fe80::1", 5555, nullptr},
        TcpCase{"tcp:host:80x", true, "host", 80, nullptr},
        TcpCase{"tcp:host: 80", true, "host", 80, nullptr},
        TcpCase{"tcp:localhost:0", false, nullptr, 0, "bad port number '0' in 'localhost:0'"},
        TcpCase{"tcp:localhost:65536", false, nullptr, 0,
                "bad port number '65536' in 'localhost:65536'"},
        TcpCase{"tcp:localhost:", false, nullptr, 0, "bad port number '' in 'localhost:'"},
        TcpCase{"tcp:host:x80", false, nullptr, 0, "bad port number 'x80' in 'host:x80'"},
        TcpCase{"tcp:host:99999999999", false, nullptr, 0,
                "bad port number '99999999999' in 'host:99999999999'"},
        TcpCase{"tcp:localhost", false, nullptr, 0,
                "missing port in specification: 'tcp:localhost'"},
        TcpCase{"tcp:::1", false, nullptr, 0, "missing port in specification: 'tcp:::1'"},
        TcpCase{"tcp:[::1]", false, nullptr, 0, "bad IPv6 address '[::1]'"},
        TcpCase{"tcp:[", false, nullptr, 0, "bad IPv6 address '['"},
        TcpCase{"tcp:[]:80", false, nullptr, 0, "no host in '[]:80'"},
        TcpCase{"tcp:1.2.3.4:5:6", false, nullptr, 0, "no host in '1.2.3.4:5:6'"},
        TcpCase{"tcp::80", false, nullptr, 0, "no host in ':80'"},
        TcpCase{"tcp:1:2:3:4:5:6:7:8:9", false, nullptr, 0, "no host in '1:2:3:4:5:6:7:8:9'"},
        TcpCase{"udp:1", false, nullptr, 0, "specification is not tcp: 'udp:1'"},
        TcpCase{"TCP:1", false, nullptr, 0, "specification is not tcp: 'TCP:1'"},
        TcpCase{" tcp:1", false, nullptr, 0, "specification is not tcp: ' tcp:1'"}));

// A caller may want only the verdict: with null host and port pointers, parsing still tells a good
// spec from a bad one and still fills in the error text.
TEST(TcpSpec, OutPointersMayBeNull) {
    std::string error;
    EXPECT_TRUE(parse_tcp_spec("tcp:host:9", nullptr, nullptr, &error));
    EXPECT_FALSE(parse_tcp_spec("tcp:host", nullptr, nullptr, &error));
    EXPECT_EQ(error, "missing port in specification: 'tcp:host'");
}

// The last column has two meanings: the canonical form when ok is true, the error text when it is
// false.
struct NetCase {
    const char* address;
    bool ok;
    const char* host;
    int port;  // -1: the address names no port and the preset stays
    const char* canonical_or_error;
};

class NetAddressTest : public testing::TestWithParam<NetCase> {};

TEST_P(NetAddressTest, SplitsHostPortAndCanonicalForm) {
    const NetCase& c = GetParam();
    std::string host = "stale";
    // The parser writes a port only when the address names one, so a caller's preset works as the
    // default. With -1 here, "example" keeps -1, and the canonical form prints that preset too,
    // giving "example:-1".
    int port = -1;
    std::string canonical = "unchanged";
    std::string error;
    ASSERT_EQ(parse_net_address(c.address, &host, &port, &canonical, &error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(canonical, c.canonical_or_error);
    } else {
        EXPECT_EQ(error, c.canonical_or_error);
        // A refusal leaves canonical and port as they were. The host is not checked here because
        // it follows another rule, tested in ClearsHostOnFailureAndAcceptsNullCanonical.
        EXPECT_EQ(canonical, "unchanged");
        EXPECT_EQ(port, -1);
    }
}

// Without brackets, one colon separates host and port, while an address such as "fe80::1" is all
// host; its canonical form gains brackets so that the port stays distinct. Eight groups are
// accepted and nine refused, and the mixed form with a dotted IPv4 tail is refused as well. A
// bracketed host needs "]:" after it, so "[::1]80" fails.
INSTANTIATE_TEST_SUITE_P(
    Table, NetAddressTest,
    testing::Values(NetCase{"example:80", true, "example", 80, "example:80"},
                    NetCase{"example", true, "example", -1, "example:-1"},
                    NetCase{"1.2.3.4:8080", true, "1.2.3.4", 8080, "1.2.3.4:8080"},
                    NetCase{"[::1]:80", true, "::1", 80, "[::1]:80"},
                    // Host up to the first "]:", port after the last one.
                    NetCase{"[a]:1]:2", true, "a", 2, "[a]:2"},
                    NetCase{"fe80::1", true, "fe80::1", -1, "[fe80::1]:-1"},
                    NetCase{"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8", -1, "[1:2:3:4:5:6:7:8]:-1"},
                    NetCase{"", false, nullptr, -1, "no host in ''"},
                    NetCase{"[", false, nullptr, -1, "bad IPv6 address '['"},
                    NetCase{"[::1]80", false, nullptr, -1, "bad IPv6 address '[::1]80'"},
                    NetCase{"::ffff:1.2.3.4", false, nullptr, -1, "no host in '::ffff:1.2.3.4'"},
                    NetCase{"1:2:3:4:5:6:7:8:9", false, nullptr, -1,
                            "no host in '1:2:3:4:5:6:7:8:9'"},
                    NetCase{"h:0", false, nullptr, -1, "bad port number '0' in 'h:0'"},
                    NetCase{"[::1]:-5", false, nullptr, -1, "bad port number '-5' in '[::1]:-5'"}));

TEST(NetAddress, ClearsHostOnFailureAndAcceptsNullCanonical) {
    std::string host = "stale";
    int port = 3;
    std::string error;
    // An address with nothing before the colon has no host. The old "stale" is wiped even though
    // the call fails, so a caller must not count on its earlier host surviving.
    EXPECT_FALSE(parse_net_address(":9", &host, &port, nullptr, &error));
    EXPECT_EQ(host, "");
    EXPECT_TRUE(parse_net_address("h:9", &host, &port, nullptr, &error));
    EXPECT_EQ(port, 9);
}

// The rule compares text and resolves nothing: numeric loopback addresses, other letter case and a
// trailing space all give false.
TEST(LoopbackHost, OnlyEmptyAndExactlyLocalhost) {
    EXPECT_TRUE(is_loopback_host(""));
    EXPECT_TRUE(is_loopback_host("localhost"));
    EXPECT_FALSE(is_loopback_host("127.0.0.1"));
    EXPECT_FALSE(is_loopback_host("::1"));
    EXPECT_FALSE(is_loopback_host("LOCALHOST"));
    EXPECT_FALSE(is_loopback_host("localhost "));
}

struct IntegerCase {
    const char* text;
    bool ok;
    int value;
};

// The number must reach the end of the text: leading white space is skipped, as strtoll does, but
// "12 " and "12a" leave something over and fail. Results outside 32 bits are refused rather than
// cut down.
TEST(SpecInteger, WholeTextRule) {
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so a
    // minus sign in front of it would act on a wider type.
    const IntegerCase cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"0x7", true, 7},
        {"0XfF", true, 255},
        {"-3", true, -3},
        {" \t12", true, 12},
        {"010", true, 10},  // base 10 unless "0x": no octal
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"", false, 0},
        {" ", false, 0},
        {"12 ", false, 0},
        {"12a", false, 0},
        {"0x", false, 0},
        {"0xg", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},  // ERANGE from strtoll
        {" 0x10", false, 0},                 // hex only right after the prefix
    };
    for (const IntegerCase& c : cases) {
        // The preset is not checked after a refusal, so this table promises nothing about the
        // output value in that case.
        int value = -99;
        // The quotes in the message keep the empty and blank texts visible when a row fails.
        EXPECT_EQ(parse_spec_integer(c.text, &value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// Two kinds of refusal are kept apart. "fd:-1" is a readable number that cannot be a descriptor
// and gets "invalid pair fd"; "fd:3x" is no number at all and counts as missing. So does
// 4294967296, which would become 0 if it were cut to 32 bits.
TEST(FdSpec, DescriptorRule) {
    struct Case {
        const char* spec;
        int fd;  // -1: refused
        const char* error;
    };
    const Case cases[] = {
        {"fd:0", 0, nullptr},
        {"fd:7", 7, nullptr},
        {"fd:0x7", 7, nullptr},
        {"fd:2147483647", 2147483647, nullptr},
        {"fd:-1", -1, "invalid pair fd: '-1'"},
        {"fd:", -1, "missing fd in specification: 'fd:'"},
        {"fd:3x", -1, "missing fd in specification: 'fd:3x'"},
        {"fd:4294967296", -1, "missing fd in specification: 'fd:4294967296'"},
        {"tcp:1", -1, "specification is not fd: 'tcp:1'"},
        {"FD:1", -1, "specification is not fd: 'FD:1'"},
    };
    for (const Case& c : cases) {
        // Differs from the table's -1 marker, so a parser that stored -1 on refusal would be
        // caught by the check below.
        int fd = -42;
        std::string error;
        bool ok = parse_fd_spec(c.spec, &fd, &error);
        EXPECT_EQ(ok, c.fd >= 0) << c.spec;
        if (ok) {
            EXPECT_EQ(fd, c.fd) << c.spec;
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(fd, -42) << c.spec;
        }
    }
    std::string error;
    int fd = -42;
    // A null spec must be refused, not read. Only the text up to the opening quote is compared,
    // which leaves open how the null itself is printed.
    EXPECT_FALSE(parse_fd_spec(nullptr, &fd, &error));
    EXPECT_TRUE(starts_with(error, "specification is not fd: '")) << error;
}

TEST(LocalSocketTypes, FourRowsAllAvailable) {
    // Fixing the size first means that an added key fails the test even though the loop looks up
    // only known ones. "local" and "localreserved" share a namespace, so four keys lead to three
    // namespaces.
    ASSERT_EQ(local_socket_types->size(), 4u);
    struct Row {
        const char* key;
        LocalNamespace ns;
    };
    for (Row row :
         {Row{"local", LOCAL_NS_RESERVED}, Row{"localreserved", LOCAL_NS_RESERVED},
          Row{"localabstract", LOCAL_NS_ABSTRACT}, Row{"localfilesystem", LOCAL_NS_FILESYSTEM}}) {
        auto it = local_socket_types->find(row.key);
        // Must stop the test here, because the next lines dereference the iterator and the end
        // iterator may not be dereferenced.
        ASSERT_NE(it, local_socket_types->end()) << row.key;
        EXPECT_EQ(it->second.ns, row.ns) << row.key;
        EXPECT_TRUE(it->second.available) << row.key;
    }
    // Fixes the numbers at compile time, so reordering the enum breaks the build.
    // UnknownNamespaceFails depends on them too, as it takes -1 and 3 for values outside the
    // range.
    static_assert(LOCAL_NS_ABSTRACT == 0 && LOCAL_NS_RESERVED == 1 && LOCAL_NS_FILESYSTEM == 2);
    static_assert(sizeof(LocalNamespace) == 4);
}

// Refusals that both spec operations make before any socket exists.
TEST(SpecOperations, RefusalsCarryTheirTexts) {
    struct Case {
        const char* spec;
        const char* connect_error;
        const char* listen_error;
    };
    // Prefixes count with their colon, so "local" alone and "localx:abc" are both unknown. "fd:3"
    // is unknown here as well, although parse_fd_spec accepts that form: connecting and listening
    // do not take descriptors.
    const Case cases[] = {
        {"localx:abc", "unknown socket specification 'localx:abc'",
         "unknown socket specification 'localx:abc'"},
        {"udp:1", "unknown socket specification 'udp:1'", "unknown socket specification 'udp:1'"},
        {"local", "unknown socket specification 'local'", "unknown socket specification 'local'"},
        {"", "unknown socket specification ''", "unknown socket specification ''"},
        {"fd:3", "unknown socket specification 'fd:3'", "unknown socket specification 'fd:3'"},
        {"tcp:65536", "bad port number '65536'", "bad port number '65536'"},
        {"tcp:localhost", "missing port in specification: 'tcp:localhost'",
         "missing port in specification: 'tcp:localhost'"},
        {"tcp:localhost:0", "bad port number '0' in 'localhost:0'",
         "bad port number '0' in 'localhost:0'"},
        {"tcp:[::1]", "bad IPv6 address '[::1]'", "bad IPv6 address '[::1]'"},
        {"tcp:1.2.3.4:5:6", "no host in '1.2.3.4:5:6'", "no host in '1.2.3.4:5:6'"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(connect_socket_spec(c.spec, &error), -1) << c.spec;
        EXPECT_EQ(error, c.connect_error);
        // Emptied between the calls so that the text left by connecting cannot pass for the one
        // expected from listening.
        error.clear();
        int port = -5;
        EXPECT_EQ(listen_socket_spec(c.spec, &error, &port), -1) << c.spec;
        EXPECT_EQ(error, c.listen_error);
        // A refused listen must not report a port; -5 could not come from a real socket.
        EXPECT_EQ(port, -5);
    }
}

TEST(SpecOperations, ListenOnlyOnEveryAddressOrLocalhost) {
    for (const char* spec : {"tcp:127.0.0.1:5555", "tcp:[::1]:5555", "tcp:example:1"}) {
        std::string error;
        EXPECT_EQ(listen_socket_spec(spec, &error, nullptr), -1) << spec;
        EXPECT_EQ(error, "listening on specified hostname currently unsupported");
    }
}

// Rows give a length instead of a name, because the limits depend on the byte count alone; the
// test builds the name.
struct AddressCase {
    LocalNamespace ns;
    size_t name_length;
    bool fits;
};

class LocalAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(LocalAddressTest, PathBytesAndLength) {
    const AddressCase& c = GetParam();
    std::string name(c.name_length, 'n');
    // A different first letter shows where the copy begins, which a run of equal letters would
    // hide. The guard is for the row of length 0, where front() would be undefined.
    if (!name.empty()) name.front() = 'a';
    sockaddr_un address;
    // Fills the address with non-zero bytes so that the zeros checked at the end must come from
    // make_local_address and not from a lucky stack.
    memset(&address, 0x5a, sizeof(address));
    socklen_t length = 12345;
    int rc = make_local_address(name.c_str(), c.ns, &address, &length);
    if (!c.fits) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(length, 12345u);
        // After a refusal only the result, errno and the untouched length are defined by this
        // test; the bytes of the address are not looked at.
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    const char* path = address.sun_path;
    const size_t capacity = sizeof(address.sun_path);
    std::string expected;
    // The 3 in each length is the two-byte family plus one NUL: the leading one of an abstract
    // name, or the terminator of a path. An empty abstract name therefore has length 3.
    switch (c.ns) {
        case LOCAL_NS_ABSTRACT:
            expected = std::string(1, '\0') + name;
            EXPECT_EQ(length, name.size() + 3);
            break;
        // The prefix takes 12 bytes, so a name of 95 gives 12 + 95 + 1 = 108, exactly the size of
        // sun_path on Linux, and a name of 96 no longer fits.
        case LOCAL_NS_RESERVED:
            expected = "/dev/socket/" + name;
            EXPECT_EQ(length, 12 + name.size() + 3);
            break;
        case LOCAL_NS_FILESYSTEM:
            expected = name;
            EXPECT_EQ(length, name.size() + 3);
            break;
    }
    // Built with an explicit size because an abstract path starts with NUL, and a comparison as C
    // strings would end before the first letter.
    EXPECT_EQ(std::string(path, expected.size()), expected);
    // The rest of the address is zeroed, so a path is NUL-terminated.
    for (size_t i = expected.size(); i < capacity; ++i) {
        ASSERT_EQ(path[i], '\0') << "byte " << i;
    }
}

// Each namespace is tried on both sides of its limit: 107 and 108 bytes for abstract names and
// paths, 95 and 96 for reserved names, which share the space with their prefix.
INSTANTIATE_TEST_SUITE_P(Table, LocalAddressTest,
                         testing::Values(AddressCase{LOCAL_NS_ABSTRACT, 0, true},
                                         AddressCase{LOCAL_NS_ABSTRACT, 7, true},
                                         AddressCase{LOCAL_NS_ABSTRACT, 107, true},
                                         AddressCase{LOCAL_NS_ABSTRACT, 108, false},
                                         AddressCase{LOCAL_NS_RESERVED, 7, true},
                                         AddressCase{LOCAL_NS_RESERVED, 95, true},
                                         AddressCase{LOCAL_NS_RESERVED, 96, false},
                                         AddressCase{LOCAL_NS_FILESYSTEM, 1, true},
                                         AddressCase{LOCAL_NS_FILESYSTEM, 107, true},
                                         AddressCase{LOCAL_NS_FILESYSTEM, 108, false},
                                         AddressCase{LOCAL_NS_FILESYSTEM, 4000, false}));

TEST(LocalAddress, UnknownNamespaceFails) {
    sockaddr_un address;
    socklen_t length = 0;
    // The parameter accepts a plain int, so values outside the enum can reach the function. They
    // must give EINVAL, and errno is reset each time so that an earlier round cannot supply it.
    for (int ns : {-1, 3, 1000}) {
        errno = 0;
        EXPECT_EQ(make_local_address("x", ns, &address, &length), -1) << ns;
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
