// The board's USB device controller and the configfs gadget that binds to it: the
// controller's name comes from "/sys/class/udc", and writing it into the gadget's UDC
// attribute binds the gadget (only after the function's descriptors are written).
#pragma once

constexpr const char* USB_UDC_CLASS_DIR = "/sys/class/udc";
constexpr const char* USB_GADGET_UDC_PATH = "/config/usb_gadget/g1/UDC";

// The name of the last entry of "/sys/class/udc" in directory order (not "." or ".."),
// cut to 63 characters, in a process-wide 64-byte buffer; null when the folder cannot be
// opened or holds no entry.
const char* find_udc_name();

// Writes `name` without a line end into the file at `path`. 0, also when the write is
// refused (logged: the kernel may refuse only when the text is flushed or the file
// closed); -1 when the file cannot be opened.
int write_udc(const char* name, const char* path);
