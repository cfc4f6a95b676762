// The display side against the simulated card: frame buffer layouts and the test pattern,
// the set-up (capabilities, mode objects, mode set, buffers), the atomic request of each
// frame, every failure of set-up and release, and the buffer-object helpers. After every
// case the card must have nothing left open, allocated or mapped.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "display_sim.h"
#include "log_capture.h"
#include "mipi/drm_bo.h"
#include "mipi/drm_display.h"
#include "mipi/mipi_settings.h"
#include "mipi/mipi_tx_config.h"
#include "mipi/qelvar_drm.h"
#include "mipi_test_support.h"

namespace {

using mipisim::CardModel;
using mipisim::DisplaySim;
using mipisim::OutputCapture;

class Display : public ::testing::Test {
  protected:
    // Set-up on a card writes the mode's size into the globals mipi_frame_width and
    // mipi_frame_height, so each case starts by restoring the settings. Without this, a case that
    // ran at 64x32 would change the buffer size a later receive-only case expects.
    void SetUp() override {
        mipisim::restore_mipi_settings();
        // The baseline is counted before the case opens the simulated card, so expectReleased can
        // ask for exact equality. A fixture that opens descriptors in its own SetUp has to call
        // this one first.
        fds_before_ = mipisim::open_fd_count();
    }
    // Nothing of the card left over, no descriptor leaked.
    void expectReleased(const DisplaySim& sim) {
        EXPECT_EQ("", sim.leakReport());
        EXPECT_EQ(fds_before_, mipisim::open_fd_count());
    }
    // Used both on a fresh configuration and after drmRelease, so it states what release must put
    // back. It leaves out ops, because a configuration built on a simulator does not carry the
    // real table.
    static void expectDefaults(const MIPITXConfig& c) {
        EXPECT_EQ(5120, c.width);
        EXPECT_EQ(2880, c.height);
        EXPECT_EQ(DRM_FORMAT_RGB332, c.drm_format);
        EXPECT_EQ(-1, c.drm_fd);
        EXPECT_EQ(1, c.work_mode);
        EXPECT_EQ(2, c.pdaf_type);
        EXPECT_EQ(1, c.csi_tx_path);
        EXPECT_FALSE(c.bo_device);
        EXPECT_TRUE(c.connector_ids.empty());
        EXPECT_TRUE(c.planes.empty());
        EXPECT_FALSE(c.crtc);
        EXPECT_FALSE(c.connector);
        EXPECT_EQ(0u, c.crtc_pdaf_type_prop);
        EXPECT_EQ(0u, c.crtc_work_mode_prop);
        EXPECT_EQ(0u, c.connector_csi_tx_path_prop);
        for (const MIPITXDisplayBuffer& b : c.display_buffers) {
            EXPECT_FALSE(b.bo);
            EXPECT_EQ(0u, b.fb_id);
        }
        // The plane count starts at 1 although the plane list is empty, so before set-up it must
        // not be used as the length of that list. A set-up on the standard card turns it into 2.
        EXPECT_EQ(1, c.plane_count);
        EXPECT_EQ(0, c.plane_index);
    }

    qvtest::LogCapture log_;
    size_t fds_before_ = 0;
};

// Runs `call` with its standard output and error kept out of the test's (and so out of
// the way of the test's own failure messages).
template <typename Call>
auto quietly(Call call) {
    // The capture is a local, so it lasts until the result of the call has been computed and ends
    // as this function returns. An assertion on the returned value therefore prints normally.
    OutputCapture output;
    return call();
}

// Uses the one-byte-per-pixel format, which keeps the expected numbers simple: a 64x32 mode gives
// a pitch of 64 and buffers of 64 x 32 = 2048 bytes.
int quiet_initialize(MIPITXConfig* config) {
    return quietly([config] { return drmInitialize(config, DRM_FORMAT_RGB332); });
}

TEST_F(Display, ConfigurationStartsAtItsDefaults) {
    MIPITXConfig config;
    expectDefaults(config);
    EXPECT_EQ(-1, config.video_fd);
    EXPECT_EQ(&real_drm_ops(), config.ops);
}

// Width and height are in pixels, pitch and size in bytes. The last field is the pitch turned back
// into whole pixels, rounded down: a pitch of 3008 at 3 bytes per pixel gives 1002, not the 1000
// asked for.
struct LayoutCase {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint32_t size;
    uint32_t pixels_per_row;
};

TEST_F(Display, BufferLayoutFollowsThePitchRules) {
    // Packed formats round the row up to 64 bytes: 1000 pixels of RGB888 are 3000 bytes, so the
    // pitch is 3008 and ten rows take 30080. NV12 rounds to 16 instead: 1921 becomes 1936, half of
    // that (968) becomes 976 for the chroma share, and the height 1081 is made even, 1082. The
    // refused entry would need 262144 x 65535 bytes, about 17 billion, which does not fit in 32
    // bits; its pitch is still filled in.
    const LayoutCase cases[] = {
        {DRM_FORMAT_RGB332, 3840, 2160, 3840, 8294400, 3840},
        {DRM_FORMAT_BGR233, 1, 1, 64, 64, 64},
        {DRM_FORMAT_RGB888, 1000, 10, 3008, 30080, 1002},
        {DRM_FORMAT_BGR888, 64, 2, 192, 384, 64},
        {DRM_FORMAT_RGB565, 33, 1, 128, 128, 64},
        {DRM_FORMAT_XRGB8888, 100, 3, 448, 1344, 112},
        {DRM_FORMAT_ABGR8888, 16, 16, 64, 1024, 16},
        {DRM_FORMAT_NV12, 1920, 1080, 1920, 3110400, 1920},
        {DRM_FORMAT_NV12, 1921, 1081, 1936, 1082 * (1936 + 976), 1936},
        // Too large for the record: refused (size 0) rather than made too small.
        {DRM_FORMAT_XRGB8888, 65535, 65535, 262144, 0, 65536},
    };
    for (const LayoutCase& c : cases) {
        MIPITXBufferDesc desc = mipi_buffer_desc(c.format, c.width, c.height);
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width));
        EXPECT_EQ(c.format, desc.format);
        EXPECT_EQ(c.width, desc.width);
        EXPECT_EQ(c.height, desc.height);
        EXPECT_EQ(0u, desc.flags);
        EXPECT_EQ(c.pitch, desc.pitch);
        EXPECT_EQ(c.size, desc.size);
        EXPECT_EQ(c.pixels_per_row, desc.pixels_per_row);
    }
    // A listed format logs nothing, and neither does the refused oversized one, so a caller learns
    // of that refusal only from the size of 0.
    EXPECT_EQ(0u, log_.count());
}

// The fallback logs an error but still returns a usable layout: 10 pixels x 4 bytes = 40, rounded
// up to a pitch of 64, then 2 rows make 128 bytes and 64 / 4 = 16 pixels per row.
TEST_F(Display, UnlistedFormatIsSizedAtFourBytesPerPixel) {
    MIPITXBufferDesc desc = mipi_buffer_desc(DRM_FORMAT_YUYV, 10, 2);
    EXPECT_EQ(64u, desc.pitch);
    EXPECT_EQ(128u, desc.size);
    EXPECT_EQ(16u, desc.pixels_per_row);
    EXPECT_TRUE(
        log_.has("unsupport format: " + std::to_string(DRM_FORMAT_YUYV), ANDROID_LOG_ERROR));
}

TEST_F(Display, SetUpFindsTheCardAndMakesFourBuffers) {
    DisplaySim sim(CardModel::standard(64, 32));
    MIPITXConfig config(&sim.ops());
    // Captured here rather than through quiet_initialize because the printed text is checked
    // further down. It is read before the first assertion, so an early return loses nothing of it.
    OutputCapture output;
    int result = drmInitialize(&config, DRM_FORMAT_RGB332);
    std::string out = output.out();
    ASSERT_EQ(0, result);

    // The comparison includes the order: universal planes are requested first, then atomic, and
    // nothing else is requested.
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1},
                                                          {DRM_CLIENT_CAP_ATOMIC, 1}}),
              sim.clientCaps());
    EXPECT_EQ(64, mipi_frame_width);
    EXPECT_EQ(32, mipi_frame_height);
    EXPECT_EQ(31u, config.crtc->crtc_id);
    EXPECT_EQ(41u, config.connector->connector_id);
    // Property ids belong to the card, so the expected ones are looked up by name in the simulator
    // instead of being written as numbers.
    EXPECT_EQ(sim.propertyId("PDAF_TYPE"), config.crtc_pdaf_type_prop);
    EXPECT_EQ(sim.propertyId("WORK_MODE"), config.crtc_work_mode_prop);
    EXPECT_EQ(sim.propertyId("CSI-TX-PATH"), config.connector_csi_tx_path_prop);
    EXPECT_EQ(std::vector<uint32_t>{41}, config.connector_ids);
    ASSERT_EQ(2u, config.planes.size());
    EXPECT_EQ(2, config.plane_count);
    EXPECT_EQ(1, config.plane_index);  // the first plane with the scale flag
    EXPECT_FALSE(config.planes[0].scale);
    EXPECT_TRUE(config.planes[1].scale);
    EXPECT_EQ(sim.propertyId("FEATURE"), config.planes[1].feature);
    EXPECT_EQ(sim.propertyId("PDAF_DATA_TYPE"), config.planes[1].pdaf_data_type);

    EXPECT_EQ(std::vector<uint64_t>(4, 2048), sim.gemSizes());
    EXPECT_EQ(std::vector<uint32_t>(4, DRM_CLOEXEC), sim.primeFlags());
    std::vector<mipisim::Framebuffer> fbs = sim.framebuffers();
    ASSERT_EQ(4u, fbs.size());
    // Framebuffers are compared by position, so this also requires that they are registered in the
    // order of display_buffers. Each must refer to the GEM handle of its own buffer, which catches
    // two buffers sharing one object.
    for (int i = 0; i < 4; ++i) {
        const MIPITXDisplayBuffer& shown = config.display_buffers[i];
        ASSERT_TRUE(shown.bo);
        EXPECT_EQ(fbs[i].id, shown.fb_id);
        EXPECT_EQ(64u, shown.width);
        EXPECT_EQ(32u, shown.height);
        EXPECT_EQ(0, shown.pdaf_data_type);
        EXPECT_EQ(shown.bo->handle, fbs[i].handles[0]);
        EXPECT_EQ(64u, fbs[i].pitches[0]);
        EXPECT_EQ(0u, fbs[i].offsets[0]);
        EXPECT_EQ(DRM_FORMAT_RGB332, fbs[i].format);
        // Exported close-on-exec, mapped once.
        EXPECT_EQ(FD_CLOEXEC, fcntl(shown.bo->fd.get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_NE(nullptr, shown.bo->ptr);
        EXPECT_EQ(2048u, config.buffer_descs[i].size);
    }
    // Set-up sets the mode exactly once and puts buffer 0 on screen, so a picture source exists
    // before the first drmCommitFrame.
    ASSERT_EQ(1u, sim.modeSets().size());
    mipisim::ModeSet set = sim.modeSets()[0];
    EXPECT_EQ(31u, set.crtc);
    EXPECT_EQ(fbs[0].id, set.fb);
    EXPECT_EQ(std::vector<uint32_t>{41}, set.connectors);
    EXPECT_EQ(64, set.width);
    EXPECT_EQ(32, set.height);

    EXPECT_NE(std::string::npos, out.find("size:2048offset:0x100000000, vaddr:0x"));
    EXPECT_NE(std::string::npos, out.find("zqk>>>qelvar_drm_gem_map[337]:base_addr:"));
    EXPECT_TRUE(log_.has("drmInitialize begin!\n", ANDROID_LOG_DEBUG));
    EXPECT_TRUE(log_.has("drmInitialize finished\n", ANDROID_LOG_DEBUG));
    EXPECT_TRUE(log_.has("zpos max:0", ANDROID_LOG_DEBUG));
    EXPECT_TRUE(log_.has("scale:0x1", ANDROID_LOG_DEBUG));
    EXPECT_TRUE(log_.has("scale:0x0", ANDROID_LOG_DEBUG));

    EXPECT_EQ(0, drmRelease(&config));
    // The release line is expected at error priority although the release succeeded, so a filter
    // on errors will show it in normal runs too.
    EXPECT_TRUE(log_.has("drmRelease!\n", ANDROID_LOG_ERROR));
    expectDefaults(config);
    expectReleased(sim);
}

// The simulator's own mode is 64x32, yet the buffers come out at 3840 x 2160 = 8294400 bytes. The
// receive-only path thus takes its size from the settings and asks the card for no mode, while it
// still registers a framebuffer for each buffer.
TEST_F(Display, ReceiveOnlySetUpMakesFullSizeBuffersWithoutModeObjects) {
    DisplaySim sim;
    MIPITXConfig config(&sim.ops());
    ASSERT_EQ(0, quietly([&config] { return drmAllocOnly(&config, DRM_FORMAT_RGB332); }));
    EXPECT_EQ(3840, mipi_frame_width);
    EXPECT_EQ(2160, mipi_frame_height);
    EXPECT_EQ(std::vector<uint64_t>(4, 8294400), sim.gemSizes());
    EXPECT_TRUE(sim.clientCaps().empty());
    EXPECT_TRUE(sim.modeSets().empty());
    EXPECT_FALSE(config.crtc);
    EXPECT_EQ(4u, sim.framebuffers().size());
    EXPECT_TRUE(log_.has("drm alloc begin, only rx"));
    EXPECT_TRUE(log_.has("drm alloc end"));
    drmRelease(&config);
    expectReleased(sim);
}

struct PatternCase {
    uint16_t width;
    uint16_t height;
    std::vector<int> bytes;  // the start of buffer 0: -1 stands for "left as it was" (0)
};

// Row r starts at r x width rounded down to whole words and gets width / 4 words of a
// counter that runs across the rows.
TEST_F(Display, TestPatternCountsAcrossTheRows) {
    std::vector<int> whole(2048);
    for (int i = 0; i < 2048; ++i) whole[i] = i & 0xff;
    // With width 10, a row gets 10 / 4 = 2 words, 8 bytes. Row 1 starts at byte 10, rounded down
    // to 8, directly after row 0; row 2 starts at byte 20, so bytes 16 to 19 stay untouched while
    // the counter goes on from 16. With width 6, row 1 starts at 4 and each row gets one word. The
    // offsets use the width, not the 64-byte pitch.
    const PatternCase cases[] = {
        {64, 32, whole},
        {10, 3, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                 15, -1, -1, -1, -1, 16, 17, 18, 19, 20, 21, 22, 23, -1, -1}},
        {6, 2, {0, 1, 2, 3, 4, 5, 6, 7, -1, -1}},
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // The mode of the card decides the frame size, so each case needs its own simulator. Only
        // the start of buffer 0 is read back, as many bytes as the case lists.
        DisplaySim sim(CardModel::standard(c.width, c.height));
        MIPITXConfig config(&sim.ops());
        ASSERT_EQ(0, quiet_initialize(&config));
        std::vector<uint8_t> bytes =
            sim.gemBytes(config.display_buffers[0].bo->handle, c.bytes.size());
        ASSERT_EQ(c.bytes.size(), bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i)
            EXPECT_EQ(c.bytes[i] < 0 ? 0 : c.bytes[i], bytes[i]) << "byte " << i;
        drmRelease(&config);
    }
}

TEST_F(Display, Nv12BuffersCarryTheSecondPlane) {
    DisplaySim sim(CardModel::standard(1920, 1080));
    MIPITXConfig config(&sim.ops());
    OutputCapture output;
    int result = drmInitialize(&config, DRM_FORMAT_NV12);
    std::string out = output.out();
    ASSERT_EQ(0, result);
    // The size line that an RGB332 set-up prints is expected to be absent for this format.
    EXPECT_EQ(std::string::npos, out.find("size:"));
    EXPECT_EQ(std::vector<uint64_t>(4, 3110400), sim.gemSizes());
    mipisim::Framebuffer fb = sim.framebuffers()[0];
    // Both planes live in one GEM object, so they share a handle and differ only by offset. The
    // second plane starts after the full first one, 1920 x 1080 = 2073600, and its 1920 x 540
    // bytes bring the total to 3110400.
    EXPECT_EQ(fb.handles[0], fb.handles[1]);
    EXPECT_EQ(1920u, fb.pitches[0]);
    EXPECT_EQ(1920u, fb.pitches[1]);
    EXPECT_EQ(0u, fb.offsets[0]);
    EXPECT_EQ(2073600u, fb.offsets[1]);
    drmRelease(&config);
    expectReleased(sim);
}

// ---- the atomic request --------------------------------------------------------------

struct Expected {
    // The property is kept by name because its id depends on the simulated card. A failure then
    // also names the property instead of a bare number.
    uint32_t object;
    std::string property;
    uint64_t value;
};

std::vector<Expected> named(const DisplaySim& sim, const mipisim::Commit& commit) {
    std::vector<Expected> list;
    for (const mipisim::AtomicProp& p : commit.props)
        list.push_back({p.object, sim.propertyName(p.property), p.value});
    return list;
}

// Compares position by position, so the order in which properties are added is part of the
// expectation. The size check must come first: it leaves this helper on a mismatch and so keeps
// the loop from indexing past the shorter list. The calling test carries on afterwards.
void expect_props(const std::vector<Expected>& want, const std::vector<Expected>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].object, got[i].object) << i;
        EXPECT_EQ(want[i].property, got[i].property) << i;
        EXPECT_EQ(want[i].value, got[i].value) << want[i].property;
    }
}

// The whole request for a 64x32 mode with default settings, 15 properties: CRTC 31 first, then
// connector 41, then the plane. The source size is in 16.16 fixed point, so 64 pixels are 64 << 16
// = 4194304, while the CRTC size is in whole pixels.
std::vector<Expected> full_request(uint32_t fb, uint32_t plane) {
    return {{31, "PDAF_TYPE", 2},   {31, "WORK_MODE", 1},       {41, "CSI-TX-PATH", 1},
            {plane, "CRTC_ID", 31}, {plane, "FB_ID", fb},       {plane, "SRC_X", 0},
            {plane, "SRC_Y", 0},    {plane, "SRC_W", 64 << 16}, {plane, "SRC_H", 32 << 16},
            {plane, "CRTC_X", 0},   {plane, "CRTC_Y", 0},       {plane, "CRTC_W", 64},
            {plane, "CRTC_H", 32},  {plane, "ZPOS", 0},         {plane, "PDAF_DATA_TYPE", 0}};
}

// Leaves out the named properties of the request.
std::vector<Expected> without(std::vector<Expected> list, const std::vector<std::string>& names) {
    // Builds a new list and keeps the order of what remains, since expect_props compares by
    // position.
    std::vector<Expected> kept;
    for (const Expected& e : list) {
        bool dropped = false;
        for (const std::string& name : names) dropped = dropped || e.property == name;
        if (!dropped) kept.push_back(e);
    }
    return kept;
}

// Removes the first match and returns at once, because the erase invalidates the iterator the loop
// would go on with. A name that is not in the list changes nothing and gives no sign, so a
// misspelt name shows up only when the expected request differs.
void drop_property(std::vector<mipisim::SimProperty>* props, const std::string& name) {
    for (auto it = props->begin(); it != props->end(); ++it) {
        if (it->name == name) {
            props->erase(it);
            return;
        }
    }
}

// A property the card does not offer must be left out of the request, while the others keep their
// order. Each case therefore removes a name twice: from the card before set-up, and from the
// expected request afterwards.
TEST_F(Display, EachFrameIsOneAtomicCommitOfTheDriverProperties) {
    struct Case {
        const char* title;
        std::vector<std::string> missing_on_plane;
        bool crtc_without_pdaf;
        bool connector_without_path;
    };
    const Case cases[] = {
        {"every property", {}, false, false},
        {"plane without PDAF_DATA_TYPE", {"PDAF_DATA_TYPE"}, false, false},
        {"plane without ZPOS and SRC_X", {"ZPOS", "SRC_X"}, false, false},
        {"CRTC without PDAF_TYPE", {}, true, false},
        {"connector without CSI-TX-PATH", {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        CardModel card = CardModel::standard(64, 32);
        // Only the second plane loses properties, since it is the one with the scale flag and so
        // the one that is committed, as id 52.
        for (const std::string& name : c.missing_on_plane)
            drop_property(&card.planes[1].props, name);
        if (c.crtc_without_pdaf) drop_property(&card.crtcs[0].props, "PDAF_TYPE");
        if (c.connector_without_path) drop_property(&card.connectors[0].props, "CSI-TX-PATH");
        DisplaySim sim(card);
        MIPITXConfig config(&sim.ops());
        ASSERT_EQ(0, quiet_initialize(&config));
        // Set-up itself logs debug lines, so the log has to be emptied here for the later check
        // that a good commit logs nothing.
        log_.clear();
        // Buffer 2 rather than 0, so that a request that always showed the first buffer would fail
        // the FB_ID comparison.
        drmCommitFrame(&config, 2);
        ASSERT_EQ(1u, sim.commits().size());
        std::vector<std::string> missing = c.missing_on_plane;
        if (c.crtc_without_pdaf) missing.push_back("PDAF_TYPE");
        if (c.connector_without_path) missing.push_back("CSI-TX-PATH");
        expect_props(without(full_request(config.display_buffers[2].fb_id, 52), missing),
                     named(sim, sim.commits()[0]));
        // With no flags set, the commit is blocking and may not change the mode; the mode was
        // already set during set-up.
        EXPECT_EQ(0u, sim.commits()[0].flags);
        // The driver accepted it: nothing was logged.
        EXPECT_EQ(0u, log_.count());
        drmRelease(&config);
        expectReleased(sim);
    }
}

// A missing scale flag is logged as an error but does not stop set-up: plane_index keeps its
// default of 0 and frames go to plane 51. A card with no planes logs the same line, yet there
// set-up fails.
TEST_F(Display, CommitsOnPlaneZeroWithoutAScalingPlane) {
    CardModel card = CardModel::standard(64, 32);
    card.planes[1].props = mipisim::plane_properties(2);  // bit 0 clear
    DisplaySim sim(card);
    MIPITXConfig config(&sim.ops());
    ASSERT_EQ(0, quiet_initialize(&config));
    EXPECT_TRUE(log_.has("can't find correct plane", ANDROID_LOG_ERROR));
    EXPECT_EQ(0, config.plane_index);
    drmCommitFrame(&config, 0);
    expect_props(full_request(config.display_buffers[0].fb_id, 51), named(sim, sim.commits()[0]));
    drmRelease(&config);
    expectReleased(sim);
}

TEST_F(Display, CommitRefusalsAndFailuresAreLogged) {
    DisplaySim sim;
    MIPITXConfig config(&sim.ops());
    ASSERT_EQ(0, quiet_initialize(&config));
    // Valid indices are 0 to 3, one for each buffer. The value 4 is the first past the end and -1
    // checks the lower bound; a refused index must not reach the card at all.
    for (int index : {4, 5, -1}) {
        log_.clear();
        drmCommitFrame(&config, index);
        EXPECT_TRUE(log_.has("buffer index invalid!", ANDROID_LOG_ERROR)) << index;
    }
    EXPECT_TRUE(sim.commits().empty());

    log_.clear();
    // The second property added is WORK_MODE, which the log numbers from zero as prop[1]. One
    // refusal does not cancel the frame: 15 - 1 = 14 properties are still committed.
    sim.failCall("drmModeAtomicAddProperty", 2, EINVAL);
    drmCommitFrame(&config, 1);
    EXPECT_TRUE(
        log_.has("Failed to add prop[1] to [" + std::to_string(sim.propertyId("WORK_MODE")) + "]"));
    ASSERT_EQ(1u, sim.commits().size());
    EXPECT_EQ(14u, sim.commits()[0].props.size());  // the others went in all the same

    log_.clear();
    // The logged ret is the negated errno, here EBUSY as -16. The failure stays in the log, and
    // the same configuration is used again right below.
    sim.failCall("drmModeAtomicCommit", 1, EBUSY);
    drmCommitFrame(&config, 1);
    EXPECT_TRUE(log_.has("atomic: couldn't commit new state: Device or resource busy, ret:-16"));

    log_.clear();
    // When no request can be allocated, the frame ends in the same log line as a refused commit,
    // with -22 for EINVAL. The release after it shows that the three failed frames left nothing
    // behind.
    sim.failCall("drmModeAtomicAlloc");
    drmCommitFrame(&config, 1);
    EXPECT_TRUE(log_.has("atomic: couldn't commit new state: Invalid argument, ret:-22"));
    drmRelease(&config);
    expectReleased(sim);
}

// ---- failures of set-up: each releases what was made --------------------------------------

struct FailureCase {
    // The failure hits the nth call of this name, counted from 1 within one set-up. The result is
    // what set-up must return: 0 means the failure is tolerated and the caller still has to
    // release.
    const char* call;
    int nth;
    int result;
    const char* line;  // logged at error priority, or null
    const char* out;   // on standard output, or null
    const char* err;   // on standard error, or null
};

// Looks at error lines only and compares just their beginning, so a table entry can stop before
// parts such as a format number.
bool has_prefix(const qvtest::LogCapture& log, const std::string& prefix) {
    for (const qvtest::LogLine& line : log.lines()) {
        if (line.priority == ANDROID_LOG_ERROR && line.text.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Shared by both set-up paths. The leak check comes in as a function because it is a protected
// member of the fixture, out of reach for a free function.
void run_failures(const std::vector<FailureCase>& cases, bool receive_only,
                  const std::function<void(const DisplaySim&)>& expect_released,
                  qvtest::LogCapture* log) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        log->clear();
        // A new simulator for each case keeps call counts and the armed failure from carrying over
        // into the next one.
        DisplaySim sim;
        // All cases fail with EIO, which explains the text Input/output error and the value -5
        // throughout the tables.
        sim.failCall(c.call, c.nth, EIO);
        MIPITXConfig config(&sim.ops());
        OutputCapture output;
        int result = receive_only ? drmAllocOnly(&config, DRM_FORMAT_RGB332)
                                  : drmInitialize(&config, DRM_FORMAT_RGB332);
        std::string out = output.out();
        std::string err = output.err();
        EXPECT_EQ(c.result, result);
        if (c.line) {
            EXPECT_TRUE(has_prefix(*log, c.line)) << c.line;
        }
        if (c.out) {
            EXPECT_NE(std::string::npos, out.find(c.out)) << out;
        }
        if (c.err) {
            EXPECT_NE(std::string::npos, err.find(c.err)) << err;
        }
        // After a failed set-up the runner does not call drmRelease, so the leak check below
        // passes only if set-up cleaned up by itself. After a tolerated failure the release is the
        // caller's job, as in normal use.
        if (result != 0) {
            // Released already: nothing of a half-made buffer is used or kept.
            EXPECT_EQ(-1, config.drm_fd);
            for (const MIPITXDisplayBuffer& b : config.display_buffers) EXPECT_FALSE(b.bo);
        } else {
            drmRelease(&config);
        }
        expect_released(sim);
    }
}

TEST_F(Display, EveryFailedStepOfSetUpReleasesWhatWasMade) {
    // The property reads are told apart by their count: the first is for CRTC 31, the second for
    // connector 41, the third and fourth for planes 51 and 52. For the buffer steps, a later count
    // such as the third GEM_CREATE makes the failure strike when two complete buffers already
    // exist, which must be released as well.
    const std::vector<FailureCase> cases = {
        {"drmOpen", 1, -1, "failed to open qelvar drm: Input/output error", nullptr, nullptr},
        {"drmSetClientCap", 1, -1, "Failed to set atomic cap Input/output error", nullptr, nullptr},
        {"drmSetClientCap", 2, -1, "Failed to set atomic cap Input/output error", nullptr, nullptr},
        {"drmModeGetResources", 1, -1, "Failed to get resources: Input/output error", nullptr,
         nullptr},
        {"drmModeGetCrtc", 1, -1, "Could not get crtc 31: Input/output error", nullptr, nullptr},
        {"drmModeObjectGetProperties", 1, -1, "failed to found props crtc[31] Input/output error",
         nullptr, nullptr},
        {"drmModeGetConnector", 1, -1, "failed to find usable connect", nullptr, nullptr},
        {"drmModeObjectGetProperties", 2, -1,
         "failed to found props connect[41] Input/output error", nullptr, nullptr},
        {"drmModeObjectGetProperties", 3, -1, "failed to found props plane[51] Input/output error",
         nullptr, nullptr},
        {"drmModeObjectGetProperties", 4, -1, "failed to found props plane[52] Input/output error",
         nullptr, nullptr},
        {"GEM_CREATE", 1, -1, nullptr, "failed to allocate bo 32x64x64x2048",
         "failed to create gem object[Input/output error].\n"},
        {"GEM_CREATE", 3, -1, nullptr, "failed to allocate bo 32x64x64x2048",
         "failed to create gem object[Input/output error].\n"},
        {"drmPrimeHandleToFD", 2, -1, nullptr, "failed to get prime fd -1", nullptr},
        {"GEM_MAP_OFFSET", 4, -1, nullptr, "base_addr:(nil)",
         "failed to ioctl gem map offset[Input/output error].\n"},
        {"mmap", 1, -1, nullptr, nullptr, "failed to mmap buffer[Input/output error].\n"},
        // Logged, and the set-up goes on.
        {"drmModeAddFB2", 2, 0, "failed to create fb ret=-5:64 32, format:", nullptr, nullptr},
        {"drmModeSetCrtc", 1, 0, "drmModeSetCrtc faild:-5", nullptr, nullptr},
        {"drmModeGetPlane", 1, 0, nullptr, nullptr, nullptr},
        {"drmModeGetProperty", 1, 0, nullptr, nullptr, nullptr},
    };
    run_failures(
        cases, false, [this](const DisplaySim& sim) { expectReleased(sim); }, &log_);
}

TEST_F(Display, EveryFailedStepOfReceiveOnlySetUpReleasesWhatWasMade) {
    // This path looks up no CRTC, connector or plane, so only opening the card and the buffer
    // steps appear here. The numbers in the allocation line are those of a full-size frame, 2160 x
    // 3840 = 8294400 bytes.
    const std::vector<FailureCase> cases = {
        {"drmOpen", 1, -1, "failed to open qelvar drm: Input/output error", nullptr, nullptr},
        {"GEM_CREATE", 2, -1, nullptr, "failed to allocate bo 2160x3840x3840x8294400", nullptr},
        {"drmPrimeHandleToFD", 4, -1, nullptr, "failed to get prime fd -1", nullptr},
        {"mmap", 3, -1, nullptr, nullptr, "failed to mmap buffer[Input/output error].\n"},
    };
    run_failures(
        cases, true, [this](const DisplaySim& sim) { expectReleased(sim); }, &log_);
}

// "failed to create fb" is logged with the buffer's own numbers.
TEST_F(Display, FailedFramebufferLineNamesTheBuffer) {
    DisplaySim sim;
    sim.failCall("drmModeAddFB2", 1, EINVAL);
    MIPITXConfig config(&sim.ops());
    ASSERT_EQ(0, quiet_initialize(&config));
    EXPECT_TRUE(
        log_.has("failed to create fb ret=-22:64 32, format:" + std::to_string(DRM_FORMAT_RGB332) +
                 ", handles:1, pitch:64, offset:0, fb id:0"));
    // An id of 0 marks a buffer without a framebuffer. The other three were still registered, so
    // set-up continues after the failed one.
    EXPECT_EQ(0u, config.display_buffers[0].fb_id);
    EXPECT_EQ(3u, sim.framebuffers().size());
    // Release still frees the buffer that has no framebuffer, and removes only real ones.
    drmRelease(&config);
    expectReleased(sim);
}

TEST_F(Display, CardsWithoutUsableObjects) {
    struct Case {
        const char* title;
        std::function<void(CardModel*)> change;
        const char* line;
    };
    // Each change removes one thing set-up cannot do without. A connector that has no mode counts
    // as unusable, just like a missing one.
    const Case cases[] = {
        {"no plane", [](CardModel* c) { c->planes.clear(); }, "can't find correct plane"},
        {"no CRTC", [](CardModel* c) { c->crtcs.clear(); }, "failed to find usable crtc"},
        {"CRTC unreadable", [](CardModel* c) { c->crtcs[0].readable = false; },
         "failed to find usable crtc"},
        {"connector without mode", [](CardModel* c) { c->connectors[0].modes.clear(); },
         "failed to find usable connect"},
        {"no connector", [](CardModel* c) { c->connectors.clear(); },
         "failed to find usable connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        CardModel card = CardModel::standard(64, 32);
        c.change(&card);
        DisplaySim sim(card);
        MIPITXConfig config(&sim.ops());
        EXPECT_EQ(-1, drmInitialize(&config, DRM_FORMAT_RGB332));
        EXPECT_TRUE(log_.has(c.line, ANDROID_LOG_ERROR));
        // The mode objects are searched before any buffer is made, so a card that lacks one costs
        // no allocation.
        EXPECT_TRUE(sim.gemSizes().empty());
        expectReleased(sim);
    }
}

TEST_F(Display, TakesTheFirstReadableCrtcAndConnector) {
    CardModel card = CardModel::standard(64, 32);
    // This CRTC can be read but its properties cannot, so set-up must log that and move on to CRTC
    // 31 instead of failing.
    mipisim::SimObject first_crtc{30, {{"WORK_MODE", 0}}};
    first_crtc.props_readable = false;
    card.crtcs.insert(card.crtcs.begin(), first_crtc);
    mipisim::SimConnector unreadable;
    unreadable.id = 40;
    unreadable.readable = false;
    // Has a mode but unreadable properties, so it is looked at and then passed over. Its 320x240
    // mode differs from the others, so a wrong choice would show in the frame size.
    mipisim::SimConnector no_props;
    no_props.id = 42;
    no_props.modes = {{320, 240}};
    no_props.props_readable = false;
    mipisim::SimConnector second = card.connectors[0];
    second.id = 43;
    second.modes = {{128, 16}};
    card.connectors = {unreadable, no_props, second, card.connectors[0]};
    DisplaySim sim(card);
    MIPITXConfig config(&sim.ops());
    ASSERT_EQ(0, quiet_initialize(&config));
    EXPECT_TRUE(log_.has("failed to found props crtc[30] Invalid argument"));
    EXPECT_TRUE(log_.has("failed to found props connect[42] Invalid argument"));
    EXPECT_EQ(31u, config.crtc->crtc_id);
    EXPECT_EQ(43u, config.connector->connector_id);
    // There is one entry for each connector of the card, 0 where no id was recorded: the first
    // could not be read, and the last was not reached because 43 had already been chosen.
    // Connector 42 keeps its id although it was rejected, so an entry here does not mean the
    // connector is usable.
    EXPECT_EQ((std::vector<uint32_t>{0, 42, 43, 0}), config.connector_ids);
    EXPECT_EQ(128, mipi_frame_width);
    EXPECT_EQ(16, mipi_frame_height);
    // The mode set drives the chosen connector only.
    EXPECT_EQ(std::vector<uint32_t>{43}, sim.modeSets()[0].connectors);
    EXPECT_EQ(128, sim.modeSets()[0].width);
    drmRelease(&config);
    expectReleased(sim);
}

// ---- buffer objects -------------------------------------------------------------------

class BufferObject : public Display {
  protected:
    // The base SetUp must run first, since it counts the descriptors before the card is opened
    // here. These cases then use the buffer helpers directly, without drmInitialize.
    void SetUp() override {
        Display::SetUp();
        fd_ = sim_.ops().open("qelvar", nullptr);
        dev_ = drm_bo_device_create(&sim_.ops(), fd_);
    }
    // The device was created on this descriptor, so it goes first and the descriptor is closed
    // after it. The leak check has to be last, when the pointers local to the test are gone too.
    void TearDown() override {
        dev_.reset();
        sim_.ops().close(fd_);
        expectReleased(sim_);
    }
    DisplaySim sim_;
    int fd_ = -1;
    std::unique_ptr<DrmBoDevice> dev_;
};

TEST_F(BufferObject, MapsOnceAndUnmapsWithItsLastHolder) {
    OutputCapture output;
    DrmBoPtr bo = drm_bo_create(dev_.get(), 4096, 0);
    // The null checks avoid a crash while output is still captured; the real assertion waits until
    // the text has been read.
    void* first = bo ? drm_bo_map(bo.get()) : nullptr;
    sim_.failEvery("GEM_MAP_OFFSET");  // a second map must not ask again
    void* second = bo ? drm_bo_map(bo.get()) : nullptr;
    std::vector<std::string> lines = mipisim::lines_of(output.out());
    ASSERT_TRUE(bo);
    // Creating an object does not export it, so there is no descriptor yet. Set-up does that as a
    // separate step for its display buffers.
    EXPECT_EQ(-1, bo->fd.get());
    EXPECT_EQ(1u, drm_bo_handle(bo.get()));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    // One line was printed for two map calls: the second call returned the stored address without
    // going through the mapping again.
    EXPECT_EQ(1u, lines.size());

    // Destroyed while a frame still holds it: the handle is closed, the memory stays.
    DrmBoPtr frame_hold = bo;
    drm_bo_destroy(&bo);
    EXPECT_FALSE(bo);
    EXPECT_EQ(0u, sim_.liveGems());
    EXPECT_EQ(1u, sim_.liveMappings());
    // Writing through the remaining holder proves that the memory is really still mapped; an
    // unmapped page would end the test here.
    std::memset(frame_hold->ptr, 0x5a, 4096);
    // Destroying clears the link to the device, so a holder that outlives the device is not left
    // with a dangling pointer.
    EXPECT_EQ(nullptr, frame_hold->dev);
    frame_hold.reset();
    EXPECT_EQ(0u, sim_.liveMappings());
}

TEST_F(BufferObject, RefusesEmptyAndFailedObjects) {
    OutputCapture output;
    DrmBoPtr empty = drm_bo_create(dev_.get(), 0, 0);
    // The size is checked for wrapped handles as well, and handle 7 was not created by this test.
    // Nothing may come back for it.
    DrmBoPtr empty_wrapped = drm_bo_from_handle(dev_.get(), 7, 0, 0);
    sim_.failCall("GEM_CREATE", 1, ENOSPC);
    DrmBoPtr refused = drm_bo_create(dev_.get(), 64, 0);
    drm_bo_destroy(nullptr);
    DrmBoPtr none;
    drm_bo_destroy(&none);
    std::string err = output.err();
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty_wrapped);
    EXPECT_FALSE(refused);
    // The exact comparison also covers the two destroy calls above: a null argument and an empty
    // pointer are both accepted and print nothing.
    EXPECT_EQ(
        "invalid size.\ninvalid size.\nfailed to create gem object[No space left on device].\n",
        err);
}

TEST_F(BufferObject, WrapsAHandleWithoutARequest) {
    // The object is made with a raw request, bypassing the helpers, so that a handle exists which
    // no buffer object owns yet. The request is zeroed first, and the card fills in the handle.
    qelvar_gem_create made{};
    made.size = 128;
    ASSERT_EQ(0, sim_.ops().ioctl(fd_, DRM_IOCTL_QELVAR_GEM_CREATE, &made));
    // From here on any create request would fail, so a successful wrap shows that the helper only
    // records the handle, flags and size it is given.
    sim_.failEvery("GEM_CREATE");
    DrmBoPtr wrapped = drm_bo_from_handle(dev_.get(), made.handle, 3, 128);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(made.handle, wrapped->handle);
    EXPECT_EQ(3u, wrapped->flags);
    EXPECT_EQ(128u, wrapped->size);
    EXPECT_EQ(1u, sim_.liveGems());
    drm_bo_destroy(&wrapped);  // the wrapped handle is closed like a made one
    EXPECT_EQ(0u, sim_.liveGems());
}

}  // namespace
