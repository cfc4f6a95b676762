// Types of android.hardware.fastboot@1.0.
#pragma once

#include <hidl/HidlSupport.h>

#include <cstdint>

namespace android {
namespace hardware {
namespace fastboot {
namespace V1_0 {

enum class FileSystemType : uint8_t {
    RAW = 0,
    EXT4 = 1,
    F2FS = 2,
};

enum class Status : uint32_t {
    SUCCESS = 0,
    NOT_SUPPORTED = 1,
    INVALID_ARGUMENT = 2,
    FAILURE_UNKNOWN = 3,
};

struct Result {
    Status status = Status::SUCCESS;
    ::android::hardware::hidl_string message;
};

}  // namespace V1_0
}  // namespace fastboot
}  // namespace hardware
}  // namespace android
