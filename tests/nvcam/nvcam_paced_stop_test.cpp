// The stop while a camera delivers at its own pace follows the frames; a
// camera that answers "try again" for good neither spins nor holds it up.
#include <sys/resource.h>

#include <algorithm>

#include "nvcam_util.h"
#include "testsupport/stop_order.h"

using namespace nvcamtest;
using v4l2model::BufState;
using v4l2model::code;

namespace {

// Prints the application's line for every frame, nothing else.
class LinePrinter : public nvFrmProcessor {
public:
    void ProcessFrame(int nCam, const nvFrame* pnf) override {
        printf("Have Frame from %d:%d - %d/%d\n", nCam, static_cast<int>(pnf->u32Sequence()),
               pnf->nCols(), pnf->nRows());
        ++m_nFrames;
    }
    std::atomic<int> m_nFrames{0};
};

std::vector<std::string> after(const std::vector<std::string>& v, const std::string& marker) {
    auto it = std::find(v.begin(), v.end(), marker);
    return it == v.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, v.end());
}

}  // namespace

struct PaceCase : tavrel::test::NamedCase {
    double fps;
    // Slow enough that the stop can begin with every worker waiting, so each
    // has exactly one more frame.
    bool allWaiting;
};

class nvCameraPacedStop : public testing::TestWithParam<PaceCase> {};

TEST_P(nvCameraPacedStop, EachWorkerHasOneMoreFrameThenTheLoopEndsAtADrop) {
    const PaceCase& c = GetParam();
    v4l2model::ScopedDevice dev(kPath);
    LinePrinter proc;
    StdoutCapture cap;
    auto cam = std::make_unique<nvCamera>(kPath, 0, kWidth, kHeight, V4L2_PIX_FMT_GREY, proc);
    ASSERT_TRUE(dev->waitForDequeueWaiter());
    dev->startFrames(c.fps);
    ASSERT_TRUE(pollUntil([&] { return proc.m_nFrames.load() >= 2; }, std::chrono::seconds(30)));
    if (c.allWaiting) {
        // Every buffer with the driver and no frame for a while: no worker
        // is inside its loop.
        ASSERT_TRUE(pollUntil(
            [&] {
                const uint64_t n = dev->framesDelivered();
                if (dev->buffers(BufState::Queued) != 12) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return dev->framesDelivered() == n && dev->buffers(BufState::Queued) == 12;
            },
            std::chrono::seconds(30)));
    }
    printf("--- stop\n");
    destroyWithin(cam, std::chrono::seconds(60));
    dev->stopFrames();
    const auto out = lines(cap.strText());

    EXPECT_EQ(stoporder::strStopOrderFault(after(out, "--- stop"), c.allWaiting ? 4 : -1), "");
    const CaptureLog log = parseCapture(out, nullptr);
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.reported, static_cast<long>(log.frames));
    // The capture thread's own stop, after its last dequeue: nothing was
    // turned off under it.
    const auto all = dev->calls();
    size_t nOff = 0, iOff = 0, iLastDq = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].request == code(VIDIOC_STREAMOFF)) {
            ++nOff;
            iOff = i;
        }
        if (all[i].request == code(VIDIOC_DQBUF) && all[i].result == 0) iLastDq = i;
    }
    EXPECT_EQ(nOff, 1u);
    EXPECT_GT(iOff, iLastDq);
    EXPECT_EQ(dev->openHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, nvCameraPacedStop,
                         testing::Values(PaceCase{"OneFps", 1, true}, PaceCase{"TwoFps", 2, true},
                                         PaceCase{"FiveFps", 5, true},
                                         PaceCase{"SixtyFps", 60, false}),
                         tavrel::test::caseName());

namespace {

double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// After some frames every dequeue answers EAGAIN. The capture thread backs
// off instead of asking again at once, and the stop releases the camera
// once it has been quiet for its window.
TEST(nvCameraNeverSettles, EagainForeverNeitherSpinsNorHoldsUpTheStop) {
    v4l2model::ScopedDevice dev(kPath);
    Recorder rec;
    StdoutCapture cap;
    auto cam = std::make_unique<nvCamera>(kPath, 0, kWidth, kHeight, V4L2_PIX_FMT_GREY, rec);
    ASSERT_TRUE(dev->waitForDequeueWaiter());
    dev->startFrames(200);
    ASSERT_TRUE(rec.waitSeen(20));
    dev->failAlways(code(VIDIOC_DQBUF), EAGAIN);
    dev->stopFrames();

    // A second of "try again": a loop that asks at once makes hundreds of
    // thousands of requests and burns the second on the CPU.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t nBefore = dev->count(code(VIDIOC_DQBUF));
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t nAsked = dev->count(code(VIDIOC_DQBUF)) - nBefore;
    const double cpu = processCpuSeconds() - cpuBefore;
    RecordProperty("dequeues_per_second", static_cast<int>(nAsked));
    EXPECT_LT(nAsked, 200u);
    EXPECT_LT(cpu, 0.5);

    const double secs = destroyWithin(cam);  // the hang guard
    RecordProperty("stop_ms", static_cast<int>(secs * 1000));
    const auto out = lines(cap.strText());
    EXPECT_EQ(countLines(out, "Exception: .*"), 0u);
    EXPECT_EQ(countLines(out, "Captured \\d+ Frames in .* seconds -- .* fps"), 1u);
    EXPECT_EQ(workerLines(out, "stopping"), (std::vector<int>{4, 3, 2, 1}));
    EXPECT_FALSE(dev->streaming());
    EXPECT_EQ(dev->count(code(VIDIOC_STREAMOFF)), 1u);
}
