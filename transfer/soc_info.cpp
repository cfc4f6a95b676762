#include "soc_info.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kEfuseCell = "/sys/devices/platform/ff690000.efuse/qelvar-efuse0/nvmem";
constexpr const char* kOtpCell = "/sys/bus/nvmem/devices/qelvar-otp0/nvmem";
constexpr const char* kCompatible = "/proc/device-tree/compatible";
constexpr const char* kCpuSoc = "/sys/devices/system/cpu/soc";
constexpr const char* kCpuSocId = "/sys/devices/system/cpu/socid";
constexpr const char* kCpuInfo = "/proc/cpuinfo";

constexpr char kVendorMark[2] = {'Q', 'V'};
// The chip-name magic as it lies in the cell, byte by byte: a multi-character literal
// would depend on the compiler and on the byte order.
constexpr char kOtpMagic[4] = {'T', 'J', '5', '2'};
constexpr int kOtpChip = 5912;
constexpr size_t kFirstLineSize = 128;
constexpr int kCpuInfoLineSize = 4096;
constexpr int kChipDigits = 4;

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The line buffer of read_line, released with its last line.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { free(data); }
};

// Calls `string` with each NUL-separated string of every line of the file, until it
// answers true (the rest of that line is skipped) or an empty string ends the line.
template <typename OnString>
void scan_strings(const char* path, OnString string) {
    File file(fopen(path, "re"));
    if (!file) return;
    LineBuffer line;
    ssize_t length;
    while ((length = read_line(&line.data, &line.capacity, file.get())) >= 0) {
        const char* end = line.data + length;
        // read_line ends the line with a NUL, so the last string is terminated too.
        for (const char* s = line.data; s < end; s += strlen(s) + 1) {
            if (*s == '\0' || string(s)) break;
        }
    }
}

// The first `count` ASCII digits of `text` as a decimal number (0 without digits).
int leading_digits_value(const char* text, int count) {
    int value = 0;
    for (; *text && count > 0; ++text) {
        if (*text < '0' || *text > '9') continue;
        value = value * 10 + (*text - '0');
        --count;
    }
    return value;
}

// All of `digits` as one decimal number. A number that does not fit an int names no
// chip: 0.
int digits_value(const char* digits) {
    int value = 0;
    for (; *digits; ++digits) {
        int digit = *digits - '0';
        if (value > (INT_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// The first 4 bytes of a readable cell; a shorter cell leaves the rest 0.
bool read_cell(const std::string& path, uint8_t cell[4]) {
    memset(cell, 0, 4);
    if (!is_readable(path.c_str())) return false;
    File file(fopen(path.c_str(), "rbe"));
    if (!file) return false;
    size_t got = fread(cell, 1, 4, file.get());
    (void)got;
    return true;
}

// Bytes 2 and 3 of the efuse cell, low nibble first: 0x21 0x43 is 1234.
int efuse_chip_number(uint8_t high, uint8_t low) {
    return 1000 * (high & 0x0f) + 100 * (high >> 4) + 10 * (low & 0x0f) + (low >> 4);
}

}  // namespace

int get_chip_number(const std::string& root) {
    uint8_t cell[4];
    if (read_cell(root + kEfuseCell, cell) && memcmp(cell, kVendorMark, 2) == 0) {
        int chip = efuse_chip_number(cell[2], cell[3]);
        if (chip != 0) return chip;
    }
    if (read_cell(root + kOtpCell, cell) && memcmp(cell, kOtpMagic, 4) == 0) return kOtpChip;
    for (const char* source : {kCompatible, kCpuSoc, kCpuSocId}) {
        std::string path = root + source;
        if (!is_readable(path.c_str())) continue;
        int chip = read_chip_digits(path.c_str());
        if (chip > 0) return chip;
    }
    std::string hardware;
    if (!read_cpuinfo((root + kCpuInfo).c_str(), &hardware)) return 0;
    // No name test follows: a name without digits never named a chip here, and one with
    // digits is answered by the digits.
    keep_digits(&hardware[0]);
    return digits_value(hardware.c_str());
}

bool is_compatible(const char* pattern, const std::string& root) {
    return file_contains((root + kCompatible).c_str(), pattern);
}

bool file_contains(const char* path, const char* pattern) {
    if (!path || !pattern) return false;
    bool found = false;
    scan_strings(path, [&](const char* s) {
        found = found || strstr(s, pattern) != nullptr;
        return found;
    });
    return found;
}

int read_chip_digits(const char* path) {
    if (!path) return 0;
    int result = 0;
    scan_strings(path, [&](const char* s) {
        result = leading_digits_value(s, kChipDigits);
        return result > 0;
    });
    return result;
}

ssize_t read_line(char** line, size_t* capacity, FILE* stream) {
    if (!line || !capacity || !stream) {
        errno = EINVAL;
        return -1;
    }
    if (!*line || *capacity == 0) {
        char* first = static_cast<char*>(realloc(*line, kFirstLineSize));
        if (!first) {
            errno = ENOMEM;
            return -1;
        }
        *line = first;
        *capacity = kFirstLineSize;
    }
    size_t used = 0;
    for (;;) {
        int c = getc(stream);
        if (c == EOF) {
            if (ferror(stream) || used == 0) return -1;
            break;
        }
        if (*capacity - used < 2) {
            if (*capacity > static_cast<size_t>(SSIZE_MAX) / 2) {
                errno = EOVERFLOW;
                return -1;
            }
            char* grown = static_cast<char*>(realloc(*line, *capacity * 2));
            if (!grown) {
                errno = ENOMEM;
                return -1;
            }
            *line = grown;
            *capacity *= 2;
        }
        (*line)[used++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    (*line)[used] = '\0';
    return static_cast<ssize_t>(used);
}

bool is_readable(const char* path) {
    return path && access(path, R_OK) == 0;
}

void keep_digits(char* text) {
    if (!text) return;
    char* out = text;
    for (const char* in = text; *in; ++in) {
        if (*in >= '0' && *in <= '9') *out++ = *in;
    }
    *out = '\0';
}

void strip_spaces(char* text) {
    if (!text) return;
    char* out = text;
    for (const char* in = text; *in; ++in) {
        if (!isspace(static_cast<unsigned char>(*in))) *out++ = *in;
    }
    *out = '\0';
}

bool read_cpuinfo(const char* path, std::string* hardware) {
    File file(path ? fopen(path, "re") : nullptr);
    if (!file) return false;
    bool found = false;
    char line[kCpuInfoLineSize];
    while (fgets(line, sizeof(line), file.get())) {
        char* colon = strchr(line, ':');
        // A line without ":" has no value; "Hardware:" alone has an empty one.
        if (!colon) continue;
        *colon = '\0';
        char* value = colon + 1;
        value[strcspn(value, "\n")] = '\0';
        strip_spaces(line);
        if (strcmp(line, "Hardware") != 0) continue;
        strip_spaces(value);
        if (hardware) *hardware = value;
        found = true;
    }
    return found;
}
