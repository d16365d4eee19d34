// Stopping when the device goes quiet or away, exceptions on the capture
// thread and the workers, and threads that cannot be started.
#include <cuda_runtime.h>

#include <algorithm>
#include <system_error>

#include "nvcam_util.h"

using namespace nvcamtest;
using v4l2model::BufState;
using v4l2model::code;

namespace {

// After any stop: one report at most, every worker gone, the stream off and
// the device closed.
void expectOrderlyEnd(const std::vector<std::string>& out, v4l2model::Device& dev, int reports) {
    EXPECT_EQ(countLines(out, "Captured -?\\d+ Frames in .* seconds -- .* fps"),
              static_cast<size_t>(reports));
    EXPECT_EQ(workerLines(out, "stopping"), (std::vector<int>{4, 3, 2, 1}));
    if (!dev.disconnected()) {
        EXPECT_FALSE(dev.streaming());
    }
    EXPECT_EQ(dev.openHandles(), 0);
    EXPECT_EQ(tavrelCudaLiveAllocations(), 0u);
}

std::string firstException(const std::vector<std::string>& out) {
    const auto ex = grep(out, "Exception: .*");
    return ex.empty() ? std::string() : ex.front();
}

}  // namespace

// --- The device delivers nothing more --------------------------------------

struct QuietCase : tavrel::test::NamedCase {
    // Runs between construction and destruction.
    std::function<void(v4l2model::Device&, Recorder&)> before;
    int consumerMs;  // time each ProcessFrame takes
};

class nvCameraQuietStop : public testing::TestWithParam<QuietCase> {};

TEST_P(nvCameraQuietStop, DestructorReturnsAndReportsOnce) {
    const QuietCase& c = GetParam();
    v4l2model::ScopedDevice dev(kPath);
    Recorder rec;
    rec.onFrame = [&](size_t, const Seen&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.consumerMs));
    };
    StdoutCapture cap;
    auto cam = std::make_unique<nvCamera>(kPath, 0, kWidth, kHeight, V4L2_PIX_FMT_GREY, rec);
    c.before(*dev, rec);
    // Only the owner's stop moves it on: the device going quiet is no failure.
    EXPECT_EQ(nvCameraAccess::stopState(*cam), "running");
    const double secs = destroyWithin(cam);
    dev->stopFrames();
    const auto out = lines(cap.strText());
    RecordProperty("destructor_ms", static_cast<int>(secs * 1000));
    expectOrderlyEnd(out, *dev, 1);
    EXPECT_EQ(firstException(out), "");
    const auto dq = dev->calls(code(VIDIOC_DQBUF));
    EXPECT_EQ(parseCapture(out, &dq).error, "");
}

namespace {
using Dev = v4l2model::Device;
void nothing(Dev&, Recorder&) {}
void streaming(Dev& d, Recorder&) { ASSERT_TRUE(d.waitForDequeueWaiter()); }
void stalledAfterFrames(Dev& d, Recorder& r) {
    d.startFrames(0);
    ASSERT_TRUE(r.waitSeen(50));
    d.setStalled(true);
}
// Four workers busy, one frame in the slot, one dropped, then silence.
void busyWorkers(Dev& d, Recorder& r) {
    ASSERT_TRUE(d.waitForDequeueWaiter());
    for (size_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(d.deliverFrame());
        ASSERT_TRUE(r.waitSeen(i));
    }
    ASSERT_TRUE(d.deliverFrame());
    ASSERT_TRUE(captureIdle(d));
    ASSERT_TRUE(d.deliverFrame());
    ASSERT_TRUE(captureIdle(d));
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Cases, nvCameraQuietStop,
                         testing::Values(QuietCase{"RightAfterConstruction", nothing, 0},
                                         QuietCase{"StreamingNoFrameEver", streaming, 0},
                                         QuietCase{"StalledAfterFrames", stalledAfterFrames, 0},
                                         QuietCase{"StalledWhileWorkersBusy", busyWorkers, 300}),
                         tavrel::test::caseName());

// --- Exceptions on the capture thread and the workers ----------------------

struct FailCase : tavrel::test::NamedCase {
    std::function<void(v4l2model::Device&)> script;          // before construction
    std::function<void(v4l2model::Device&, Recorder&)> run;  // after construction
    const char* exception;                                   // the first "Exception: " line
    const char* lineBefore;                                  // a line printed first, or null
    bool streamed;                                           // a report is printed
};

class nvCameraFailure : public testing::TestWithParam<FailCase> {};

// Caught on its thread, one line, the camera stops by itself (the stream
// goes off before the owner destroys it) and bFailed tells the owner.
TEST_P(nvCameraFailure, CaughtReportedAndStopped) {
    const FailCase& c = GetParam();
    v4l2model::ScopedDevice dev(kPath);
    c.script(*dev);
    Recorder rec;
    std::atomic<int64_t> thrower{-1};  // sequence of the frame whose consumer threw
    rec.onFrame = [&](size_t n, const Seen& s) {
        if (std::string(c.pszName) == "ProcessFrameThrows" && n == 3) {
            thrower = s.seq;
            throw std::runtime_error("consumer broke");
        }
        if (std::string(c.pszName) == "ProcessFrameThrowsNonStd" && n == 3) throw 42;
    };
    StdoutCapture cap;
    auto cam = std::make_unique<nvCamera>(kPath, 0, kWidth, kHeight, V4L2_PIX_FMT_GREY, rec);
    c.run(*dev, rec);
    EXPECT_TRUE(pollUntil([&] { return cam->bFailed(); }))
        << "stop state: " << nvCameraAccess::stopState(*cam);
    // The camera winds down by itself, even with no frame arriving: the
    // stream goes off before its owner destroys it.
    dev->stopFrames();
    if (!dev->disconnected()) {
        EXPECT_TRUE(dev->waitUntil([&] { return !dev->streaming(); }));
    }
    destroyWithin(cam);
    const auto out = lines(cap.strText());
    EXPECT_EQ(firstException(out), std::string("Exception: ") + c.exception);
    EXPECT_EQ(countLines(out, "Exception: .*"), 1u) << "the first failure is the one reported";
    if (c.lineBefore != nullptr) {
        EXPECT_EQ(countLines(out, c.lineBefore), 1u);
    }
    expectOrderlyEnd(out, *dev, c.streamed ? 1 : 0);

    if (thrower >= 0) {
        // The consumer's buffer still went back to the driver after its frame.
        const auto all = dev->calls();
        auto dq = std::find_if(all.begin(), all.end(), [&](const v4l2model::Call& k) {
            return k.request == code(VIDIOC_DQBUF) && k.result == 0 &&
                   k.sequence == static_cast<uint32_t>(thrower.load());
        });
        ASSERT_NE(dq, all.end());
        EXPECT_TRUE(std::any_of(dq + 1, all.end(), [&](const v4l2model::Call& k) {
            return k.request == code(VIDIOC_QBUF) && k.result == 0 && k.index == dq->index;
        }));
    }
}

namespace {
void none(Dev&) {}
void none2(Dev&, Recorder&) {}
void reqbufsBusy(Dev& d) { d.failNext(code(VIDIOC_REQBUFS), EBUSY); }
void fourBuffers(Dev& d) { d.setGrantedBuffers(4); }
void allocFails(Dev&) { tavrelCudaFailNextAllocations(1); }
void qbufFails(Dev& d) { d.failNext(code(VIDIOC_QBUF), EINVAL); }
void streamOnFails(Dev& d) { d.failNext(code(VIDIOC_STREAMON), EIO); }
void dequeueFails(Dev& d, Recorder&) {
    ASSERT_TRUE(d.waitForDequeueWaiter());
    d.failNext(code(VIDIOC_DQBUF), EIO);
    d.deliverFrame();
}
// The dropped frame's queue-back is the next queueing while the workers
// are held.
void requeueFails(Dev& d, Recorder& r) {
    ASSERT_TRUE(d.waitForDequeueWaiter());
    r.close();
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(d.deliverFrame());
        ASSERT_TRUE(r.waitActive(i));
    }
    ASSERT_TRUE(d.deliverFrame());  // into the slot
    ASSERT_TRUE(captureIdle(d));
    d.failNext(code(VIDIOC_QBUF), EIO);
    ASSERT_TRUE(d.deliverFrame());
    pollUntil([&] { return !d.streaming(); }, std::chrono::seconds(2));
    r.open();
}
void unplug(Dev& d, Recorder& r) {
    ASSERT_TRUE(d.waitForDequeueWaiter());
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(d.deliverFrame());
        ASSERT_TRUE(r.waitSeen(i));
    }
    // Every buffer back in the driver: the capture thread is the one that
    // meets the unplug.
    ASSERT_TRUE(d.waitUntil([&] { return d.buffers(BufState::Queued) == 12; }));
    d.disconnect();
}
void flowThreeFrames(Dev& d, Recorder& r) {
    ASSERT_TRUE(d.waitForDequeueWaiter());
    d.startFrames(200);
    ASSERT_TRUE(r.waitSeen(3));
}
// Streaming: the next queueing is the worker's.
void workerQueueFails(Dev& d, Recorder& r) {
    ASSERT_TRUE(d.waitForDequeueWaiter());
    d.failNext(code(VIDIOC_QBUF), EINVAL);
    ASSERT_TRUE(d.deliverFrame());
    ASSERT_TRUE(r.waitSeen(1));
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Capture, nvCameraFailure,
    testing::Values(
        FailCase{"ReqbufsBusy", reqbufsBusy, none2, "Device or resource busy", "initMem\\(\\)",
                 false},
        FailCase{"InsufficientBuffers", fourBuffers, none2, "insufficient buffers", nullptr, false},
        FailCase{"Allocation", allocFails, none2, "Failed allocating vidoe buffer",
                 "Allocating 1024000 byte buffers", false},
        FailCase{"QueueAtStart", qbufFails, none2, "Failed queuing video buffer", nullptr, false},
        FailCase{"StreamOn", streamOnFails, none2, "failed to start streaming",
                 "STREAMON: Input/output error", false},
        FailCase{"Dequeue", none, dequeueFails, "failed to get buffer (5): Input/output error",
                 nullptr, true},
        FailCase{"RequeueAfterDrop", none, requeueFails, "failed to queue buffer", nullptr, true},
        FailCase{"Unplugged", none, unplug, "failed to get buffer (19): No such device", nullptr,
                 true}),
    tavrel::test::caseName());

INSTANTIATE_TEST_SUITE_P(Worker, nvCameraFailure,
                         testing::Values(FailCase{"ProcessFrameThrows", none, flowThreeFrames,
                                                  "consumer broke", nullptr, true},
                                         FailCase{"ProcessFrameThrowsNonStd", none, flowThreeFrames,
                                                  "unknown exception", nullptr, true},
                                         FailCase{"FrameCompleteQueue", none, workerQueueFails,
                                                  "Failed queuing video buffer", nullptr, true}),
                         tavrel::test::caseName());

// --- Threads that cannot be started -----------------------------------------

namespace {

std::atomic<int> g_nStarts{0};
std::atomic<int> g_nFailAt{-1};
std::atomic<int> g_nAlive{0};

// Starts like std::thread, counts the threads alive, and fails one start
// the way std::thread does when the system has no thread left.
std::thread failingStarter(void (nvCamera::*pfnBody)(), nvCamera* pCam) {
    if (g_nStarts++ == g_nFailAt.load())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++g_nAlive;
    return std::thread([pfnBody, pCam] {
        (pCam->*pfnBody)();
        --g_nAlive;
    });
}

struct StarterScope {
    explicit StarterScope(int failAt) {
        g_nStarts = 0;
        g_nAlive = 0;
        g_nFailAt = failAt;
        nvCamera::vSetThreadStarter(&failingStarter);
    }
    ~StarterScope() { nvCamera::vSetThreadStarter(nullptr); }
};

}  // namespace

class nvCameraThreadStart : public testing::TestWithParam<int> {};

// Start k fails (0-3 the workers, 4 the capture thread): the constructor
// throws only after every thread it started has ended.
TEST_P(nvCameraThreadStart, ConstructorThrowsWithNoThreadLeft) {
    const int k = GetParam();
    v4l2model::ScopedDevice dev(kPath);
    Recorder rec;
    StdoutCapture cap;
    {
        StarterScope scope(k);
        try {
            nvCamera cam(kPath, 0, kWidth, kHeight, V4L2_PIX_FMT_GREY, rec);
            ADD_FAILURE() << "constructed";
        } catch (const std::system_error& e) {
            EXPECT_EQ(g_nAlive.load(), 0);
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        }
    }
    const auto out = lines(cap.strText());
    std::vector<int> started, stopping;
    for (int i = 1; i <= k; ++i) started.push_back(i);
    for (int i = k; i >= 1; --i) stopping.push_back(i);
    EXPECT_EQ(workerLines(out, "started"), started);
    EXPECT_EQ(workerLines(out, "stopping"), stopping);
    EXPECT_EQ(countLines(out, "Nice: .*"), 0u);
    EXPECT_EQ(dev->count(code(VIDIOC_STREAMON)), 0u);
    EXPECT_EQ(dev->openHandles(), 0);
    EXPECT_EQ(tavrelCudaLiveAllocations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Each, nvCameraThreadStart, testing::Values(0, 1, 2, 3, 4));
