// Many frames through the pipeline with consumers of random duration and a
// device that stalls at random; every buffer must be accounted for.
#include <random>

#include "nvcam_util.h"

using namespace nvcamtest;
using v4l2model::BufState;

namespace {

constexpr uint64_t kFrames = 100000;
constexpr int kBuffers = 12;

// Checks every frame against the header the model wrote into it and that
// no buffer is held by two consumers at once; works for a random time.
class StressProc : public nvFrmProcessor {
public:
    void ProcessFrame(int, const nvFrame* pnf) override {
        const int a = ++activeNow;
        int m = maxActiveSeen.load();
        while (a > m && !maxActiveSeen.compare_exchange_weak(m, a)) {
        }
        v4l2model::FrameHeader h;
        memcpy(&h, pnf->pu8Image(), sizeof h);
        if (h.magic != v4l2model::kFrameMagic || h.sequence != pnf->u32Sequence() ||
            h.index >= kBuffers) {
            ++badCount;
        } else {
            if (inUse[h.index].exchange(true)) ++badCount;
            uintptr_t expect = 0;
            const auto p = reinterpret_cast<uintptr_t>(pnf->pu8Image());
            if (!ptrs[h.index].compare_exchange_strong(expect, p) && expect != p) ++badCount;
        }
        if (pnf->u32Exposure() < 1 || pnf->u32Exposure() > 98304) ++badCount;

        thread_local std::minstd_rand rng(std::random_device{}());
        const unsigned r = rng() % 100;
        if (r >= 95) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        } else if (r >= 70) {
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 50);
            while (std::chrono::steady_clock::now() < end) {
            }
        }

        if (h.index < kBuffers) inUse[h.index] = false;
        ++processedCount;
        --activeNow;
    }

    uint64_t processed() const { return processedCount; }
    uint64_t bad() const { return badCount; }
    int maxActive() const { return maxActiveSeen; }
    bool distinctBuffers() const {
        for (int i = 0; i < kBuffers; ++i)
            for (int j = i + 1; j < kBuffers; ++j)
                if (ptrs[i] != 0 && ptrs[i] == ptrs[j]) return false;
        return true;
    }

private:
    std::atomic<int> activeNow{0}, maxActiveSeen{0};
    std::atomic<uint64_t> processedCount{0}, badCount{0};
    std::atomic<bool> inUse[kBuffers] = {};
    std::atomic<uintptr_t> ptrs[kBuffers] = {};
};

}  // namespace

TEST(nvCameraStress, RandomConsumersAndStallsLoseNoBuffer) {
    v4l2model::ScopedDevice dev(kPath);
    StressProc proc;
    StdoutCapture cap;
    auto cam = std::make_unique<nvCamera>(kPath, 0, kWidth, kHeight, V4L2_PIX_FMT_GREY, proc);
    ASSERT_TRUE(dev->waitForDequeueWaiter());
    dev->startFrames(0);  // as fast as buffers come back

    std::atomic<bool> stop{false};
    std::thread staller([&] {
        std::minstd_rand rng(12345);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 18000));
            dev->setStalled(true);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
            dev->setStalled(false);
            cam->UpdateExposure(0, rng() % 200000);
        }
    });

    // At most four buffers with workers, one in the slot and one with the
    // capture thread: never fewer than six in the driver.
    size_t maxOut = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (dev->framesDelivered() < kFrames && std::chrono::steady_clock::now() < deadline &&
           !cam->bFailed()) {
        maxOut = std::max(maxOut, dev->buffers(BufState::User));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    staller.join();
    dev->setStalled(false);
    dev->stopFrames();
    ASSERT_GE(dev->framesDelivered(), kFrames) << "timed out";
    ASSERT_FALSE(cam->bFailed());

    // Quiet: every buffer is back in the driver, the capture thread waits.
    EXPECT_TRUE(dev->waitUntil([&] {
        return dev->buffers(BufState::Queued) == kBuffers && dev->dequeueWaiters() == 1;
    })) << "user "
        << dev->buffers(BufState::User) << " done " << dev->buffers(BufState::Done);
    EXPECT_LE(maxOut, 6u);
    EXPECT_EQ(proc.bad(), 0u);
    EXPECT_LE(proc.maxActive(), 4);
    EXPECT_TRUE(proc.distinctBuffers());

    dev->startFrames(1000);
    destroyWithin(cam);
    dev->stopFrames();
    const auto out = lines(cap.strText());
    const CaptureLog log = parseCapture(out, nullptr);
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.reports, 1);
    EXPECT_EQ(log.reported, static_cast<long>(log.frames));
    EXPECT_GE(log.frames, kFrames);
    // Each frame was processed or dropped, but for one left in the slot.
    const uint64_t handled = proc.processed() + log.discarded.size();
    EXPECT_TRUE(handled == log.frames || handled + 1 == log.frames)
        << handled << " of " << log.frames;
    EXPECT_EQ(countLines(out, "Exception: .*"), 0u);
    RecordProperty("frames", static_cast<int>(log.frames));
    RecordProperty("processed", static_cast<int>(proc.processed()));
}
