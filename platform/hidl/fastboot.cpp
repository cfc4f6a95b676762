/*
 * Answers the caller's questions about the fastboot interface's name, ancestry and hashes through
 * the callback before returning; an empty callback is skipped and the call still succeeds.
 */
#include <android/hardware/fastboot/1.0/IFastboot.h>

namespace android {
namespace hardware {
namespace fastboot {
namespace V1_0 {

const char* IFastboot::descriptor = "android.hardware.fastboot@1.0::IFastboot";

Return<void> IFastboot::interfaceChain(interfaceChain_cb _hidl_cb) {
    if (_hidl_cb) _hidl_cb({descriptor, ::android::hidl::base::V1_0::IBase::descriptor});
    return Void();
}

Return<void> IFastboot::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    if (_hidl_cb) _hidl_cb(descriptor);
    return Void();
}

Return<void> IFastboot::getHashChain(getHashChain_cb _hidl_cb) {
    using Hash = ::android::hardware::hidl_array<uint8_t, 32>;
    // One hash for each name interfaceChain reports, in the same order, so the two lists must grow
    // together.
    if (_hidl_cb) _hidl_cb(hidl_vec<Hash>{Hash{}, Hash{}});
    return Void();
}

}  // namespace V1_0
}  // namespace fastboot
}  // namespace hardware
}  // namespace android
