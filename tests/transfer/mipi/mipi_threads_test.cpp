// The MIPI transport with a reader and a writer on threads of their own, as the transfer
// server runs it: frames keep their order and none is lost, a read waits for a capture
// without holding the lock the writer needs, a read on a full ring waits for the writer,
// a write waits for a read, and close ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "mipi/mipi_settings.h"
#include "mipi_rig.h"

namespace {

using mipisim::CaptureModel;
using mipisim::CardModel;
using mipisim::MipiRig;
using Buffer = std::shared_ptr<QV::TransferBuffer>;

const char* const kDisplaySpec = "mipi:size=[64,32],mode=[1,0,1],crop=[0,0,0,0,0]";
const char* const kNoCaptureModel = "mipi:size=[64,32],mode=[1,0,0],crop=[0,0,0,0,0]";

// Far more than any wait here needs: a bound, not a pace.
constexpr auto kGenerous = std::chrono::seconds(120);

class MipiThreads : public ::testing::Test {
  protected:
    void SetUp() override { mipisim::restore_mipi_settings(); }
    void TearDown() override { mipisim::restore_mipi_settings(); }

    qvtest::LogCapture log_;
};

Buffer stamped(uint64_t stamp) {
    Buffer b = QV::TransferBuffer::create(255, sizeof(stamp));
    std::memcpy(b->data(), &stamp, sizeof(stamp));
    return b;
}

int frame_index(const Buffer& b) {
    auto frame = std::dynamic_pointer_cast<MIPITXBuffer>(b);
    return frame ? frame->index() : -1;
}

// Opens without capture and reads three frames: the ring is full.
void fill_ring(MipiRig* rig) {
    ASSERT_EQ(0, mipisim::open_quietly(rig, kNoCaptureModel));
    for (int k = 0; k < 3; ++k) {
        Buffer got;
        ASSERT_EQ(0, rig->device.read(&got));
    }
}

// Reads `count` frames on one thread and writes `count` stamped payloads on another; the
// indices read and the payloads captured must come in order.
void run_reader_and_writer(MipiRig* rig, int count, const std::function<void()>& camera) {
    std::vector<int> indices;
    std::thread reader([&] {
        for (int k = 0; k < count; ++k) {
            Buffer got;
            if (rig->device.read(&got) != 0) return;
            indices.push_back(frame_index(got));
        }
    });
    std::thread writer([&] {
        for (int k = 0; k < count; ++k) {
            Buffer payload = stamped(0x5000 + k);
            if (rig->device.write(&payload) != 0) return;
        }
    });
    camera();
    reader.join();
    writer.join();
    ASSERT_EQ(size_t(count), indices.size());
    for (int k = 0; k < count; ++k) EXPECT_EQ(k % 4, indices[k]) << k;
    // After the first four captures, each capture shows the next written payload.
    std::vector<mipisim::Captured> captured = rig->capture.captured();
    ASSERT_GE(captured.size(), size_t(count));
    for (int k = 4; k < count; ++k) EXPECT_EQ(0x5000u + (k - 4), captured[k].head) << k;
    EXPECT_EQ(size_t(count), rig->display.commits().size());
}

TEST_F(MipiThreads, ReaderAndWriterKeepEveryFrameInOrder) {
    CaptureModel loopback;
    loopback.auto_capture = true;
    MipiRig rig(CardModel::standard(64, 32), loopback);
    ASSERT_EQ(0, mipisim::open_quietly(&rig, kDisplaySpec));
    run_reader_and_writer(&rig, 200, [] {});
    EXPECT_FALSE(log_.has("data buffer push error!"));
}

TEST_F(MipiThreads, ReaderWaitsForEachCaptureWhileTheWriterQueues) {
    MipiRig rig;
    ASSERT_EQ(0, mipisim::open_quietly(&rig, kDisplaySpec));
    const int count = 60;
    run_reader_and_writer(&rig, count, [&rig] {
        // The camera: one capture whenever a buffer is queued, until every read is served.
        for (int done = 0; done < count;) {
            if (rig.capture.capture()) {
                ++done;
            } else {
                ASSERT_TRUE(rig.capture.waitQueued(1));
            }
        }
    });
}

TEST_F(MipiThreads, CloseEndsAReadThatWaitsForACapture) {
    MipiRig rig;
    ASSERT_EQ(0, mipisim::open_quietly(&rig, kDisplaySpec));
    auto reading = std::async(std::launch::async, [&rig] {
        Buffer got;
        return rig.device.read(&got);
    });
    ASSERT_TRUE(rig.capture.waitPoller());
    EXPECT_EQ(0, rig.device.close());
    ASSERT_EQ(std::future_status::ready, reading.wait_for(kGenerous));
    EXPECT_EQ(TRANSFER_NOT_OPENED, reading.get());
    EXPECT_EQ("", rig.display.leakReport());
}

TEST_F(MipiThreads, WriteBeforeAnyReadWaitsForTheRead) {
    MipiRig rig;
    ASSERT_EQ(0, mipisim::open_quietly(&rig, kNoCaptureModel));
    Buffer data = stamped(0x77);
    auto writing =
        std::async(std::launch::async, [&rig, &data] { return rig.device.write(&data); });
    Buffer got;
    ASSERT_EQ(0, rig.device.read(&got));
    ASSERT_EQ(std::future_status::ready, writing.wait_for(kGenerous));
    EXPECT_EQ(0, writing.get());
    EXPECT_EQ(0, frame_index(got));
    EXPECT_EQ(0, std::memcmp(got->data(), data->data(), data->size()));
    EXPECT_EQ(1u, rig.display.commits().size());
    EXPECT_EQ(4u, rig.device.queuedFrames());
}

TEST_F(MipiThreads, ReadOnAFullRingWaitsForTheWriter) {
    MipiRig rig;
    ASSERT_NO_FATAL_FAILURE(fill_ring(&rig));
    auto reading = std::async(std::launch::async, [&rig] {
        Buffer got;
        int result = rig.device.read(&got);
        return result == 0 ? frame_index(got) : result;
    });
    Buffer none;
    ASSERT_EQ(0, rig.device.write(&none));
    ASSERT_EQ(std::future_status::ready, reading.wait_for(kGenerous));
    EXPECT_EQ(3, reading.get());
    EXPECT_FALSE(log_.has("data buffer push error!"));
    // All four frames are still in circulation.
    std::vector<int> order;
    for (int k = 0; k < 8; ++k) {
        Buffer w;
        ASSERT_EQ(0, rig.device.write(&w));
        Buffer got;
        ASSERT_EQ(0, rig.device.read(&got));
        order.push_back(frame_index(got));
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}), order);
}

TEST_F(MipiThreads, CloseEndsAReadThatWaitsForRoomAndAWriteThatWaitsForAFrame) {
    MipiRig rig;
    ASSERT_NO_FATAL_FAILURE(fill_ring(&rig));
    auto reading = std::async(std::launch::async, [&rig] {
        Buffer got;
        return rig.device.read(&got);
    });
    EXPECT_EQ(0, rig.device.close());
    ASSERT_EQ(std::future_status::ready, reading.wait_for(kGenerous));
    EXPECT_EQ(TRANSFER_NOT_OPENED, reading.get());
    Buffer none;
    EXPECT_EQ(TRANSFER_NOT_OPENED, rig.device.write(&none));
}

// A close on another thread after a read, with nothing else passing between the two
// threads (the flag is relaxed on purpose): what the read did to hand its frame on must
// not race with what the close releases.
TEST_F(MipiThreads, CloseAfterAReadOnAnotherThread) {
    CaptureModel loopback;
    loopback.auto_capture = true;
    MipiRig rig(CardModel::standard(64, 32), loopback);
    ASSERT_EQ(0, mipisim::open_quietly(&rig, kDisplaySpec));
    std::atomic<bool> read_done{false};
    int result = -100;
    std::thread reader([&] {
        Buffer got;
        result = rig.device.read(&got);
        read_done.store(true, std::memory_order_relaxed);
    });
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!read_done.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(0, rig.device.close());
    reader.join();
    EXPECT_EQ(0, result);
}

}  // namespace
