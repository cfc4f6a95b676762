// The MIPI transport against both simulators: the open spec and the settings it leaves
// for later opens, the V4L2 sequence with its exact lines on single- and multi-planar
// devices, frames circulating through capture, the ring and the display, close, and the
// fatal exits of an unusable capture device (in forked children).
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mipi/mipi_settings.h"
#include "mipi/mipi_tx_device.h"
#include "mipi_rig.h"
#include "transfer_context.h"

namespace {

using mipisim::CaptureModel;
using mipisim::CardModel;
using mipisim::ChildResult;
using mipisim::MipiRig;
using mipisim::OutputCapture;
using Frame = std::shared_ptr<MIPITXBuffer>;
using Buffer = std::shared_ptr<QV::TransferBuffer>;

// The two specs differ only in the third mode value. A 1 there starts capture and sets the CSI-TX
// path, while a 0 leaves capture disabled, so frames come straight from the queue and no driver
// has to fill them.
const char* const kDisplaySpec = "mipi:size=[64,32],mode=[1,0,1],crop=[0,0,0,0,0]";
const char* const kNoCaptureModel = "mipi:size=[64,32],mode=[1,0,0],crop=[0,0,0,0,0]";

// The open spec is parsed into module-wide settings that outlive a device. They are put back both
// before and after a test, so neither an earlier test in the process nor this one can leak a
// format, crop or disabled flag into the next.
class Mipi : public ::testing::Test {
  protected:
    void SetUp() override { mipisim::restore_mipi_settings(); }
    void TearDown() override { mipisim::restore_mipi_settings(); }

    // The lines of the open are in `opened_out_`.
    int open(MipiRig* rig, const char* spec) {
        // Standard output of the open is caught in `opened_out_` for the tests that compare its
        // exact lines. A second call passes the same string, so look at the lines before opening
        // again.
        return mipisim::open_quietly(rig, spec, &opened_out_);
    }

    qvtest::LogCapture log_;
    std::string opened_out_;
};

// The bytes depend on the seed and the position: seed 9 gives 9, 16, 23 and so on, wrapping at
// 256. Two payloads with different seeds therefore differ from the first byte on, which lets a
// test tell a fresh frame from a stale one.
Buffer payload(size_t size, uint8_t seed) {
    Buffer b = QV::TransferBuffer::create(255, size);
    auto* bytes = static_cast<uint8_t*>(b->data());
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Compares only as many bytes as the payload has, so a short payload matches a larger frame
// whatever follows it. The frame must be at least as long as the payload; a frame without memory
// counts as a mismatch.
bool same_bytes(QV::TransferBuffer& frame, const Buffer& expected) {
    return frame.data() && std::memcmp(frame.data(), expected->data(), expected->size()) == 0;
}

// Gives null when the buffer is empty or is not a frame of this transport, so callers that are
// unsure of the type must test the result.
Frame as_frame(const Buffer& b) {
    return std::dynamic_pointer_cast<MIPITXBuffer>(b);
}

// ---- the open spec and the settings ------------------------------------------------------

struct SpecCase {
    const char* spec;
    int tx_mode;
    int capture_disabled;
    int csi_tx_path;
    uint32_t pixel_format;
    // Indexed from 0 to 4 by the test below, so a case has to list all five values.
    std::vector<int> crop;
    bool parse_error;
    const char* debug_line;
};

// A null spec and one with another prefix both act like an all-zero spec without an error, and the
// zero third mode value disables capture. A cut spec reports an error yet keeps what was read
// before the cut: "mode=[1" still yields transmit mode 1, with the missing values staying 0.
TEST_F(Mipi, OpenSpecSetsTheModuleSettings) {
    const SpecCase cases[] = {
        {nullptr,
         0,
         1,
         0,
         V4L2_PIX_FMT_SRGGB8,
         {0, 0, 0, 0, 0},
         false,
         "spec mipi:size=[0,0],mode=[0,0,0],crop=[0,0,0,0,0]"},
        {"local:hopwire",
         0,
         1,
         0,
         V4L2_PIX_FMT_SRGGB8,
         {0, 0, 0, 0, 0},
         false,
         "spec mipi:size=[0,0],mode=[0,0,0],crop=[0,0,0,0,0]"},
        {"mipi:size=[1920,1080],mode=[1,7,1],crop=[0,0,0,0,0]",
         1,
         0,
         1,
         V4L2_PIX_FMT_SRGGB8,
         {0, 0, 0, 0, 0},
         false,
         "spec mipi:size=[1920,1080],mode=[1,7,1],crop=[0,0,0,0,0]"},
        {"mipi:size=[1,2],mode=[3,0,2],crop=[1,10,20,300,400]",
         3,
         0,
         0,
         V4L2_PIX_FMT_RGB24,
         {1, 10, 20, 300, 400},
         false,
         "spec mipi:size=[1,2],mode=[3,0,2],crop=[1,10,20,300,400]"},
        {"mipi:size=[5,6],mode=[1",
         1,
         1,
         0,
         V4L2_PIX_FMT_SRGGB8,
         {0, 0, 0, 0, 0},
         true,
         "spec mipi:size=[5,6],mode=[1,0,0],crop=[0,0,0,0,0]"},
        {"mipi:",
         0,
         1,
         0,
         V4L2_PIX_FMT_SRGGB8,
         {0, 0, 0, 0, 0},
         true,
         "spec mipi:size=[0,0],mode=[0,0,0],crop=[0,0,0,0,0]"},
    };
    for (const SpecCase& c : cases) {
        SCOPED_TRACE(c.spec ? c.spec : "(null)");
        // Needed in the loop as well as in the fixture: the RGB24 case would otherwise leave its
        // format, and a case that disables capture would leave it disabled for those after it.
        mipisim::restore_mipi_settings();
        log_.clear();
        apply_mipi_spec(c.spec);
        EXPECT_EQ(c.tx_mode, mipi_tx_mode);
        EXPECT_EQ(c.capture_disabled, mipi_capture_disabled);
        EXPECT_EQ(c.csi_tx_path, mipi_csi_tx_path);
        EXPECT_EQ(c.pixel_format, mipi_pixel_format);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(c.crop[i], mipi_crop[i]) << i;
        // Compared for equality, so the error line must also be absent for the specs that parse.
        EXPECT_EQ(c.parse_error, log_.has("parse mipi spec failed!", ANDROID_LOG_ERROR));
        EXPECT_TRUE(log_.has(c.debug_line, ANDROID_LOG_DEBUG));
    }
}

// Pins down which settings are sticky. Several opens in one process share them, so a change to the
// parser that resets a value here alters what later opens do.
TEST_F(Mipi, SettingsPersistFromOneOpenSpecToTheNext) {
    apply_mipi_spec("mipi:size=[0,0],mode=[1,0,2],crop=[1,2,3,4,5]");
    EXPECT_EQ(V4L2_PIX_FMT_RGB24, mipi_pixel_format);
    // RGB24 stays; the CSI-TX path follows each open spec.
    apply_mipi_spec("mipi:size=[0,0],mode=[1,0,1],crop=[0,0,0,0,0]");
    EXPECT_EQ(V4L2_PIX_FMT_RGB24, mipi_pixel_format);
    EXPECT_EQ(1, mipi_csi_tx_path);
    // An open spec cut before its crop keeps the crop of the previous one.
    apply_mipi_spec("mipi:size=[0,0],mode=[1,0,1],crop=[7,8,9,10,11]");
    // The complete spec just applied logs the same debug line that is expected next. Without
    // clearing, that older line would satisfy the check even if the cut spec had lost the crop.
    log_.clear();
    apply_mipi_spec("mipi:size=[0,0],mode=[1,0,1]");
    EXPECT_TRUE(log_.has("parse mipi spec failed!"));
    EXPECT_TRUE(log_.has("spec mipi:size=[0,0],mode=[1,0,1],crop=[7,8,9,10,11]"));
    // Once disabled, capture stays disabled.
    apply_mipi_spec("mipi:size=[0,0],mode=[1,0,0],crop=[0,0,0,0,0]");
    apply_mipi_spec("mipi:size=[0,0],mode=[1,0,1],crop=[0,0,0,0,0]");
    EXPECT_EQ(1, mipi_capture_disabled);
}

// Three size classes for 64x32, which is 2048 pixels: the 8-bit Bayer formats and both 24-bit RGB
// formats give one byte per pixel of the given width, the 10-bit Bayer formats two (4096), and the
// two YUV formats one and a half (3072).
TEST_F(Mipi, PlaneLengthByCaptureFormat) {
    const struct {
        uint32_t format;
        uint32_t length;
    } cases[] = {
        {V4L2_PIX_FMT_SBGGR8, 2048},  {V4L2_PIX_FMT_SGBRG8, 2048},  {V4L2_PIX_FMT_SGRBG8, 2048},
        {V4L2_PIX_FMT_SRGGB8, 2048},  {V4L2_PIX_FMT_RGB24, 2048},   {V4L2_PIX_FMT_BGR24, 2048},
        {V4L2_PIX_FMT_SGRBG10, 4096}, {V4L2_PIX_FMT_SGBRG10, 4096}, {V4L2_PIX_FMT_SBGGR10, 4096},
        {V4L2_PIX_FMT_SRGGB10, 4096}, {V4L2_PIX_FMT_NV12, 3072},    {V4L2_PIX_FMT_YUYV, 3072},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.length, mipi_plane_length(c.format, 64, 32)) << c.format;
    // An odd pixel count shows the rounding: 5 * 1 * 1.5 = 7.5, which becomes 7.
    EXPECT_EQ(7u, mipi_plane_length(V4L2_PIX_FMT_NV12, 5, 1));  // 7.5 rounded toward zero
}

// ---- the V4L2 sequence -------------------------------------------------------------

std::vector<std::string> expected_requests(int type, const std::string& format_line,
                                           uint32_t length, bool crop_line = false) {
    // Builds the full request list of a successful open that starts capture. The order is part of
    // the expectation: format and optional crop come before the buffers are requested, all four
    // buffers are queried before the first is queued, and streaming starts only once all four are
    // queued.
    std::string t = std::to_string(type);
    std::vector<std::string> list = {"VIDIOC_QUERYCAP", format_line,
                                     "VIDIOC_G_SELECTION type=2 target=2"};
    // The crop line is fixed to the one spec that uses it, crop=[1,10,20,300,400] in RGB24, where
    // the width 300 is asked for as 300 / 3 = 100.
    if (crop_line) list.push_back("VIDIOC_S_CROP type=1 10,20 100x400");
    list.push_back("VIDIOC_REQBUFS count=4 type=" + t + " memory=4");
    for (int i = 0; i < 4; ++i) list.push_back("VIDIOC_QUERYBUF " + std::to_string(i));
    for (int i = 0; i < 4; ++i)
        list.push_back("VIDIOC_QBUF " + std::to_string(i) + " length=" + std::to_string(length));
    list.push_back("VIDIOC_STREAMON " + t);
    return list;
}

// Expected start lines, one per display buffer in configuration order. The descriptors are read
// from the live device, so this must be called while it is open; after close the buffers are
// released.
std::vector<std::string> start_lines(const MIPITXDevice& device, uint32_t length, int width,
                                     int height) {
    std::vector<std::string> lines;
    char line[200];
    for (const MIPITXDisplayBuffer& b : device.configuration().display_buffers) {
        std::snprintf(line, sizeof(line),
                      "zqk>>>MipiRxStartCapturing[595],buf.m.planes->length:0x%x, cfg->width:%d, "
                      "height:%d, fd:%d",
                      length, width, height, b.bo->fd.get());
        lines.push_back(line);
    }
    return lines;
}

// The lines of `out` that start with `prefix`.
std::vector<std::string> lines_with(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : mipisim::lines_of(out)) {
        // The prefix is searched for in the whole line and anything ahead of it is dropped, so
        // text printed without a newline just before it does not hide the match.
        size_t at = line.find(prefix);
        if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
}

// Runs the same open on both kinds of device. Only the buffer type in the requests differs; the
// plane length, the printed lines and the state after close have to be the same.
TEST_F(Mipi, OpensTheCaptureDeviceOnTheDisplayBuffers) {
    struct Case {
        const char* title;
        CaptureModel capture;
        int type;
    };
    const Case cases[] = {
        {"single-planar", CaptureModel(), V4L2_BUF_TYPE_VIDEO_CAPTURE},
        {"multi-planar", CaptureModel::multiPlanar(), V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        mipisim::restore_mipi_settings();
        // Taken before the rig exists and compared after its scope has ended, so descriptors still
        // held by the rig itself are not mistaken for leaks.
        size_t fds_before = mipisim::open_fd_count();
        {
            MipiRig rig(CardModel::standard(64, 32), c.capture);
            ASSERT_EQ(0, open(&rig, kDisplaySpec));
            EXPECT_EQ(c.type, mipi_buf_type);
            EXPECT_EQ(
                expected_requests(
                    c.type, "VIDIOC_S_FMT type=" + std::to_string(c.type) + " 64x32 RGGB field=4",
                    2048),
                rig.capture.requests());
            EXPECT_EQ("/dev/video0", rig.capture.openedPath());
            EXPECT_EQ(O_RDWR | O_NONBLOCK | O_CLOEXEC, rig.capture.openFlags());
            const MIPITXConfig& config = rig.device.configuration();
            EXPECT_EQ(rig.capture.deviceFd(), config.video_fd);
            // The mask picks out the close-on-exec bit. Both descriptors need it, or a program
            // started by this process would inherit the capture device and the card.
            EXPECT_EQ(FD_CLOEXEC, fcntl(config.video_fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ(FD_CLOEXEC, fcntl(config.drm_fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ(64, config.width);
            EXPECT_EQ(32, config.height);
            EXPECT_EQ(1, config.csi_tx_path);
            EXPECT_TRUE(rig.device.isOpened());
            EXPECT_EQ(4u, rig.device.queuedFrames());
            // One import per display buffer: the capture device writes directly into the memory
            // that is displayed, which is why the count has to drop to 0 again on close.
            EXPECT_EQ(4u, rig.capture.imports());

            // Position 0 means the line is the very first output of the open, not merely present
            // somewhere.
            EXPECT_EQ(0u, opened_out_.find("zqk>>>>open[823]\n"));
            EXPECT_EQ(std::vector<std::string>{"zqk>>>selection:0 0 1920 1080"},
                      lines_with(opened_out_, "zqk>>>selection:"));
            EXPECT_EQ(start_lines(rig.device, 2048, 64, 32),
                      lines_with(opened_out_, "zqk>>>MipiRxStartCapturing"));
            EXPECT_EQ(0, rig.device.close());
            EXPECT_EQ("", rig.display.leakReport());
            EXPECT_EQ(0u, rig.capture.imports());
        }
        EXPECT_EQ(fds_before, mipisim::open_fd_count());
    }
}

// In RGB24 the width is asked for in thirds: 64 / 3 gives 21 and the crop width 300 gives 100,
// while the heights and the crop offsets 10,20 pass unchanged. The plane length stays 64 * 32 =
// 2048, computed from the undivided width.
TEST_F(Mipi, Rgb24CaptureNarrowsFormatAndCrop) {
    MipiRig rig;
    ASSERT_EQ(0, open(&rig, "mipi:size=[64,32],mode=[1,0,2],crop=[1,10,20,300,400]"));
    EXPECT_EQ(expected_requests(1, "VIDIOC_S_FMT type=1 21x32 RGB3 field=4", 2048, true),
              rig.capture.requests());
    EXPECT_EQ(0, rig.device.configuration().csi_tx_path);
}

// With a first mode value of 0 the display is not driven: no mode is set and the transmit line is
// not printed. Capture then runs at 3840x2160, and at one byte per pixel a plane is 3840 * 2160 =
// 8294400 bytes, whatever size the spec gives.
TEST_F(Mipi, ReceiveOnlyCapturesAtFullSize) {
    MipiRig rig;
    ASSERT_EQ(0, open(&rig, "mipi:size=[0,0],mode=[0,0,1],crop=[0,0,0,0,0]"));
    EXPECT_EQ(std::string::npos, opened_out_.find("zqk>>>>open[823]"));
    EXPECT_EQ(expected_requests(1, "VIDIOC_S_FMT type=1 3840x2160 RGGB field=4", 8294400),
              rig.capture.requests());
    EXPECT_EQ(start_lines(rig.device, 8294400, 3840, 2160),
              lines_with(opened_out_, "zqk>>>MipiRxStartCapturing"));
    EXPECT_TRUE(rig.display.modeSets().empty());
}

// Neither condition is fatal. A refused selection is only logged, and of six granted buffers all
// are queried, up to index 5, but just four are queued, because there are only four display
// buffers to back them.
TEST_F(Mipi, SelectionRefusedAndMoreBuffersGranted) {
    CaptureModel model;
    model.selection = false;
    model.grant = 6;
    MipiRig rig(CardModel::standard(64, 32), model);
    ASSERT_EQ(0, open(&rig, kDisplaySpec));
    EXPECT_TRUE(log_.has("unsupport selection!\n", ANDROID_LOG_ERROR));
    std::vector<std::string> requests = rig.capture.requests();
    EXPECT_EQ(1, std::count(requests.begin(), requests.end(), "VIDIOC_QUERYBUF 5"));
    EXPECT_EQ(4, std::count_if(requests.begin(), requests.end(), [](const std::string& r) {
                  return r.rfind("VIDIOC_QBUF", 0) == 0;
              }));
}

// An EINTR on any request of the open must lead to a retry, not to a failure or the fatal exit.
// The expected list is that of an undisturbed open, so the interrupted attempt leaves no entry and
// the retry leaves exactly one.
TEST_F(Mipi, InterruptedRequestsAreMadeAgain) {
    for (const char* request :
         {"VIDIOC_QUERYCAP", "VIDIOC_S_FMT", "VIDIOC_G_SELECTION", "VIDIOC_REQBUFS",
          "VIDIOC_QUERYBUF", "VIDIOC_QBUF", "VIDIOC_STREAMON"}) {
        SCOPED_TRACE(request);
        mipisim::restore_mipi_settings();
        log_.clear();
        MipiRig rig;
        rig.capture.failCall(request, 1, EINTR);
        ASSERT_EQ(0, open(&rig, kDisplaySpec));
        EXPECT_EQ(expected_requests(1, "VIDIOC_S_FMT type=1 64x32 RGGB field=4", 2048),
                  rig.capture.requests());
        // The selection request is the one whose failure is tolerated, so a missing retry there
        // would show only as this log line and not as a failed open.
        EXPECT_FALSE(log_.has("unsupport selection!\n"));
    }
}

// The device is still opened, queried and given its format, but no buffers are requested and
// streaming does not start. The four frames are queued all the same, so reads work without the
// driver.
TEST_F(Mipi, CaptureDisabledOpensWithoutStreaming) {
    MipiRig rig;
    ASSERT_EQ(0, open(&rig, kNoCaptureModel));
    EXPECT_EQ((std::vector<std::string>{"VIDIOC_QUERYCAP", "VIDIOC_S_FMT type=1 64x32 RGGB field=4",
                                        "VIDIOC_G_SELECTION type=2 target=2"}),
              rig.capture.requests());
    EXPECT_TRUE(lines_with(opened_out_, "zqk>>>MipiRxStartCapturing").empty());
    EXPECT_EQ(4u, rig.device.queuedFrames());
}

// The spec is applied before the check for an open device. The second call therefore returns 0 and
// changes the module's pixel format to RGB24, while the running capture gets no new request and
// goes on in the format it was opened with.
TEST_F(Mipi, OpenTwiceOnlyRereadsTheSpec) {
    MipiRig rig;
    ASSERT_EQ(0, open(&rig, kDisplaySpec));
    size_t requests = rig.capture.requests().size();
    EXPECT_EQ(0, open(&rig, "mipi:size=[1,1],mode=[1,0,2],crop=[0,0,0,0,0]"));
    EXPECT_TRUE(log_.has("MIPITX device has been opened!", ANDROID_LOG_WARN));
    EXPECT_EQ(V4L2_PIX_FMT_RGB24, mipi_pixel_format);
    EXPECT_EQ(requests, rig.capture.requests().size());
}

// The display is set up before the capture device is touched, so a failure there leaves no V4L2
// request behind. The second block shows that the card is needed in receive-only mode too.
TEST_F(Mipi, FailedDisplaySetUpLeavesTheDeviceClosed) {
    {
        MipiRig rig;
        rig.display.failCall("drmModeGetResources");
        EXPECT_EQ(-1, open(&rig, kDisplaySpec));
        EXPECT_TRUE(log_.has("drm initialize failed!", ANDROID_LOG_ERROR));
        EXPECT_FALSE(rig.device.isOpened());
        EXPECT_TRUE(rig.capture.requests().empty());
        EXPECT_EQ("", rig.display.leakReport());
        Buffer out;
        EXPECT_EQ(TRANSFER_NOT_OPENED, rig.device.read(&out));
    }
    {
        MipiRig rig;
        rig.display.failCall("drmOpen", 1, ENODEV);
        EXPECT_EQ(-1, open(&rig, "mipi:size=[0,0],mode=[0,0,1],crop=[0,0,0,0,0]"));
        EXPECT_TRUE(log_.has("failed to open qelvar drm: No such device"));
        EXPECT_FALSE(rig.device.isOpened());
    }
}

// ---- frames ------------------------------------------------------------------------

TEST_F(Mipi, FramesCirculateThroughCaptureRingAndDisplay) {
    CaptureModel loopback;
    loopback.auto_capture = true;  // what is shown is captured again as it stands
    MipiRig rig(CardModel::standard(64, 32), loopback);
    ASSERT_EQ(0, open(&rig, kDisplaySpec));
    std::vector<Buffer> written;
    for (int k = 0; k < 12; ++k) {
        Buffer got;
        ASSERT_EQ(0, rig.device.read(&got));
        Frame frame = as_frame(got);
        ASSERT_TRUE(frame);
        EXPECT_EQ(k % 4, frame->index());
        EXPECT_EQ(0, frame->type());
        EXPECT_EQ(nullptr, frame->header());
        EXPECT_EQ(2048u, frame->size());
        EXPECT_EQ(0u, frame->capacity());
        // The first four reads return buffers nothing was written to yet, so there is no payload
        // to compare with.
        if (k >= 4) {
            EXPECT_TRUE(same_bytes(*frame, written[k - 4])) << k;
        }
        // Size and seed both change with k, and the payloads are kept, since each is compared
        // again four reads later.
        written.push_back(payload(100 + k, static_cast<uint8_t>(k)));
        ASSERT_EQ(0, rig.device.write(&written.back()));
    }
    std::vector<mipisim::Commit> commits = rig.display.commits();
    // One commit per write. The loop below picks the framebuffer property out of each commit and
    // checks that it names the buffer the matching read returned; the other properties are passed
    // over.
    ASSERT_EQ(12u, commits.size());
    uint32_t fb_prop = rig.display.propertyId("FB_ID");
    for (int k = 0; k < 12; ++k) {
        for (const mipisim::AtomicProp& p : commits[k].props) {
            if (p.property == fb_prop) {
                EXPECT_EQ(rig.device.configuration().display_buffers[k % 4].fb_id, p.value) << k;
            }
        }
    }
    EXPECT_FALSE(log_.has("data buffer push error!"));
}

// The driver may finish buffers in any order, so the frame handed out must follow the index it
// reports and not a count of reads. Order 2, 0, 3, 1 would expose a device that simply took the
// next frame in its queue.
TEST_F(Mipi, DequeueTakesTheBufferTheDriverFilled) {
    MipiRig rig;
    ASSERT_EQ(0, open(&rig, kDisplaySpec));
    for (int index : {2, 0, 3, 1}) {
        std::vector<uint8_t> stamp = {uint8_t(0xa0 + index), 1, 2, 3};
        ASSERT_TRUE(rig.capture.capture(index, stamp));
        Buffer got;
        ASSERT_EQ(0, rig.device.read(&got));
        Frame frame = as_frame(got);
        EXPECT_EQ(index, frame->index());
        // The capture device wrote through the imported dmabuf into the frame's memory.
        EXPECT_EQ(0, std::memcmp(frame->data(), stamp.data(), stamp.size())) << index;
        EXPECT_EQ(frame->dmabufFd(),
                  rig.device.configuration().display_buffers[index].bo->fd.get());
        // A write returns the frame that was read first, here 2 and not the 0 just read. It also
        // keeps the number of frames read but not written at three, the most the ring takes. Four
        // reads and one write leave 4 - 4 + 1 = 1 frame queued.
        if (index == 0) {
            Buffer none;
            ASSERT_EQ(0, rig.device.write(&none));  // frame 2 back to capture
        }
    }
    EXPECT_EQ(1u, rig.device.queuedFrames());
}

// A payload that is missing or larger than the 2048-byte frame is not copied, not even in part,
// but the frame is still committed and the write returns 0. Callers cannot tell from the result
// that their data was left out.
TEST_F(Mipi, WriteCopiesOnlyWhatFitsAndShowsEveryFrame) {
    MipiRig rig;
    ASSERT_EQ(0, open(&rig, kNoCaptureModel));
    struct Case {
        const char* title;
        size_t size;  // 0: no buffer
        bool copied;
    };
    const Case cases[] = {
        {"a whole frame", 2048, true},
        {"one byte more than the frame", 2049, false},
        {"no buffer", 0, false},
        {"one byte", 1, true},
    };
    size_t commits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Buffer got;
        ASSERT_EQ(0, rig.device.read(&got));
        // Snapshot of the frame before the write, to prove that a refused payload left all 2048
        // bytes alone.
        std::vector<uint8_t> before(static_cast<uint8_t*>(got->data()),
                                    static_cast<uint8_t*>(got->data()) + 2048);
        Buffer data = c.size ? payload(c.size, 9) : nullptr;
        ASSERT_EQ(0, rig.device.write(&data));
        EXPECT_EQ(++commits, rig.display.commits().size());
        if (c.copied) {
            EXPECT_TRUE(same_bytes(*got, data));
        } else {
            EXPECT_EQ(0, std::memcmp(got->data(), before.data(), before.size()));
        }
    }
    // A frame filled in place and handed back as the payload itself.
    Buffer got;
    // Here source and destination are the same memory, so a write has to leave the contents
    // intact; the last byte, 2047, is checked.
    ASSERT_EQ(0, rig.device.read(&got));
    std::memset(got->data(), 0x3c, got->size());
    ASSERT_EQ(0, rig.device.write(&got));
    EXPECT_EQ(0x3c, static_cast<uint8_t*>(got->data())[2047]);
}

// Without capture the queue alone decides the order, first in, first out: a written frame goes to
// the end, so nine rounds pass over the four frames twice and begin a third time.
TEST_F(Mipi, CaptureDisabledHandsOutTheQueuedFramesInOrder) {
    MipiRig rig;
    ASSERT_EQ(0, open(&rig, kNoCaptureModel));
    std::vector<int> order;
    for (int k = 0; k < 9; ++k) {
        Buffer got;
        ASSERT_EQ(0, rig.device.read(&got));
        order.push_back(as_frame(got)->index());
        Buffer none;
        ASSERT_EQ(0, rig.device.write(&none));
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0}), order);
    // The three are the capability, format and selection requests of the open; reading and writing
    // add none.
    EXPECT_EQ(3u, rig.capture.requests().size());  // nothing after the open
}

// Drives the queue and the ring separately through the calls that read and write are built on. The
// queue runs empty after four frames, while the ring takes three and refuses the fourth, so at
// most three frames can be between read and write.
TEST_F(Mipi, QueueAndRingRefuseWhatDoesNotFit) {
    MipiRig rig;
    ASSERT_EQ(0, open(&rig, kNoCaptureModel));
    EXPECT_EQ(TRANSFER_INVALID, rig.device.read(nullptr));
    EXPECT_EQ(4u, rig.device.queuedFrames());  // nothing taken for nobody
    std::vector<Frame> frames(4);
    for (Frame& f : frames) ASSERT_EQ(0, rig.device.dequeueBuffer(&f));
    Frame none;
    EXPECT_EQ(-1, rig.device.dequeueBuffer(&none));
    EXPECT_TRUE(log_.has("MIPITX buffer queue is empty:dequeueBuffer[1243]!", ANDROID_LOG_ERROR));

    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, rig.device.pushFrame(frames[i]));
    EXPECT_EQ(-1, rig.device.pushFrame(frames[3]));
    EXPECT_TRUE(log_.has("data buffer push error!", ANDROID_LOG_ERROR));

    for (const Frame& f : frames) EXPECT_EQ(0, rig.device.queueBuffer(f));
    EXPECT_EQ(-1, rig.device.queueBuffer(frames[0]));
    EXPECT_TRUE(log_.has("MIPITX buffer queue size is invalid!", ANDROID_LOG_ERROR));
    EXPECT_EQ(5u, rig.device.queuedFrames());  // the frame stays queued
}

TEST_F(Mipi, DebugDescriptorLinesOfTheCaptureDisabledSetUp) {
    CaptureModel model;
    // Fixes the number of the capture descriptor, so the expected lines can name it.
    model.fd_number = 100;
    MipiRig rig(CardModel::standard(64, 32), model);
    ASSERT_EQ(0, open(&rig, kNoCaptureModel));
    ASSERT_EQ(100, rig.device.configuration().video_fd);
    // The start of capturing: one line per frame, and one in place of streaming on.
    EXPECT_EQ(std::vector<std::string>(5, " csi tx debug, rx fd: 100"),
              lines_with(opened_out_, " csi tx debug"));
    EXPECT_EQ(3u, rig.capture.requests().size());
    OutputCapture output;
    Frame frame;
    // The results are stored and checked only after the output has been fetched. A failing check
    // in between would print its message to standard output and mix it into the text being
    // compared.
    int dequeued = rig.device.dequeueBuffer(&frame);
    int queued = rig.device.queueBuffer(frame);
    std::string out = output.out();
    EXPECT_EQ(0, dequeued);
    EXPECT_EQ(0, queued);
    EXPECT_EQ(" csi tx debug, rx fd: 100\n csi tx debug, rx fd: 100\n", out);
}

// ---- close ----------------------------------------------------------------------------

TEST_F(Mipi, CloseStopsCaptureBeforeReleasingTheDisplayBuffers) {
    size_t fds_before = mipisim::open_fd_count();
    Buffer kept;
    {
        MipiRig rig;
        ASSERT_EQ(0, open(&rig, kDisplaySpec));
        ASSERT_TRUE(rig.capture.capture());
        ASSERT_EQ(0, rig.device.read(&kept));
        // Drops what the open and the read recorded, so the positions found below belong to the
        // close alone.
        rig.journal.clear();
        EXPECT_EQ(0, rig.device.close());
        std::vector<std::string> events = rig.journal.events();
        int streamoff = rig.journal.find("VIDIOC_STREAMOFF 1");
        int video_closed = rig.journal.find("close");
        // An event that is not found must not pass as an early one, so the first position is
        // checked to be non-negative. The comparisons after it then also prove that the later
        // events took place, as each position has to be greater than one already known to be
        // valid.
        ASSERT_GE(streamoff, 0);
        EXPECT_LT(streamoff, video_closed);
        EXPECT_LT(video_closed, rig.journal.find("drmModeRmFB"));
        EXPECT_LT(video_closed, rig.journal.find("GEM_CLOSE"));
        EXPECT_LT(video_closed, rig.journal.find("drmClose"));
        EXPECT_EQ(0u, rig.display.liveGems());
        EXPECT_EQ(0u, rig.display.liveFramebuffers());
        EXPECT_EQ(0u, rig.display.openCards());
        EXPECT_EQ(0u, rig.display.liveModeObjects());
        EXPECT_EQ(1u, rig.display.liveMappings());  // the frame still held here
        EXPECT_EQ(-1, rig.device.configuration().video_fd);
        EXPECT_EQ(-1, rig.device.configuration().drm_fd);
        EXPECT_FALSE(rig.device.isOpened());

        // The held frame still points at memory of its own.
        std::memset(kept->data(), 0x11, kept->size());
        Buffer out;
        EXPECT_EQ(TRANSFER_NOT_OPENED, rig.device.read(&out));
        EXPECT_EQ(TRANSFER_NOT_OPENED, rig.device.write(&kept));
        EXPECT_EQ(TRANSFER_NOT_OPENED, rig.device.queueBuffer(as_frame(kept)));
        EXPECT_EQ(0, rig.device.close());

        // Open again: a frame of the earlier open is not taken back.
        ASSERT_EQ(0, open(&rig, kDisplaySpec));
        EXPECT_EQ(TRANSFER_NOT_OPENED, rig.device.queueBuffer(as_frame(kept)));
        EXPECT_EQ(4u, rig.device.queuedFrames());
        // The earlier frame's memory goes once nothing holds it: here, and in the ring's
        // slot once the slot is used again.
        kept.reset();
        // Four rounds are enough to use every slot of the ring once and so push out its reference
        // to the old frame. The four mappings left are those of the buffers of the second open.
        for (int k = 0; k < 4; ++k) {
            ASSERT_TRUE(rig.capture.capture());
            Buffer got;
            ASSERT_EQ(0, rig.device.read(&got));
            ASSERT_EQ(0, rig.device.write(&got));
        }
        EXPECT_EQ(4u, rig.display.liveMappings());
    }
    EXPECT_EQ(fds_before, mipisim::open_fd_count());
}

// A search creates a new device instead of returning a shared one, so two searches give different
// pointers. Closing a device that was never opened succeeds.
TEST_F(Mipi, FactoryMakesTheMipiContext) {
    std::shared_ptr<QV::TransferContext> context = create_transfer_context(MIPI_TX);
    ASSERT_TRUE(context);
    EXPECT_EQ(MIPI_TX, context->type());
    EXPECT_STREQ("MIPI_TX", context->typeName());
    EXPECT_TRUE(log_.has("MIPITXContext constructor", ANDROID_LOG_DEBUG));
    auto first = context->findDevices();
    auto second = context->findDevices();
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(MIPI_TX, first[0]->type());
    EXPECT_STREQ("0", first[0]->id());
    EXPECT_STREQ("qelvar-drm", first[0]->name());
    EXPECT_EQ(0, first[0]->reserved());
    EXPECT_FALSE(first[0]->isOpened());
    EXPECT_EQ(0, first[0]->close());
    EXPECT_TRUE(log_.has("MIPITXDevice constructor", ANDROID_LOG_DEBUG));
    // Only the devices of the first search are dropped; `second` still holds its own. The
    // destructor line checked below therefore comes from the first device, which shows that
    // nothing else kept it alive.
    first.clear();
    context.reset();
    EXPECT_TRUE(log_.has("MIPITXDevice destructor", ANDROID_LOG_DEBUG));
    EXPECT_TRUE(log_.has("MIPITXContext destructor", ANDROID_LOG_DEBUG));
}

// ---- fatal exits ----------------------------------------------------------------------

struct ExitCase {
    const char* title;
    std::function<void(MipiRig*)> arrange;  // failures to inject, before the open
    CaptureModel model;
    std::function<void(MipiRig*)> act;  // after the open
    // Only the end is compared, since other messages may precede it on standard error.
    const char* err;                    // the end of standard error
};

// Replaces the whole capability mask, so a flag that is not passed is missing from the device.
CaptureModel with_caps(uint32_t caps) {
    CaptureModel model;
    model.capabilities = caps;
    return model;
}

CaptureModel with_grant(uint32_t grant) {
    CaptureModel model;
    model.grant = grant;
    return model;
}

CaptureModel without_dmabuf() {
    CaptureModel model;
    model.dmabuf = false;
    return model;
}

// The returned function keeps the pointer and not a copy of the text, so `call` must outlive it;
// the cases pass string literals.
auto fail(const char* call, int error) {
    return [call, error](MipiRig* rig) { rig->capture.failCall(call, 1, error); };
}

// A buffer is filled first so that the read finds one waiting. The results are ignored because in
// the cases using this the process is expected to end during the read or a later step.
void read_one(MipiRig* rig) {
    rig->capture.capture();
    Buffer out;
    rig->device.read(&out);
}

void read_write(MipiRig* rig) {
    read_one(rig);
    // Injected after the open and the read, so the failure hits the requeue of the written frame
    // and not one of the four buffers queued at the start.
    rig->capture.failCall("VIDIOC_QBUF", 1, EIO);
    Buffer none;
    rig->device.write(&none);
}

// Each case lets the open or a later call fail at one point and expects exit status 1 with a
// message ending in the given text. EINVAL from the capability query has its own message, while
// other errors print the request and errno. The capabilities are printed in hex without a prefix:
// streaming 0x4000000 plus output 0x2 reads 4000002.
TEST_F(Mipi, UnusableCaptureDeviceEndsTheProcess) {
    auto nothing = [](MipiRig*) {};
    const ExitCase cases[] = {
        {"no device",
         fail("open", ENOENT),
         {},
         nothing,
         "Cannot open '/dev/video0': 2, No such file or directory\n"},
        {"not V4L2", fail("VIDIOC_QUERYCAP", EINVAL), {}, nothing, " no V4L2 device\n"},
        {"QUERYCAP",
         fail("VIDIOC_QUERYCAP", EIO),
         {},
         nothing,
         "VIDIOC_QUERYCAP error 5, Input/output error\n"},
        {"not capture", nothing, with_caps(V4L2_CAP_STREAMING | V4L2_CAP_VIDEO_OUTPUT), nothing,
         "it is not a video capture device, capabilities: 4000002\n"},
        {"no streaming", nothing, with_caps(V4L2_CAP_VIDEO_CAPTURE), nothing,
         "does not support streaming i/o\n"},
        {"S_FMT",
         fail("VIDIOC_S_FMT", EBUSY),
         {},
         nothing,
         "VIDIOC_S_FMT error 16, Device or resource busy\n"},
        {"no DMABUF", nothing, without_dmabuf(), nothing, "does not support memory mapping\n"},
        {"REQBUFS",
         fail("VIDIOC_REQBUFS", ENOMEM),
         {},
         nothing,
         "VIDIOC_REQBUFS error 12, Cannot allocate memory\n"},
        {"three buffers", nothing, with_grant(3), nothing, "Insufficient buffer memory\n"},
        {"one buffer", nothing, with_grant(1), nothing, "Insufficient buffer memory\n"},
        {"QUERYBUF",
         fail("VIDIOC_QUERYBUF", EIO),
         {},
         nothing,
         "VIDIOC_QUERYBUF error 5, Input/output error\n"},
        {"QBUF at start",
         fail("VIDIOC_QBUF", EIO),
         {},
         nothing,
         "VIDIOC_QBUF error 5, Input/output error\n"},
        {"STREAMON",
         fail("VIDIOC_STREAMON", EIO),
         {},
         nothing,
         "VIDIOC_STREAMON error 5, Input/output error\n"},
        {"DQBUF",
         nothing,
         {},
         [](MipiRig* rig) {
             rig->capture.failCall("VIDIOC_DQBUF", 1, EIO);
             read_one(rig);
         },
         "VIDIOC_DQBUF error 5, Input/output error\n"},
        {"QBUF of a written frame",
         nothing,
         {},
         read_write,
         "queueBuffer[1308] err!\nVIDIOC_QBUF error 5, Input/output error\n"},
        {"STREAMOFF",
         nothing,
         {},
         [](MipiRig* rig) {
             rig->capture.failCall("VIDIOC_STREAMOFF", 1, EIO);
             rig->device.close();
         },
         "VIDIOC_STREAMOFF error 5, Input/output error\n"},
        {"closing the device",
         nothing,
         {},
         [](MipiRig* rig) {
             rig->capture.failCall("close", 1, EIO);
             rig->device.close();
         },
         "close error 5, Input/output error\n"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.title);
        // The exit would end the test program, so the rig is built and used inside the child. The
        // settings changed by the open stay in the child as well, which is why this loop does not
        // restore them.
        ChildResult result = mipisim::run_in_child([&c] {
            MipiRig rig(CardModel::standard(64, 32), c.model);
            c.arrange(&rig);
            rig.device.open(kDisplaySpec);
            c.act(&rig);
            // Reached only if the process survived. It then becomes the end of standard error, so
            // the comparison below fails even if the expected message was printed before it.
            std::fprintf(stderr, "still running\n");
        });
        EXPECT_EQ(1, result.exit_status);
        // Guards the subtraction in the next check: with output shorter than the expected text the
        // unsigned difference would wrap and substr would throw.
        ASSERT_GE(result.err.size(), std::strlen(c.err)) << result.err;
        EXPECT_EQ(c.err, result.err.substr(result.err.size() - std::strlen(c.err)));
    }
}

}  // namespace
