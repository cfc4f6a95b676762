/*
 * Prefix tests, printf-style formatting into a std::string, splitting on delimiter characters and
 * resolving symbolic links. The formatting and link helpers start with a fixed-size buffer and
 * move to a larger one when the result does not fit.
 */
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "socket_utils.h"

bool starts_with(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr) return false;
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool starts_with(const std::string& text, const char* prefix) {
    if (prefix == nullptr) return false;
    return strncmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return strncmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// args is read only through va_copy, because a vsnprintf pass uses up the list it is given and a
// long result needs a second pass.
void append_formatted(std::string* out, const char* format, va_list args) {
    char stack[1024];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(stack, sizeof(stack), format, copy);
    va_end(copy);
    if (n < 0) return;
    // n leaves out the terminator, so 1023 characters still fit in stack, while 1024 were cut and
    // take the heap path.
    if (n < static_cast<int>(sizeof(stack))) {
        out->append(stack, n);
        return;
    }
    size_t size = static_cast<size_t>(n) + 1;
    std::unique_ptr<char[]> heap(new char[size]);
    va_copy(copy, args);
    n = vsnprintf(heap.get(), size, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < size) out->append(heap.get(), n);
}

std::string string_printf(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    append_formatted(&out, format, args);
    va_end(args);
    return out;
}

std::vector<std::string> split_string(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t found = text.find_first_of(delimiters, start);
        if (found == std::string::npos) break;
        // Empty pieces are kept: "a,,b" split on "," gives "a", "" and "b".
        pieces.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool read_link(const std::string& path, std::string* target) {
    target->clear();
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        // readlink cuts a long target without an error, so a completely filled buffer counts as
        // possibly cut and is read again at double size.
        if (static_cast<size_t>(n) < buffer.size()) {
            target->assign(buffer.data(), n);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string executable_path() {
    std::string path;
    read_link("/proc/self/exe", &path);
    return path;
}
