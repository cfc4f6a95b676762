// Setting the gadget function up: which function the context finds, what goes into ep0,
// which controller the gadget is bound to, the bypass settings, the tries of the bulk
// endpoints, and what a reopen does again.
#include <android/log.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "expected_blocks.h"
#include "gadget_fixture.h"
#include "socket_utils.h"
#include "transfer_context.h"
#include "usb_device/usb_gadget.h"

namespace usb_gadget_test {
namespace {

using qv_test::GadgetLayout;
using qv_test::kEp0;
using qv_test::kEp1;
using qv_test::kEp2;
using qv_test::kFunctionDir;
using qv_test::kUdcFile;
using qv_test::readFile;

constexpr int kW = ANDROID_LOG_WARN;
constexpr int kE = ANDROID_LOG_ERROR;
constexpr int kD = ANDROID_LOG_DEBUG;
constexpr int kI = ANDROID_LOG_INFO;

using GadgetSetup = GadgetTest;

// Only the last case may give a device: the folder must be called exactly ntb and must hold ep0. A
// missing /dev/usb-ffs is the one state that warns; an existing folder without the function is
// passed over silently.
TEST_F(GadgetSetup, TheContextFindsOnlyAnNtbFolderWithItsEp0) {
    struct Case {
        const char* what;
        void (*make)();
        size_t found;
        bool warns;
    };
    const Case cases[] = {
        {"no /dev/usb-ffs",
         [] {
             // rmdir refuses a mount point, so the mount has to go first. MNT_DETACH takes it out
             // of the tree at once, even while something in it is still open.
             umount2("/dev/usb-ffs", MNT_DETACH);
             rmdir("/dev/usb-ffs");
         },
         0, true},
        {"an empty /dev/usb-ffs", [] {}, 0, false},
        {"ntb a file", [] { std::ofstream("/dev/usb-ffs/ntb") << "x"; }, 0, false},
        {"ntb without ep0", [] { mkdir("/dev/usb-ffs/ntb", 0755); }, 0, false},
        {"other names",
         [] {
             // Both folders have an ep0, so it is the name that rules them out: ntb0 would pass a
             // mere prefix check, adb a check for ep0 alone.
             for (const char* dir : {"/dev/usb-ffs/ntb0", "/dev/usb-ffs/adb"}) {
                 mkdir(dir, 0755);
                 std::ofstream(std::string(dir) + "/ep0");
             }
         },
         0, false},
        {"ntb with ep0",
         [] {
             // The adb folder stands beside ntb with an ep0 of its own, and the expected count is
             // still 1.
             mkdir("/dev/usb-ffs/adb", 0755);
             std::ofstream("/dev/usb-ffs/adb/ep0");
             mkdir("/dev/usb-ffs/ntb", 0755);
             std::ofstream("/dev/usb-ffs/ntb/ep0");
         },
         1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GadgetLayout empty;
        // Each case starts without the function folder, and its make() then builds the one state
        // under test on top.
        empty.function = false;
        layout(empty);
        c.make();
        log.clear();
        auto devices = USBGadgetContext().findDevices();
        ASSERT_EQ(c.found, devices.size());
        // This holds in both directions: a case with warns false fails if the warning does appear.
        EXPECT_EQ(c.warns, log.has("Could not open /dev/usb-ffs directory", kW));
    }

    layout(GadgetLayout());
    auto first = USBGadgetContext().findDevices();
    auto second = USBGadgetContext().findDevices();
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    EXPECT_NE(first[0], second[0]);  // a new object on every call
    EXPECT_STREQ("0", first[0]->id());
    EXPECT_STREQ(kFunctionDir, first[0]->name());
    EXPECT_STREQ("USB_HOST", first[0]->title());
    EXPECT_EQ(USB_DEVICE, first[0]->type());
    EXPECT_EQ(usb_ffs_function_path(), kFunctionDir);

    std::shared_ptr<QV::TransferContext> context = create_transfer_context(USB_DEVICE);
    ASSERT_TRUE(context);
    EXPECT_STREQ("USB_DEVICE", context->typeName());
    EXPECT_EQ(1u, context->findDevices().size());
}

TEST_F(GadgetSetup, OpenWritesDescriptorsAndStringsThenBindsTheLastController) {
    GadgetLayout l;
    // At 70 characters this name is over the limit of 63. If the directory lists it last, the UDC
    // file must hold its first 63 characters; the two short names would come through substr whole.
    const std::string long_name(70, 'c');
    l.controllers = {"fe800000.usb", long_name, "dummy_udc.0"};
    layout(l);
    // Directory order is up to the file system, not to the order in l.controllers, so the expected
    // name is taken from the listing itself.
    const std::vector<std::string> listing = qv_test::udcListing();
    ASSERT_EQ(3u, listing.size());

    auto device = openDevice();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isOpened());
    EXPECT_EQ(text(kV2 + kStrings), ep0());
    // The last entry in directory order, cut to 63 characters.
    EXPECT_EQ(listing.back().substr(0, 63), readFile(kUdcFile));
    // Each entry is logged, not just the chosen one: the search walks the whole folder and keeps
    // the last name it saw.
    for (const std::string& name : listing) {
        EXPECT_TRUE(log.has("find usb controller name = " + name, kD)) << name;
    }
    EXPECT_TRUE(log.has("[ usb_init - using FunctionFS ]", kD));
    EXPECT_TRUE(log.has("initializing functionfs", kI));
    EXPECT_TRUE(log.has("opening control endpoint /dev/usb-ffs/ntb/ep0", kI));
    EXPECT_TRUE(log.has("functionfs successfully initialized", kI));
    // A pause follows a failed try of a bulk endpoint, so zero pauses means that both opened at
    // the first try.
    EXPECT_EQ(0, pauses());

    // Open again: a warning, nothing re-initialised.
    log.clear();
    EXPECT_EQ(0, device->open(nullptr));
    EXPECT_TRUE(log.has("USB device has been opened!", kW));
    EXPECT_FALSE(log.has("initializing functionfs", kI));
    EXPECT_EQ(text(kV2 + kStrings), ep0());
}

// The expected ep0 adds up what each write leaves behind: a refused write leaves nothing, a short
// one its first bytes. V2 cut short and then V1 therefore gives half_v2 + kV1 + kStrings. Only the
// V2 write has a fallback; when V1 or the strings fail, the open fails.
TEST_F(GadgetSetup, WhatEp0Takes) {
    struct Case {
        const char* what;
        Ep0 mode;
        int result;
        std::vector<uint8_t> ep0;  // what ep0 holds afterwards
        const char* line;
        int priority;
    };
    // These lengths must agree with where kShortV2 and kShortStrings cut the write: 72 bytes into
    // the descriptors and 16 into the strings.
    const std::vector<uint8_t> half_v2(kV2.begin(), kV2.begin() + 72);
    const std::vector<uint8_t> half_strings(kStrings.begin(), kStrings.begin() + 16);
    // A short write sets no errno by itself, yet it has to be reported as a failure: the lines for
    // the short cases show Input/output error, those for the refused ones Invalid argument.
    const Case cases[] = {
        {"V2 refused: V1 instead", Ep0::kRefuseV2, 0, kV1 + kStrings,
         "[ /dev/usb-ffs/ntb/ep0: Switching to V1_descriptor format errno=Invalid argument ]", kD},
        {"V2 written short: V1 instead", Ep0::kShortV2, 0, half_v2 + kV1 + kStrings,
         "[ /dev/usb-ffs/ntb/ep0: Switching to V1_descriptor format errno=Input/output error ]",
         kD},
        {"V1 refused too",
         Ep0::kRefuseDescriptors,
         -1,
         {},
         "failed to write USB descriptors errno=Invalid argument",
         kD},
        {"strings refused", Ep0::kRefuseStrings, -1, kV2,
         "failed to write USB strings errno=Invalid argument", kE},
        {"strings written short", Ep0::kShortStrings, -1, kV2 + half_strings,
         "failed to write USB strings errno=Input/output error", kE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The handle is shared by the whole process and keeps ep0 open after a close. Without the
        // reset the next case would count as a reopen and write nothing to ep0.
        resetHandle();
        layout(GadgetLayout());
        log.clear();
        setEp0(c.mode);
        auto device = findDevice();
        ASSERT_TRUE(device);
        EXPECT_EQ(c.result, device->open(nullptr));
        EXPECT_EQ(text(c.ep0), ep0());
        EXPECT_TRUE(log.has(c.line, c.priority));
        if (c.result == 0) {
            EXPECT_EQ("fe800000.usb", readFile(kUdcFile));
            device->close();
            continue;
        }
        // Nothing was bound and nothing stays open: the next open starts from ep0 again.
        EXPECT_EQ("", readFile(kUdcFile));
        EXPECT_FALSE(device->isOpened());
        EXPECT_EQ(-1, handle().control);
        EXPECT_EQ(-1, handle().bulk_out.load());
        setEp0(Ep0::kTake);
        // ep0 is a regular file here and still holds the bytes of the failed try. Once emptied, it
        // shows only what the next open writes.
        ASSERT_EQ(0, truncate(kEp0, 0));
        ASSERT_EQ(0, device->open(nullptr));
        EXPECT_EQ(text(kV2 + kStrings), ep0());
        device->close();
    }
}

// Finding no controller name fails the open, while a UDC file that cannot be opened or written is
// only logged and the open still returns 0.
TEST_F(GadgetSetup, TheControllerBinding) {
    struct Case {
        const char* what;
        GadgetLayout layout;
        const char* udc_bypass;  // TRANSFER_USB_DEVICE_UDC_SET_BYPASS, or null
        int result;
        std::vector<std::pair<int, std::string>> lines;
        const char* udc;  // what the UDC file holds afterwards, or null when it is no file
    };
    // no_class serves three cases. It fails the open with no bypass and with "0", but does no harm
    // with "1", so the bypass covers the search for a controller as well as the write to UDC.
    GadgetLayout no_class, no_controller, no_gadget, refusing;
    no_class.udc_class = false;
    no_controller.controllers.clear();
    no_gadget.gadget = false;
    refusing.udc_refuses = true;
    const Case cases[] = {
        {"no controller folder",
         no_class,
         nullptr,
         -1,
         {{kE, "could not open /sys/class/udc directory"},
          {kE, "cannot find usb controller name!"}},
         ""},
        {"no controller",
         no_controller,
         nullptr,
         -1,
         {{kE, "cannot find usb controller name!"}},
         ""},
        {"no gadget",
         no_gadget,
         nullptr,
         0,
         {{kE, "unable to open /config/usb_gadget/g1/UDC: No such file or directory"}},
         nullptr},
        // The kernel refuses a name only when it gets it, at the flush.
        {"the name refused",
         refusing,
         nullptr,
         0,
         {{kE, "unable to write /config/usb_gadget/g1/UDC"}},
         nullptr},
        {"bypassed", no_class, "1", 0, {{kD, "Bypass set usb device UDC"}}, ""},
        {"bypass 0 is no bypass",
         no_class,
         "0",
         -1,
         {{kE, "cannot find usb controller name!"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetHandle();
        layout(c.layout);
        log.clear();
        if (c.udc_bypass) setenv("TRANSFER_USB_DEVICE_UDC_SET_BYPASS", c.udc_bypass, 1);
        auto device = findDevice();
        ASSERT_TRUE(device);
        EXPECT_EQ(c.result, device->open(nullptr));
        for (const auto& line : c.lines)
            EXPECT_TRUE(log.has(line.second, line.first)) << line.second;
        if (c.udc) {
            EXPECT_EQ(c.udc, readFile(kUdcFile));
        }
        // This holds for the failing cases too, because descriptors and strings are written before
        // a controller is looked for.
        EXPECT_EQ(text(kV2 + kStrings), ep0());
        // The result is left unchecked: after a failed open the device is not open, and close()
        // then returns -1.
        device->close();
        unsetenv("TRANSFER_USB_DEVICE_UDC_SET_BYPASS");
        resetHandle();
    }
}

// With the binding there are 3 tries, with the UDC bypass 5. Each failed try logs a warning
// numbered from 0 and then pauses, so 3 tries give warnings 0, 1 and 2 and three pauses. The
// configuration bypass values "0" and "abc" must not change that.
TEST_F(GadgetSetup, TriesOfTheBulkEndpoints) {
    struct Case {
        const char* what;
        bool ep1, ep2;
        const char* config_bypass;
        const char* udc_bypass;
        int tries;  // warnings, one per try
        const char* warning;
    };
    const Case cases[] = {
        {"bulk-out missing", false, true, nullptr, nullptr, 3,
         "cannot open bulk-out endpoint /dev/usb-ffs/ntb/ep1, try times: "},
        {"bulk-in missing", true, false, nullptr, nullptr, 3,
         "cannot open bulk-in endpoint /dev/usb-ffs/ntb/ep2, try times: "},
        {"without the binding", false, true, nullptr, "1", 5,
         "cannot open bulk-out endpoint /dev/usb-ffs/ntb/ep1, try times: "},
        {"configuration bypass 0 is no bypass", false, true, "0", nullptr, 3,
         "cannot open bulk-out endpoint /dev/usb-ffs/ntb/ep1, try times: "},
        {"configuration bypass text is no bypass", false, true, "abc", nullptr, 3,
         "cannot open bulk-out endpoint /dev/usb-ffs/ntb/ep1, try times: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetHandle();
        GadgetLayout l;
        l.ep1 = c.ep1;
        l.ep2 = c.ep2;
        layout(l);
        // The present FIFO must not wait for a peer: hold its other end.
        UniqueFd holder(fd_open_cloexec(c.ep1 ? kEp1 : kEp2, O_RDWR));
        if (c.config_bypass) setenv("TRANSFER_USB_DEVICE_CONFIG_BYPASS", c.config_bypass, 1);
        if (c.udc_bypass) setenv("TRANSFER_USB_DEVICE_UDC_SET_BYPASS", c.udc_bypass, 1);
        log.clear();
        // The count can already hold pauses from earlier cases, so only the difference is
        // compared.
        const int pauses_before = pauses();
        auto device = findDevice();
        ASSERT_TRUE(device);
        EXPECT_EQ(-1, device->open(nullptr));
        // The total rules out extra tries, and the loop below checks that the numbers run from 0
        // without a gap.
        EXPECT_EQ(c.tries, countLines(kW, c.warning));
        for (int t = 0; t < c.tries; ++t) {
            EXPECT_TRUE(log.has(c.warning + std::to_string(t), kW)) << t;
        }
        EXPECT_EQ(c.tries, pauses() - pauses_before);  // also after the last try
        EXPECT_EQ(-1, handle().control);
        unsetenv("TRANSFER_USB_DEVICE_CONFIG_BYPASS");
        unsetenv("TRANSFER_USB_DEVICE_UDC_SET_BYPASS");
    }
}

// With this bypass ep0 is not even opened, so control stays -1 after a successful open. A missing
// endpoint is reported once, as an error without a try number, and no pause follows.
TEST_F(GadgetSetup, TheConfigurationBypassLeavesEp0AloneAndTriesOnce) {
    setenv("TRANSFER_USB_DEVICE_CONFIG_BYPASS", "1", 1);
    auto device = openDevice();
    ASSERT_TRUE(device);
    EXPECT_TRUE(log.has("Bypass config ntb device", kD));
    EXPECT_EQ("", ep0());
    EXPECT_EQ("", readFile(kUdcFile));
    EXPECT_EQ(-1, handle().control);
    device->close();

    // ep1 tells which endpoint stays: true removes ep2, so bulk-in is the one that fails, and
    // false removes ep1, so bulk-out fails.
    for (bool ep1 : {false, true}) {
        SCOPED_TRACE(ep1);
        GadgetLayout l;
        (ep1 ? l.ep2 : l.ep1) = false;
        layout(l);
        // On Linux a FIFO opened O_RDWR does not wait and counts as both reader and writer, so the
        // device's own open of this endpoint returns at once.
        UniqueFd holder(fd_open_cloexec(ep1 ? kEp1 : kEp2, O_RDWR));
        log.clear();
        EXPECT_EQ(-1, device->open(nullptr));
        EXPECT_TRUE(log.has(ep1 ? "cannot open bulk-in endpoint /dev/usb-ffs/ntb/ep2"
                                : "cannot open bulk-out endpoint /dev/usb-ffs/ntb/ep1",
                            kE));
        EXPECT_EQ(0, pauses());
        // With ep1 present bulk-out can be opened, but a failed open must not leave its descriptor
        // behind.
        EXPECT_EQ(-1, handle().bulk_out.load());
    }
}

// close() gives up the bulk endpoints and keeps ep0, and an open ep0 tells the next open that the
// function is already set up. Only after the bulk tries run out is ep0 closed too, which makes the
// following open a full one.
TEST_F(GadgetSetup, AReopenOnlyReopensTheBulkEndpoints) {
    // The cast is needed because a bare nullptr and a string literal give the list no common
    // element type.
    for (const char* udc_bypass : {static_cast<const char*>(nullptr), "1"}) {
        SCOPED_TRACE(udc_bypass ? "without the binding" : "with the binding");
        resetHandle();
        layout(GadgetLayout());
        auto device = openDevice();
        ASSERT_TRUE(device);
        ASSERT_EQ(0, device->close());
        EXPECT_EQ(-1, device->close());  // not open
        EXPECT_TRUE(log.has("closing functionfs transport", kI));
        EXPECT_GE(handle().control, 0);  // ep0 stays open

        // It is set only after the first open, so both rounds begin with a bound gadget. From here
        // on it changes just the number of tries.
        if (udc_bypass) setenv("TRANSFER_USB_DEVICE_UDC_SET_BYPASS", udc_bypass, 1);
        // This text and the emptied ep0 are markers: a reopen that bound the gadget or wrote the
        // descriptors again would replace them.
        std::ofstream(kUdcFile) << "someone else's";
        ASSERT_EQ(0, truncate(kEp0, 0));
        log.clear();
        ASSERT_EQ(0, device->open(nullptr));
        EXPECT_EQ("", ep0());
        EXPECT_EQ("someone else's", readFile(kUdcFile));
        EXPECT_FALSE(log.has("opening control endpoint /dev/usb-ffs/ntb/ep0", kI));
        ASSERT_EQ(0, device->close());

        // Bulk endpoints that never open: 3 tries with the binding, 5 without, then all
        // three descriptors are closed and the next open writes ep0 again.
        ASSERT_EQ(0, unlink(kEp1));
        const int pauses_before = pauses();
        EXPECT_EQ(-1, device->open(nullptr));
        EXPECT_EQ(udc_bypass ? 5 : 3, pauses() - pauses_before);
        EXPECT_EQ(-1, handle().control);
        ASSERT_EQ(0, mkfifo(kEp1, 0600));
        // The peer still holds the FIFO that was unlinked. The new one has the same path but is a
        // different pipe, so the peer must open it afresh to be the device's other end.
        peer.close();
        ASSERT_TRUE(peer.open(kFunctionDir));
        ASSERT_EQ(0, device->open(nullptr));
        // ep0 has been empty since the truncate above, so this content comes from the last open
        // alone.
        EXPECT_EQ(text(kV2 + kStrings), ep0());
        device->close();
        unsetenv("TRANSFER_USB_DEVICE_UDC_SET_BYPASS");
        resetHandle();
    }
}

// Descriptor 0 is an endpoint like any other (stdin may be closed): closing the endpoints
// closes it too, and the number 0 is not left to the next file opened.
TEST_F(GadgetSetup, DescriptorZeroIsClosedLikeAnyOther) {
    // The copy gets a number of 3 or more, clear of the standard streams. If stdin is already
    // closed the call fails, saved_stdin is not ok, and nothing is put back at the end.
    UniqueFd saved_stdin(fcntl(0, F_DUPFD_CLOEXEC, 3));
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        // A local handle leaves the shared one alone. In it -1 means no descriptor and 0 is a
        // valid one, so a check for numbers above 0 would miss it.
        UsbFfsHandle h;
        ASSERT_EQ(0, dup2(UniqueFd(fd_open_cloexec(kEp0, O_RDWR)).get(), 0));
        if (which == 0) {
            h.control = 0;
        } else {
            (which == 1 ? h.bulk_out : h.bulk_in).store(0);
        }
        close_endpoints(&h);
        EXPECT_EQ(-1, h.control);
        EXPECT_EQ(-1, h.bulk_out.load());
        EXPECT_EQ(-1, h.bulk_in.load());
        // A close under a running call parks the number on /dev/null. No call runs on this handle,
        // so 0 has to be closed outright.
        EXPECT_TRUE(h.parked.empty());
        EXPECT_EQ(-1, fcntl(0, F_GETFD));
    }
    // dup2 does not carry the close-on-exec flag over, so the restored stdin can be inherited by
    // child processes.
    if (saved_stdin.ok()) dup2(saved_stdin.get(), 0);
}

}  // namespace
}  // namespace usb_gadget_test
