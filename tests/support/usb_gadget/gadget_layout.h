// The files a USB gadget function stands on, laid out for a test in its private mount
// namespace (a root of its own, as tests/e2e/sandbox.h makes): /dev/usb-ffs/ntb with ep0 a
// regular file that keeps what is written into it and ep1 and ep2 FIFOs, the controllers
// under /sys/class/udc, and the configfs gadget's UDC file. Each call replaces all three
// trees with fresh tmpfs mounts.
#pragma once

#include <string>
#include <vector>

namespace qv_test {

constexpr const char* kFunctionDir = "/dev/usb-ffs/ntb";
constexpr const char* kEp0 = "/dev/usb-ffs/ntb/ep0";
constexpr const char* kEp1 = "/dev/usb-ffs/ntb/ep1";
constexpr const char* kEp2 = "/dev/usb-ffs/ntb/ep2";
constexpr const char* kUdcFile = "/config/usb_gadget/g1/UDC";

struct GadgetLayout {
    bool function = true;  // /dev/usb-ffs/ntb and its ep0
    bool ep1 = true;
    bool ep2 = true;
    bool udc_class = true;                                 // /sys/class/udc
    std::vector<std::string> controllers{"fe800000.usb"};  // its entries, made in this order
    bool gadget = true;                                    // /config/usb_gadget/g1 and UDC
    bool udc_refuses = false;  // UDC is /dev/full: opens, and refuses the name at the flush
};

// Lays out `layout`; false with *error when a step failed.
bool makeGadgetLayout(const GadgetLayout& layout, std::string* error);

// The entries of /sys/class/udc in the order a directory read yields them.
std::vector<std::string> udcListing();

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace qv_test
