// What the USB host transport's tests share: an empty fake bus and a log capture per
// test, and the check that the transport holds no libusb object once its devices are gone.
#pragma once

#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board_link.h"
#include "fake_libusb.h"
#include "log_capture.h"
#include "proxy_harness.h"
#include "usb_host/usb_host.h"

namespace qvtest {

// A board from fakeusb::ntb_board sits at usb:2207:0018:1:2 unless told otherwise: the
// location its log lines name.

inline fakeusb::AltSetting ntb_setting(std::vector<fakeusb::Endpoint> endpoints = {{0x01},
                                                                                   {0x81}}) {
    fakeusb::AltSetting setting;
    setting.endpoints = std::move(endpoints);
    return setting;
}

inline fakeusb::DeviceScript board_with(const std::string& serial,
                                        std::vector<fakeusb::Interface> interfaces) {
    fakeusb::DeviceScript script = fakeusb::ntb_board(serial);
    script.interfaces = std::move(interfaces);
    return script;
}

class UsbHostTest : public ::testing::Test {
  protected:
    void TearDown() override {
        devices.clear();
        EXPECT_TRUE(fakeusb::nothing_held()) << fakeusb::describe(fakeusb::held());
    }

    std::vector<std::shared_ptr<TransferInterface>> find() {
        devices = USBHostContext().findDevices();
        return devices;
    }

    // The only device the enumeration finds.
    std::shared_ptr<TransferInterface> findOne() {
        find();
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nullptr : devices[0];
    }

    USBHostDevice* host(const std::shared_ptr<TransferInterface>& device) {
        return static_cast<USBHostDevice*>(device.get());
    }

    bool logged(const std::string& text) { return log.has(text); }

    fakeusb::Bus bus;
    LogCapture log;
    std::vector<std::shared_ptr<TransferInterface>> devices;
};

}  // namespace qvtest
