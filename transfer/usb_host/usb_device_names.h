// How the USB host transport names an attached device: the location text of its log lines
// and the port path that becomes a USBHostDevice's name.
#pragma once

#include <libusb.h>

#include <string>

// "usb:%04x:%04x:%d:%d": vendor id, product id, bus number, device address.
std::string usb_location_text(libusb_device* device, const libusb_device_descriptor& descriptor);

// The port numbers from the root hub down, "1.4.2", cut at 27 characters; "<error>" when
// the device has more than 7 of them.
std::string usb_port_path(libusb_device* device);
