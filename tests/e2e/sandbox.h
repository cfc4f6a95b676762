// The private file system view of an end-to-end test binary. The test process moves into
// a mount namespace of its own once, before any test runs, and changes its root to a
// tmpfs that re-binds every top-level folder of the host except /dev and /vendor:
//
//   /dev     a tmpfs with the few device nodes programs need (null, zero, random, urandom)
//            and /dev/socket, so neither /dev/usb-ffs nor /dev/pcie-dev exists and the
//            server's AUTO open picks the socket server;
//   /vendor  a tmpfs the test fills (the runtime library file that MSG_VER probes).
//
// The servers that the tests start inherit this view, so the test (as client) and the
// server meet at /dev/socket/hopwire. Nothing of it is visible outside the binary.
#pragma once

#include <string>

namespace e2e {

// Enters the sandbox; false with *error when the process may not (not root, no
// namespaces). Call once, single-threaded, before any test.
bool enterSandbox(std::string* error);

// A fresh, empty /dev/socket (a new tmpfs over the previous one).
bool freshSocketDir();
// Empties /vendor; with `library` non-empty, copies it to /vendor/lib64/vazorerod.so.
bool resetVendor(const std::string& library);
// Creates /dev/pcie-dev as a plain file, which AUTO opens as the PCIe transport and
// whose first receive fails; removes it with `present` false.
bool setPcieDevice(bool present);

}  // namespace e2e
