// SoC identification: which system-on-chip the link layer runs on, read from the chip's
// nvmem cells, the device tree, sysfs and procfs. The PCIe transport asks it which end of
// the link this board plays. Nothing here logs, writes a file or keeps state.
//
// Every path is looked up below `root`: "" is the system itself. Tests name a folder that
// holds the same paths, since /proc/device-tree and the efuse cells cannot be made here.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// The chip number from the first source that names one: the efuse cell ("QV" and four
// nibble digits), the OTP cell ("TJ52" is 5912), the digits of the device tree's
// compatible strings, of /sys/devices/system/cpu/soc, of .../socid, and last those of the
// "Hardware" line of /proc/cpuinfo. 0 when no source names the chip.
int get_chip_number(const std::string& root = std::string());

// True when a compatible string of the device tree contains `pattern`; false when the
// device tree cannot be read.
bool is_compatible(const char* pattern, const std::string& root = std::string());

// Helpers of the two above.

// True when a string of the file (lines of NUL-separated strings; an empty string ends a
// line) contains `pattern`; false when the file cannot be opened.
bool file_contains(const char* path, const char* pattern);

// The value of the first string of a line with digits: its first four digits; the last
// line read decides, and a line without digits gives 0. 0 when the file cannot be opened.
int read_chip_digits(const char* path);

// getline(3): one line into *line (malloc'ed; 128 bytes first, doubled whenever fewer than
// 2 bytes remain), the newline kept and a NUL added. The bytes read; -1 at end of file
// with nothing read, on a read error, or when the buffer cannot grow (errno EINVAL for
// missing arguments, EOVERFLOW past the largest size, ENOMEM). NUL bytes are data.
ssize_t read_line(char** line, size_t* capacity, FILE* stream);

// This process may read the path; a null path is not readable.
bool is_readable(const char* path);
// Removes, in place, every character that is not an ASCII digit.
void keep_digits(char* text);
// Removes, in place, every white-space character.
void strip_spaces(char* text);

// The value of the last "Hardware" line of a cpuinfo file (key and value stripped of all
// white space; lines of up to 4095 characters). False when the file cannot be read or has
// no such line.
bool read_cpuinfo(const char* path, std::string* hardware);
