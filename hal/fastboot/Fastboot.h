// The board's fastboot HAL: every query gets the default answer, whatever the partition
// or command; nothing is read from partitions, files, properties or hardware.
#pragma once

#include <android/hardware/fastboot/1.0/IFastboot.h>

namespace android {
namespace hardware {
namespace fastboot {
namespace V1_0 {
namespace implementation {

// Exported whole, like the factory: the interface methods are part of the library's
// interface too, although the passthrough loader itself needs only the factory.
struct __attribute__((visibility("default"))) Fastboot : public IFastboot {
    Return<void> getPartitionType(const hidl_string& partitionName,
                                  getPartitionType_cb _hidl_cb) override;
    Return<void> doOemCommand(const hidl_string& oemCmd, doOemCommand_cb _hidl_cb) override;
    Return<void> getVariant(getVariant_cb _hidl_cb) override;
    Return<void> getOffModeChargeState(getOffModeChargeState_cb _hidl_cb) override;
    Return<void> getBatteryVoltageFlashingThreshold(
        getBatteryVoltageFlashingThreshold_cb _hidl_cb) override;
};

// The passthrough loader's entry: a new object on every call; the caller's strong
// references decide its life.
extern "C" __attribute__((visibility("default"))) IFastboot* HIDL_FETCH_IFastboot(const char* name);

}  // namespace implementation
}  // namespace V1_0
}  // namespace fastboot
}  // namespace hardware
}  // namespace android
