// Streaming on and off, and the dequeue loop.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "helpers.h"

namespace v4lcamtest {
namespace {

// Checks starting and stopping the stream and the loop in `WaitForFrame` that dequeues buffers and
// hands them to a processor. A processor's return value steers that loop: true has the buffer
// queued back and ends the wait, false leaves the buffer with the consumer, who must return it
// through `queueBack`, and the loop dequeues the next. The tests follow the twelve buffers between
// queued and user state in the model device and compare its request log with the camera's printed
// lines. Where the loop has to block, it runs on a thread of its own, and the test waits for the
// device to report a waiter before it acts.
class Modes : public DeviceTest, public ::testing::WithParamInterface<v4lcam::eMemType> {};

// Walks the log in order to show that buffers 0 to 11 are queued once each, in order, and all
// before STREAMON. `streamonAt` is 0 until STREAMON is met, so a QBUF seen while it is not 0 came
// too late.
TEST_P(Modes, StartQueuesEveryBufferThenStreams) {
    auto cam = started(GetParam());
    EXPECT_TRUE(cam->streaming());
    const auto calls = dev->calls();
    std::vector<uint32_t> queued;
    size_t streamonAt = 0;
    for (const auto& c : calls) {
        if (c.request == code(VIDIOC_QBUF)) {
            EXPECT_EQ(streamonAt, 0u) << "QBUF after STREAMON";
            queued.push_back(c.index);
        }
        if (c.request == code(VIDIOC_STREAMON)) {
            streamonAt = c.serial;
            EXPECT_EQ(c.type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
        }
    }
    EXPECT_EQ(queued, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Without this, a log holding no STREAMON at all would pass the order check above.
    EXPECT_NE(streamonAt, 0u);
    EXPECT_EQ(dev->buffers(BufState::Queued), 12u);
}

struct StartFailCase : tavrel::test::NamedCase {
    // Takes the camera as well as the device, since one case goes wrong through the camera's own
    // state.
    std::function<void(v4l2model::Device&, Cam&)> script;
    const char* message;
    const char* out;
    // STREAMON requests expected: 0 when queuing fails first, 1 when STREAMON itself is refused.
    size_t streamons;
};

class StartFails : public DeviceTest, public ::testing::WithParamInterface<StartFailCase> {};

// The flag in the camera and the state of the device must both stay off, whichever step fails. The
// script runs after `ready`, so opening and setting the format succeed and the fault falls within
// `bStart`.
TEST_P(StartFails, LeavesStreamingOff) {
    const StartFailCase& c = GetParam();
    auto cam = ready();
    c.script(*dev, *cam);
    const Outcome o = run([&] { cam->bStart(); });
    EXPECT_EQ(o.kind, "runtime_error");
    EXPECT_EQ(o.what, c.message);
    EXPECT_EQ(o.out, c.out);
    EXPECT_FALSE(cam->streaming());
    EXPECT_FALSE(dev->streaming());
    EXPECT_EQ(dev->count(code(VIDIOC_STREAMON)), c.streamons);
}

// The allocation line comes out in all three cases because buffers are allocated before the first
// is queued. In the short case the camera is told 4096 bytes while the device still holds the
// 1024000 set by `ready`, so the buffers made are too small for it.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFails,
    ::testing::Values(
        StartFailCase{"UserPointerRejectedAtFive",
                      [](v4l2model::Device& d, Cam&) { d.failAt(code(VIDIOC_QBUF), 5, EINVAL); },
                      "Failed queuing video buffer", "Allocating 1024000 byte buffers\n", 0},
        // The driver's own rule: a user pointer shorter than sizeimage.
        StartFailCase{"UserPointerTooShort",
                      [](v4l2model::Device&, Cam& cam) { cam.setImgSize(4096); },
                      "Failed queuing video buffer", "Allocating 4096 byte buffers\n", 0},
        StartFailCase{"StreamonFails",
                      [](v4l2model::Device& d, Cam&) { d.failNext(code(VIDIOC_STREAMON), EIO); },
                      "failed to start streaming",
                      "Allocating 1024000 byte buffers\nSTREAMON: Input/output error\n", 1}),
    tavrel::test::caseName());

// With no processor set, the loop prints the frame and treats it as finished, so one call makes
// one DQBUF and one QBUF. The frame is delivered beforehand so that the dequeue need not block.
TEST_F(DeviceTest, WaitForFrameWithoutHookPrintsAndQueuesTheSameBufferBack) {
    auto cam = started();
    ASSERT_TRUE(dev->deliverFrame());
    // Drops the twelve QBUFs of the start, which leaves the two requests of this call to be
    // checked by position.
    dev->clearLog();
    const Outcome o = run([&] { cam->WaitForFrame(); });
    EXPECT_EQ(o.kind, "");
    EXPECT_EQ(o.out, "Buf: 0\nFrame 0 Idx = 0\n");
    const auto calls = dev->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request, code(VIDIOC_DQBUF));
    EXPECT_EQ(calls[0].memory, static_cast<uint32_t>(V4L2_MEMORY_USERPTR));
    EXPECT_EQ(calls[1].request, code(VIDIOC_QBUF));
    EXPECT_EQ(calls[1].index, 0u);
    // A user pointer buffer must go back with the same address and length it was first queued
    // with; the slot holds both.
    EXPECT_EQ(calls[1].userptr, reinterpret_cast<uintptr_t>(cam->slot(0).m_pMem));
    EXPECT_EQ(calls[1].length, cam->slot(0).m_nSize);
    EXPECT_EQ(dev->buffers(BufState::Queued), 12u);
}

// Checks every dequeued buffer the way v4l2-compliance does, and that the
// frame in it is the one the driver said it delivered.
struct Checker : v4lImageProcessor {
    explicit Checker(Cam& c) : cam(c), chk(strict(c.rules())) {}
    // Static, so that it can be called while the members are still being initialised, and by the
    // test with several consumers, which has a processor of its own.
    static tavrel::test::BufferRules strict(tavrel::test::BufferRules r) {
        r.bStrictOrder = true;  // the model numbers and stamps every frame anew
        return r;
    }
    // Returns true for each frame, so one `WaitForFrame` handles exactly one. The problems found
    // are reported without stopping the run.
    bool bProcessImage(v4l2_buffer& b) override {
        EXPECT_TRUE(tavrel::test::gtest::BufferPasses(chk, b));
        // A bad index has already been reported above; the test here keeps it from being used to
        // reach a slot.
        if (b.index < 12u) {
            EXPECT_EQ(v4l2model::frameSequence(cam.slot(b.index).m_pMem), b.sequence);
        }
        ++frames;
        return true;
    }
    Cam& cam;
    tavrel::test::BufferChecker chk;
    int frames = 0;
};

// Thirty frames over twelve buffers make each go round more than once if they are used in turn, so
// wrong requeuing shows as well as wrong first use. Delivering and waiting alternate on one
// thread, hence no wait without a frame ready.
TEST_P(Modes, EveryFrameArrivesInTheBufferItNames) {
    auto cam = started(GetParam());
    Checker check(*cam);
    cam->vSetProcessor(&check);
    const Outcome o = run([&] {
        for (int i = 0; i < 30; ++i) {
            // A fatal failure leaves only the lambda, not the test; the frame count after it then
            // falls short of 30.
            ASSERT_TRUE(dev->deliverFrame());
            cam->WaitForFrame();
        }
    });
    EXPECT_EQ(o.kind, "");
    EXPECT_EQ(check.frames, 30);
    EXPECT_TRUE(cam->bStop());
    EXPECT_FALSE(cam->streaming());
    // Switching the stream off hands all buffers back to the program, the queued ones included.
    EXPECT_EQ(dev->buffers(BufState::User), 12u);
}

// Runs both `Modes` tests with user pointers and with mapped memory.
INSTANTIATE_TEST_SUITE_P(Both, Modes, ::testing::Values(v4lcam::eMTUserptr, v4lcam::eMTmmap));

// A hook that keeps buffers until told otherwise.
struct Keeper : v4lImageProcessor {
    // Runs on the thread in `WaitForFrame` while the test changes `giveBack` from its own, so both
    // go through the mutex.
    bool bProcessImage(v4l2_buffer& b) override {
        std::lock_guard lk(mtx);
        held.push_back(b.index);
        return giveBack;
    }
    std::mutex mtx;
    std::vector<uint32_t> held;
    bool giveBack = false;
};

// Holding all twelve buffers must leave the loop waiting rather than failing. Buffer 7 is then the
// only one queued, so the thirteenth frame has to land in it, and with `giveBack` set that frame
// ends the wait.
TEST_F(DeviceTest, KeptBuffersDoNotEndTheWaitUntilOneIsQueuedBack) {
    auto cam = started();
    Keeper keep;
    cam->vSetProcessor(&keep);
    std::string err;
    tavrel::test::gtest::StdoutCapture cap;
    std::thread t([&] {
        try {
            // Exceptions are kept as text, because one that leaves a thread's function ends the
            // whole program.
            cam->WaitForFrame();
        } catch (const std::exception& e) {
            err = e.what();
        }
    });
    ASSERT_EQ(dev->deliverFrames(12), 12u);
    // All twelve are with the consumer; the loop now blocks in DQBUF.
    ASSERT_TRUE(dev->waitUntil(
        [&] { return dev->buffers(BufState::User) == 12 && dev->dequeueWaiters() == 1; }));
    {
        std::lock_guard lk(keep.mtx);
        // Set before the buffer goes back and the frame arrives; otherwise the thirteenth frame
        // would be kept too and the thread would not finish.
        keep.giveBack = true;
    }
    ASSERT_EQ(cam->queueBack(7), 0);
    ASSERT_TRUE(dev->deliverFrame());
    // After the join nothing else touches `held` or `err`, so they are read below without the
    // lock.
    t.join();
    const std::string out = cap.strText();
    EXPECT_EQ(err, "");
    EXPECT_EQ(keep.held.size(), 13u);
    EXPECT_EQ(keep.held.back(), 7u);
    size_t lines = 0;
    // Counts the printed frames: a line comes out for the twelve kept ones and for the one given
    // back, 13 in all.
    for (size_t p = out.find("Buf: "); p != std::string::npos; p = out.find("Buf: ", p + 1))
        ++lines;
    EXPECT_EQ(lines, 13u);
    EXPECT_EQ(dev->buffers(BufState::Queued), 1u);  // buffer 7, queued back by the loop
}

struct DqCase : tavrel::test::NamedCase {
    int how;  // 0 scripted fault, 1 disconnect while blocked, 2 STREAMOFF while blocked, 3 never
              // started
    int err;
};

class DequeueFails : public DeviceTest, public ::testing::WithParamInterface<DqCase> {};

// An error on dequeue must reach the caller as an exception with number and text, for EIO "failed
// to get buffer (5): Input/output error". The wait runs on a second thread because two of the
// cases have to strike while it is blocked.
TEST_P(DequeueFails, ThrowsTheErrorNumberAndText) {
    const DqCase& c = GetParam();
    auto cam = c.how == 3 ? ready() : started();
    if (c.how == 0) dev->failNext(code(VIDIOC_DQBUF), c.err);
    std::string what;
    std::thread t([&] {
        try {
            cam->WaitForFrame();
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    });
    if (c.how == 1 || c.how == 2) {
        // Makes sure the thread is inside the dequeue, so that the case tests waking a blocked
        // caller and not a call made after the event.
        ASSERT_TRUE(dev->waitForDequeueWaiter());
        if (c.how == 1) {
            dev->disconnect();
        } else {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // Sent as a plain request instead of through `bStop`, so only the device's side of
            // stopping is exercised.
            ASSERT_EQ(cam->xioctl(static_cast<int>(VIDIOC_STREAMOFF), &type), 0);
        }
    }
    t.join();
    EXPECT_EQ(what, "failed to get buffer (" + std::to_string(c.err) + "): " + strerror(c.err));
    // A failed dequeue alone does not switch the camera's streaming flag off; the caller still has
    // to stop it.
    if (c.how == 0) {
        EXPECT_TRUE(cam->streaming());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DequeueFails,
                         ::testing::Values(DqCase{"Eio", 0, EIO}, DqCase{"Disconnect", 1, ENODEV},
                                           DqCase{"StreamoffWakesIt", 2, EINVAL},
                                           DqCase{"NotStreaming", 3, EINVAL}),
                         tavrel::test::caseName());

// Two interruptions, three EAGAIN answers and the success make 6 DQBUF requests in the log, yet
// the frame is printed once and nothing is thrown.
TEST_F(DeviceTest, InterruptedAndWouldBlockDequeuesAreRetried) {
    auto cam = started();
    dev->interrupt(code(VIDIOC_DQBUF), 2);
    dev->failNext(code(VIDIOC_DQBUF), EAGAIN, 3);
    ASSERT_TRUE(dev->deliverFrame());
    const Outcome o = run([&] { cam->WaitForFrame(); });
    EXPECT_EQ(o.kind, "");
    EXPECT_EQ(o.out, "Buf: 0\nFrame 0 Idx = 0\n");
    EXPECT_EQ(dev->count(code(VIDIOC_DQBUF)), 6u);
}

TEST_F(DeviceTest, FailedQueueBackThrowsAndStreamingStaysOn) {
    auto cam = started();
    ASSERT_TRUE(dev->deliverFrame());
    // Set after the start, whose own QBUFs would otherwise take the fault.
    dev->failNext(code(VIDIOC_QBUF), EIO);
    const Outcome o = run([&] { cam->WaitForFrame(); });
    EXPECT_EQ(o.kind, "runtime_error");
    EXPECT_EQ(o.what, "failed to queue buffer");
    EXPECT_EQ(o.out, "Buf: 0\nFrame 0 Idx = 0\n");
    EXPECT_TRUE(cam->streaming());
    // The buffer that could not be queued stays with the program, so the device has one fewer to
    // fill.
    EXPECT_EQ(dev->buffers(BufState::User), 1u);
}

struct StopCase : tavrel::test::NamedCase {
    bool start;
    bool fail;
};

class Stop : public DeviceTest, public ::testing::WithParamInterface<StopCase> {};

// STREAMOFF is sent once even if streaming was never started, and that counts as success. If it is
// refused, the exception is thrown and the flag keeps its earlier value, which the comparison with
// `c.start` checks.
TEST_P(Stop, SwitchesOffOrReportsWithoutChangingState) {
    const StopCase& c = GetParam();
    auto cam = c.start ? started() : ready();
    if (c.fail) dev->failNext(code(VIDIOC_STREAMOFF), EIO);
    dev->clearLog();
    bool r = false;
    const Outcome o = run([&] { r = cam->bStop(); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(dev->count(code(VIDIOC_STREAMOFF)), 1u);
    EXPECT_EQ(dev->calls(code(VIDIOC_STREAMOFF))[0].type,
              static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    if (c.fail) {
        EXPECT_EQ(o.kind, "runtime_error");
        EXPECT_EQ(o.what, "failed to stop streaming");
        EXPECT_EQ(cam->streaming(), c.start);
    } else {
        EXPECT_TRUE(r);
        EXPECT_FALSE(cam->streaming());
        EXPECT_EQ(dev->buffers(BufState::Queued), 0u);
        // Both counts start from the cleared log, so a sum of zero means that neither kind of
        // release took place.
        EXPECT_EQ(dev->count(v4l2model::kMunmap) + dev->count(code(VIDIOC_REQBUFS)), 0u)
            << "stopping releases nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Stop,
                         ::testing::Values(StopCase{"NeverStarted", false, false},
                                           StopCase{"Streaming", true, false},
                                           StopCase{"RefusedWhileStreaming", true, true}),
                         tavrel::test::caseName());

// Consumers on other threads queue buffers back while the loop waits in
// DQBUF, as the threaded camera does; nothing may be lost or queued twice.
TEST_F(DeviceTest, ConsumersQueueBackWhileTheLoopDequeues) {
    auto cam = started();
    struct Pipe : v4lImageProcessor {
        // Called by the loop on the test's thread; the lock covers `seen` and `work`, shared with
        // the consumers. The first 399 frames go to `work` and return false. The 400th returns
        // true without being put there, so only the loop queues it back.
        bool bProcessImage(v4l2_buffer& b) override {
            std::lock_guard lk(mtx);
            EXPECT_EQ(v4l2model::frameSequence(cam->slot(b.index).m_pMem), b.sequence);
            EXPECT_TRUE(tavrel::test::gtest::BufferPasses(*chk, b));
            if (++seen >= 400) return true;  // ends WaitForFrame
            work.push_back(b.index);
            cv.notify_one();
            return false;
        }
        // A local class cannot use the variables of the function around it, so the camera is
        // handed in through this pointer.
        Cam* cam = nullptr;
        std::mutex mtx;
        std::condition_variable cv;
        std::deque<uint32_t> work;
        // Optional because the checker needs the camera's rules, which are supplied only after
        // this object exists.
        std::optional<tavrel::test::BufferChecker> chk;
        int seen = 0;
        bool done = false;
    } pipe;
    pipe.cam = cam.get();
    pipe.chk.emplace(Checker::strict(cam->rules()));
    cam->vSetProcessor(&pipe);
    std::atomic<int> qbufErrors{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.emplace_back([&] {
            for (;;) {
                uint32_t idx;
                {
                    std::unique_lock lk(pipe.mtx);
                    pipe.cv.wait(lk, [&] { return pipe.done || !pipe.work.empty(); });
                    // Leaves only when there is no work, even if `done` is set, so buffers still
                    // waiting are returned before the thread ends.
                    if (pipe.work.empty()) return;
                    idx = pipe.work.front();
                    pipe.work.pop_front();
                }
                // Outside the lock, so a consumer busy with the request does not hold up the
                // processor or the other consumers.
                if (cam->queueBack(idx) != 0) ++qbufErrors;
            }
        });
    }
    tavrel::test::gtest::StdoutCapture cap;
    dev->startFrames(0);
    std::string err;
    try {
        cam->WaitForFrame();
    } catch (const std::exception& e) {
        // Kept for later, since leaving here with the consumers unjoined would end the program.
        err = e.what();
    }
    {
        // Changed under the lock, so a consumer that has just found nothing to do cannot miss the
        // wake-up between its check and its sleep.
        std::lock_guard lk(pipe.mtx);
        pipe.done = true;
    }
    pipe.cv.notify_all();
    for (auto& t : consumers) t.join();
    dev->stopFrames();
    // Puts standard output back before the checks below; the text is not examined.
    cap.strText();
    EXPECT_EQ(err, "");
    EXPECT_EQ(pipe.seen, 400);
    EXPECT_EQ(qbufErrors.load(), 0);
    // The consumers return 399 buffers and the loop one, so none may be left with the program
    // until the stop hands over all twelve.
    EXPECT_EQ(dev->buffers(BufState::User), 0u) << "a buffer never came back";
    EXPECT_TRUE(cam->bStop());
    EXPECT_EQ(dev->buffers(BufState::User), 12u);
}

}  // namespace
}  // namespace v4lcamtest
