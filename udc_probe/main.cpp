// udc_probe: publishes the board's USB device controller in "sys.usb.controller", where
// the platform's USB configuration picks it up. Runs once; the exit status is always 0.
#include <android-base/properties.h>
#include <android/log.h>
#include <dirent.h>

#include <cstring>

namespace {

constexpr const char* kUdcClassDir = "/sys/class/udc";
constexpr const char* kControllerProperty = "sys.usb.controller";
// The kernel's software-only controller, present on boards built with dummy_hcd; it never
// drives the real port.
constexpr const char* kDummyController = "dummy_udc.0";
constexpr const char* kLogTag = "QelvarAndroidUSB";

#define UDC_LOGI(...) __android_log_print(ANDROID_LOG_INFO, kLogTag, __VA_ARGS__)

class DirHandle {
  public:
    explicit DirHandle(DIR* dir) : dir_(dir) {}
    ~DirHandle() {
        if (dir_) closedir(dir_);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

bool is_skipped(const char* name) {
    return name[0] == '.' || strcmp(name, kDummyController) == 0;
}

}  // namespace

int main() {
    DirHandle dir(opendir(kUdcClassDir));
    if (!dir.get()) return 0;
    // The first suitable entry in the kernel's own order is the controller.
    while (struct dirent* entry = readdir(dir.get())) {
        if (is_skipped(entry->d_name)) continue;
        android::base::SetProperty(kControllerProperty, entry->d_name);
        UDC_LOGI("USB controller successfully detected: %s", entry->d_name);
        break;
    }
    return 0;
}
