#include <android/hidl/base/1.0/IBase.h>
#include <unistd.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    if (_hidl_cb) _hidl_cb({descriptor});
    return Void();
}

Return<void> IBase::debug(const ::android::hardware::hidl_handle&, const hidl_vec<hidl_string>&) {
    return Void();
}

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    if (_hidl_cb) _hidl_cb(descriptor);
    return Void();
}

// This stand-in carries no released interface hashes: one zero hash per interface, as
// the platform reports for interfaces that are not frozen.
Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
    using Hash = ::android::hardware::hidl_array<uint8_t, 32>;
    if (_hidl_cb) _hidl_cb(hidl_vec<Hash>{Hash{}});
    return Void();
}

Return<void> IBase::setHALInstrumentation() {
    return Void();
}

// A passthrough object lives and dies with the caller's process: there is nothing to
// watch, so no recipient is ever registered.
Return<bool> IBase::linkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>&,
                                uint64_t) {
    return false;
}

Return<void> IBase::ping() {
    return Void();
}

Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    DebugInfo info;
    info.pid = getpid();
    info.ptr = 0;
    info.arch =
        sizeof(void*) == 8 ? DebugInfo::Architecture::IS_64BIT : DebugInfo::Architecture::IS_32BIT;
    if (_hidl_cb) _hidl_cb(info);
    return Void();
}

Return<void> IBase::notifySyspropsChanged() {
    return Void();
}

Return<bool> IBase::unlinkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>&) {
    return false;
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
