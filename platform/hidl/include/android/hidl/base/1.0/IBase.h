// android.hidl.base@1.0::IBase: the root of every HIDL interface. The virtual operations
// are declared in the interface's slot order, which callers built against the platform's
// interface library rely on; keep it.
#pragma once

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <functional>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

struct DebugInfo {
    enum class Architecture : int32_t {
        UNKNOWN = 0,
        IS_64BIT = 1,
        IS_32BIT = 2,
    };
    int32_t pid = 0;
    uint64_t ptr = 0;
    Architecture arch = Architecture::UNKNOWN;
};

struct IBase : virtual public ::android::RefBase {
    using hidl_string = ::android::hardware::hidl_string;
    template <typename T>
    using hidl_vec = ::android::hardware::hidl_vec<T>;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    static const char* descriptor;

    // Objects of this library are in the caller's process: passthrough, never remote.
    virtual bool isRemote() const { return false; }

    using interfaceChain_cb = std::function<void(const hidl_vec<hidl_string>& descriptors)>;
    virtual Return<void> interfaceChain(interfaceChain_cb _hidl_cb);

    virtual Return<void> debug(const ::android::hardware::hidl_handle& fd,
                               const hidl_vec<hidl_string>& options);

    using interfaceDescriptor_cb = std::function<void(const hidl_string& descriptor)>;
    virtual Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);

    using getHashChain_cb = std::function<void(
        const hidl_vec<::android::hardware::hidl_array<uint8_t, 32>>& hashchain)>;
    virtual Return<void> getHashChain(getHashChain_cb _hidl_cb);

    virtual Return<void> setHALInstrumentation();

    virtual Return<bool> linkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie);

    virtual Return<void> ping();

    using getDebugInfo_cb = std::function<void(const DebugInfo& info)>;
    virtual Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);

    virtual Return<void> notifySyspropsChanged();

    virtual Return<bool> unlinkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient);

    virtual ~IBase() {}
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
