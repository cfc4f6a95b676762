#include "usb_device/usb_udc.h"

#include <dirent.h>
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "log.h"

namespace {

char udc_name[64];

}  // namespace

const char* find_udc_name() {
    std::memset(udc_name, 0, sizeof(udc_name));
    DIR* dir = opendir(USB_UDC_CLASS_DIR);
    if (!dir) {
        TLOGE("could not open %s directory", USB_UDC_CLASS_DIR);
        return nullptr;
    }
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        TLOGD("find usb controller name = %s", entry->d_name);
        // The last entry wins; the buffer always keeps its closing zero byte.
        const size_t length = strnlen(entry->d_name, sizeof(udc_name) - 1);
        std::memcpy(udc_name, entry->d_name, length);
        udc_name[length] = '\0';
        found = true;
    }
    closedir(dir);
    return found ? udc_name : nullptr;
}

int write_udc(const char* name, const char* path) {
    FILE* file = std::fopen(path, "we");
    if (!file) {
        TLOGE("unable to open %s: %s", path, strerror(errno));
        return -1;
    }
    // The kernel judges the name when the text reaches it, at the flush or the close.
    const size_t length = std::strlen(name);
    bool written = std::fwrite(name, 1, length, file) == length && std::fflush(file) == 0;
    if (std::fclose(file) != 0) written = false;
    if (!written) TLOGE("unable to write %s", path);
    return 0;
}
