// Opening and checking the device, xioctl, the processor hook, destruction.
#include <fcntl.h>

#include "helpers.h"

namespace v4lcamtest {
namespace {

// One way for the constructor to fail. script prepares the device before the camera exists, and
// message is the whole text of the exception.
struct CtorCase : tavrel::test::NamedCase {
    std::function<void(v4l2model::Device&)> script;
    const char* path;
    const char* message;
};

class ConstructionFails : public DeviceTest, public ::testing::WithParamInterface<CtorCase> {};

// When a constructor throws, the destructor of that object does not run. Each failure after a
// successful open must therefore close the descriptor on its way out.
TEST_P(ConstructionFails, ThrowsItsTextPrintsNothingAndLeavesNoDescriptor) {
    const CtorCase& c = GetParam();
    c.script(*dev);
    const Outcome o = run([&] { Cam cam(c.path, v4lcam::eMTUserptr); });
    EXPECT_EQ(o.kind, "invalid_argument");
    EXPECT_EQ(o.what, c.message);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(dev->openHandles(), 0);
    // Counts only the opens that succeeded, each true adding one. A refused open has no descriptor
    // and must not be matched by a close.
    size_t opened = 0;
    for (const auto& call : dev->calls(v4l2model::kOpen)) opened += call.result >= 0;
    EXPECT_EQ(opened, dev->count(v4l2model::kClose));
}

const uint32_t kCapStream = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;

// setCaps() takes the whole-device word first and the node's own word second. NeitherBit lacks
// both needed bits and gets the capture text, so capture is tested before streaming.
INSTANTIATE_TEST_SUITE_P(
    Table, ConstructionFails,
    ::testing::Values(
        CtorCase{"NoSuchPath", [](v4l2model::Device&) {}, "/dev/no-such-video-node",
                 "invalid file"},
        CtorCase{"OpenRefused", [](v4l2model::Device& d) { d.failNext(v4l2model::kOpen, EACCES); },
                 kDev, "invalid file"},
        // Opens, but is no V4L2 device.
        CtorCase{"NotV4l2", [](v4l2model::Device&) {}, "/dev/null", "invalid file"},
        CtorCase{"QuerycapFails",
                 [](v4l2model::Device& d) { d.failNext(code(VIDIOC_QUERYCAP), ENOTTY); }, kDev,
                 "invalid file"},
        CtorCase{"MultiplanarOnly",
                 [](v4l2model::Device& d) {
                     // Multiplanar capture is a bit of its own and does not count as plain
                     // capture, even though this device can stream.
                     d.setCaps(V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING,
                               V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING);
                 },
                 kDev, "dev not capable of VIDEO Capture"},
        CtorCase{"NoStreaming",
                 [](v4l2model::Device& d) {
                     // Plain read and write access is no substitute for streaming, which the
                     // queued buffers need.
                     d.setCaps(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE,
                               V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE);
                 },
                 kDev, "dev not capable of streaming"},
        CtorCase{"NeitherBit", [](v4l2model::Device& d) { d.setCaps(V4L2_CAP_READWRITE, 0); }, kDev,
                 "dev not capable of VIDEO Capture"},
        // Only the whole-device word counts.
        CtorCase{"DeviceCapsGoodButCapsNot",
                 [](v4l2model::Device& d) { d.setCaps(V4L2_CAP_VIDEO_CAPTURE, kCapStream); }, kDev,
                 "dev not capable of streaming"}),
    tavrel::test::caseName());

// The log is read inside the function, while the camera is still alive. Its destructor makes
// further calls, so a look afterwards would find more than the two expected here.
TEST_F(DeviceTest, ConstructionOpensBlockingAndOnlyAsksForCapabilities) {
    const Outcome o = run([&] {
        Cam cam(kDev, v4lcam::eMTmmap);
        EXPECT_GE(cam.fd(), 0);
        EXPECT_EQ(cam.type(), v4lcam::eMTmmap);
        EXPECT_FALSE(cam.streaming());
        EXPECT_EQ(cam.planes(), 0);
        EXPECT_EQ(cam.exposure(), -1);
        EXPECT_EQ(cam.proc(), nullptr);
        EXPECT_EQ(cam.nBuffers(), 12);
        for (uint32_t i = 0; i < 12; ++i) {
            EXPECT_EQ(cam.slot(i).m_pMem, nullptr);
            EXPECT_EQ(cam.slot(i).m_nSize, 0u);
            EXPECT_EQ(cam.slot(i).m_eType, v4lcam::eMTNone);
        }
        const auto calls = dev->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].request, v4l2model::kOpen);
        // The access mode is a small field and not a set of separate bits, so it is masked out
        // before it is compared.
        EXPECT_EQ(calls[0].openFlags & O_ACCMODE, O_RDWR);
        EXPECT_EQ(calls[0].openFlags & O_NONBLOCK, 0);
        EXPECT_EQ(calls[1].request, code(VIDIOC_QUERYCAP));
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.what, "");
}

TEST_F(DeviceTest, DeviceCapsMissingABitTheDriverWordHasIsAccepted) {
    // The reverse of DeviceCapsGoodButCapsNot: the node's own word is empty although the device
    // says that it is filled in, and the camera still goes by the first word.
    dev->setCaps(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS, 0);
    EXPECT_NO_THROW(Cam(kDev, v4lcam::eMTUserptr));
}

TEST_F(DeviceTest, InterruptedQuerycapIsRetried) {
    dev->interrupt(code(VIDIOC_QUERYCAP), 3);
    EXPECT_NO_THROW(Cam(kDev, v4lcam::eMTUserptr));
    // Three interrupted requests and the one that succeeds make four.
    EXPECT_EQ(dev->count(code(VIDIOC_QUERYCAP)), 4u);
}

// error is injected for the first times requests. A retried request is issued times + 1 times and
// succeeds; any other error ends after a single request with result -1.
struct XioctlCase : tavrel::test::NamedCase {
    int error;
    int times;
    int result;
    size_t calls;
};

class Xioctl : public DeviceTest, public ::testing::WithParamInterface<XioctlCase> {};

// Fifty interruptions in a row still end in success at request 51, so the retry has no small
// limit. EAGAIN goes back to the caller at once, since repeating it would turn a wait into a busy
// loop.
TEST_P(Xioctl, RetriesOnlyInterruptedRequests) {
    const XioctlCase& c = GetParam();
    auto cam = make();
    dev->clearLog();
    dev->failNext(code(VIDIOC_G_INPUT), c.error, c.times);
    // Starts at a value the driver does not return here, so the 0 expected below proves that the
    // answer was stored.
    int input = -1;
    // A leftover error number from an earlier call could otherwise pass for the one expected.
    errno = 0;
    // The request as an int: negative for _IOR codes, so it widens with sign.
    EXPECT_EQ(cam->xioctl(static_cast<int>(VIDIOC_G_INPUT), &input), c.result);
    if (c.result == -1) {
        EXPECT_EQ(errno, c.error);
    } else {
        EXPECT_EQ(input, 0);
    }
    EXPECT_EQ(dev->count(code(VIDIOC_G_INPUT)), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, Xioctl,
                         ::testing::Values(XioctlCase{"EintrOnce", EINTR, 1, 0, 2},
                                           XioctlCase{"EintrFiftyTimes", EINTR, 50, 0, 51},
                                           XioctlCase{"Eio", EIO, 1, -1, 1},
                                           XioctlCase{"Eagain", EAGAIN, 1, -1, 1}),
                         tavrel::test::caseName());

// A processor that notes what it was given and returns a preset answer.
struct Hook : v4lImageProcessor {
    bool result = true;
    int calls = 0;
    uint32_t lastIndex = 0;
    bool bProcessImage(v4l2_buffer& buf) override {
        ++calls;
        lastIndex = buf.index;
        return result;
    }
};

// With no processor set, a frame is printed and counts as handled, so the result is true.
TEST_F(DeviceTest, ProcessFrameWithoutHookPrintsTheFrameAndReturnsTrue) {
    auto cam = make();
    v4l2_buffer buf{};
    buf.sequence = 7;
    buf.index = 3;
    bool r = false;
    const Outcome o = run([&] { r = cam->bProcessFrame(buf); });
    EXPECT_TRUE(r);
    EXPECT_EQ(o.out, "Frame 7 Idx = 3\n");
}

TEST_F(DeviceTest, ProcessFrameGoesToTheHookAndReturnsItsAnswer) {
    auto cam = make();
    Hook hook;
    cam->vSetProcessor(&hook);
    EXPECT_EQ(cam->proc(), &hook);
    v4l2_buffer buf{};
    buf.index = 5;
    for (bool answer : {true, false}) {
        hook.result = answer;
        // Starts as the opposite of the expected answer, so the check passes only if the hook's
        // result really came through.
        bool r = !answer;
        const Outcome o = run([&] { r = cam->bProcessFrame(buf); });
        EXPECT_EQ(r, answer);
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(hook.calls, 2);
    EXPECT_EQ(hook.lastIndex, 5u);
    // Taking the hook away brings the printing back. The sequence number shown is 0 because buf
    // was zeroed and only its index was set.
    cam->vSetProcessor(nullptr);
    const Outcome o = run([&] { cam->bProcessFrame(buf); });
    EXPECT_EQ(o.out, "Frame 0 Idx = 5\n");
}

// --- Destruction --------------------------------------------------------------

size_t serialOf(const std::vector<v4l2model::Call>& calls, uint32_t request) {
    for (const auto& c : calls)
        if (c.request == request) return c.serial;
    // A request that was never made sorts last, so a check that it came before another one fails.
    return SIZE_MAX;
}

// One state in which a camera can be destroyed. streamoffs is the number of stop requests the
// destructor itself sends, and out is everything it prints.
struct DtorCase : tavrel::test::NamedCase {
    v4lcam::eMemType type;
    int stage;  // 0 opened, 1 started, 2 started and stopped
    std::function<void(v4l2model::Device&)> script;
    size_t streamoffs;
    const char* out;
};

class Destruction : public DeviceTest, public ::testing::WithParamInterface<DtorCase> {};

TEST_P(Destruction, ReleasesDropsAndClosesWhateverHappens) {
    const DtorCase& c = GetParam();
    const size_t liveBefore = tavrelCudaLiveAllocations();
    auto cam = c.stage == 0 ? make(c.type) : started(c.type);
    if (c.stage == 2) cam->bStop();
    // Comes after the camera has reached its stage, so the fault meets only the destructor.
    c.script(*dev);
    // From here on the log holds the destructor's calls alone. The stop request of stage 2 is
    // gone, which lets that case expect none.
    dev->clearLog();
    const Outcome o = run([&] { cam.reset(); });
    // A destructor that lets an exception out ends the program, so failures inside it are printed
    // instead.
    EXPECT_EQ(o.kind, "");
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(dev->count(code(VIDIOC_STREAMOFF)), c.streamoffs);
    const auto reqbufs = dev->calls(code(VIDIOC_REQBUFS));
    ASSERT_EQ(reqbufs.size(), 1u);
    // A request for zero buffers tells the driver to drop the ones it has. It names memory-mapped
    // I/O in both modes, even if the camera used user pointers or never streamed.
    EXPECT_EQ(reqbufs[0].count, 0u);
    EXPECT_EQ(reqbufs[0].memory, static_cast<uint32_t>(V4L2_MEMORY_MMAP));
    // Memory first, then the driver's buffers, then the descriptor.
    const auto calls = dev->calls();
    EXPECT_LT(serialOf(calls, code(VIDIOC_REQBUFS)), serialOf(calls, v4l2model::kClose));
    // Only a camera that was started in this mode has mappings, and stopping it does not remove
    // them.
    if (c.type == v4lcam::eMTmmap && c.stage > 0) {
        EXPECT_EQ(dev->count(v4l2model::kMunmap), 12u);
        EXPECT_LT(serialOf(calls, v4l2model::kMunmap), serialOf(calls, code(VIDIOC_REQBUFS)));
    }
    EXPECT_EQ(dev->liveMappings(), 0u);
    EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore);
    EXPECT_EQ(dev->openHandles(), 0);
}

const auto kNothing = [](v4l2model::Device&) {};

// An EINVAL from the last buffer request prints two lines, while any other error prints only the
// second. In StreamoffFails the stop is tried once and not repeated, and the refusal that follows
// prints the same second line.
INSTANTIATE_TEST_SUITE_P(
    Table, Destruction,
    ::testing::Values(
        DtorCase{"NeverStreamedUserptr", v4lcam::eMTUserptr, 0, kNothing, 0, ""},
        DtorCase{"NeverStreamedMmap", v4lcam::eMTmmap, 0, kNothing, 0, ""},
        DtorCase{"WhileStreamingUserptr", v4lcam::eMTUserptr, 1, kNothing, 1, ""},
        DtorCase{"WhileStreamingMmap", v4lcam::eMTmmap, 1, kNothing, 1, ""},
        DtorCase{"AfterStopNoSecondStreamoff", v4lcam::eMTUserptr, 2, kNothing, 0, ""},
        // A driver without memory-mapped I/O refuses the MMAP REQBUFS.
        DtorCase{"DriverWithoutMmap", v4lcam::eMTUserptr, 2,
                 [](v4l2model::Device& d) { d.setMmapSupported(false); }, 0,
                 "~v4lcam() EINVAL!!\n~v4lcam() clearing buffers\n"},
        DtorCase{"ReqbufsFailsOtherwise", v4lcam::eMTUserptr, 0,
                 [](v4l2model::Device& d) { d.failNext(code(VIDIOC_REQBUFS), EIO); }, 0,
                 "~v4lcam() clearing buffers\n"},
        // The failing STREAMOFF is absorbed; the queue is still busy, so
        // the driver also refuses to drop its buffers.
        DtorCase{"StreamoffFails", v4lcam::eMTUserptr, 1,
                 [](v4l2model::Device& d) { d.failNext(code(VIDIOC_STREAMOFF), EIO); }, 1,
                 "~v4lcam() failed to stop streaming\n~v4lcam() clearing buffers\n"}),
    tavrel::test::caseName());

// A queue that would not stop still owns the buffers: they are released
// only once closing the descriptor has torn the queue down.
TEST_F(DeviceTest, BuffersOfAQueueThatWouldNotStopOutliveTheDescriptor) {
    // Mapping mode is used because the device log shows each unmap, so its place relative to the
    // close can be checked.
    auto cam = started(v4lcam::eMTmmap);
    dev->failNext(code(VIDIOC_STREAMOFF), EIO);
    dev->clearLog();
    const Outcome o = run([&] { cam.reset(); });
    EXPECT_EQ(o.kind, "");
    const auto calls = dev->calls();
    EXPECT_EQ(dev->count(v4l2model::kMunmap), 12u);
    // serialOf() finds the first unmap, so if that one follows the close, all twelve do. munmap()
    // works on addresses and needs no open descriptor.
    EXPECT_GT(serialOf(calls, v4l2model::kMunmap), serialOf(calls, v4l2model::kClose));
    EXPECT_EQ(dev->liveMappings(), 0u);
    EXPECT_EQ(dev->openHandles(), 0);
}

}  // namespace
}  // namespace v4lcamtest
