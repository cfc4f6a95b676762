// android.hardware.fastboot@1.0::IFastboot: what the platform's fastboot service asks of
// the board. Its five methods follow IBase's slots in this order.
#pragma once

#include <android/hardware/fastboot/1.0/types.h>
#include <android/hidl/base/1.0/IBase.h>

#include <cstdint>
#include <functional>

namespace android {
namespace hardware {
namespace fastboot {
namespace V1_0 {

struct IFastboot : public ::android::hidl::base::V1_0::IBase {
    // Hides the base's member of the same name, so code in this struct must qualify IBase's to
    // reach it, as interfaceChain does for its second entry.
    static const char* descriptor;

    using getPartitionType_cb = std::function<void(FileSystemType type, const Result& result)>;
    // Declaration order fixes the virtual table slots: a method inserted before this one would
    // send callers built with another order to the wrong function. The answer travels through the
    // callback, as Return<void> carries no value.
    virtual Return<void> getPartitionType(const hidl_string& partitionName,
                                          getPartitionType_cb _hidl_cb) = 0;

    using doOemCommand_cb = std::function<void(const Result& result)>;
    virtual Return<void> doOemCommand(const hidl_string& oemCmd, doOemCommand_cb _hidl_cb) = 0;

    using getVariant_cb = std::function<void(const hidl_string& variant, const Result& result)>;
    virtual Return<void> getVariant(getVariant_cb _hidl_cb) = 0;

    using getOffModeChargeState_cb = std::function<void(bool state, const Result& result)>;
    virtual Return<void> getOffModeChargeState(getOffModeChargeState_cb _hidl_cb) = 0;

    using getBatteryVoltageFlashingThreshold_cb =
        std::function<void(int32_t batteryVoltage, const Result& result)>;
    virtual Return<void> getBatteryVoltageFlashingThreshold(
        getBatteryVoltageFlashingThreshold_cb _hidl_cb) = 0;

    // These three override IBase's virtuals and reuse its slots, so they add none after the five
    // above. An implementation that doesn't override them reports this interface's name and chain.
    Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
};

}  // namespace V1_0
}  // namespace fastboot
}  // namespace hardware
}  // namespace android
