#include "Fastboot.h"

namespace android {
namespace hardware {
namespace fastboot {
namespace V1_0 {
namespace implementation {

// The platform's HIDL layer always passes a callback. An empty one gets no answer rather
// than an exception thrown through the interface: the method still returns success.

Return<void> Fastboot::getPartitionType(const hidl_string& /* partitionName */,
                                        getPartitionType_cb _hidl_cb) {
    Result result = {Status::SUCCESS, ""};
    if (_hidl_cb) _hidl_cb(FileSystemType::F2FS, result);
    return Void();
}

Return<void> Fastboot::doOemCommand(const hidl_string& /* oemCmd */, doOemCommand_cb _hidl_cb) {
    Result result = {Status::FAILURE_UNKNOWN, "Command not supported in default implementation"};
    if (_hidl_cb) _hidl_cb(result);
    return Void();
}

Return<void> Fastboot::getVariant(getVariant_cb _hidl_cb) {
    Result result = {Status::SUCCESS, ""};
    hidl_string variant = "NA";
    if (_hidl_cb) _hidl_cb(variant, result);
    return Void();
}

Return<void> Fastboot::getOffModeChargeState(getOffModeChargeState_cb _hidl_cb) {
    Result result = {Status::SUCCESS, ""};
    if (_hidl_cb) _hidl_cb(false, result);
    return Void();
}

Return<void> Fastboot::getBatteryVoltageFlashingThreshold(
    getBatteryVoltageFlashingThreshold_cb _hidl_cb) {
    Result result = {Status::SUCCESS, ""};
    if (_hidl_cb) _hidl_cb(0, result);
    return Void();
}

IFastboot* HIDL_FETCH_IFastboot(const char* /* name */) {
    return new Fastboot();
}

}  // namespace implementation
}  // namespace V1_0
}  // namespace fastboot
}  // namespace hardware
}  // namespace android
