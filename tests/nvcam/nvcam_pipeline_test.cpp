// The hand-off between the capture thread and the workers, the lines it
// prints, the frame records and the exposure operations.
#include <sys/resource.h>

#include "nvcam_util.h"

using namespace nvcamtest;
using v4l2model::BufState;
using v4l2model::code;

namespace {

constexpr uint64_t kMaxExp = 98304;

// The record a worker got describes its own buffer.
void expectOwnBuffer(const Seen& s, const std::map<uint32_t, uint64_t>& ptrOf, int nCam) {
    EXPECT_EQ(s.nCam, nCam);
    EXPECT_EQ(s.rows, kHeight);
    EXPECT_EQ(s.cols, kWidth);
    ASSERT_NE(s.img, nullptr);
    EXPECT_EQ(s.hdr.magic, v4l2model::kFrameMagic);
    EXPECT_EQ(s.hdr.sequence, s.seq);
    ASSERT_TRUE(ptrOf.count(s.hdr.index));
    EXPECT_EQ(reinterpret_cast<uint64_t>(s.img), ptrOf.at(s.hdr.index));
    EXPECT_TRUE(s.ts.tv_sec != 0 || s.ts.tv_usec != 0);
}

std::map<uint32_t, uint64_t> ptrByIndex(v4l2model::Device& dev) {
    std::map<uint32_t, uint64_t> m;
    for (const auto& [p, i] : userptrIndex(dev)) m[i] = p;
    return m;
}

// Destruction as the application does it, with frames arriving.
double destroyFlowing(std::unique_ptr<nvCamera>& cam, v4l2model::Device& dev) {
    dev.startFrames(1000);
    const double t = destroyWithin(cam);
    dev.stopFrames();
    return t;
}

}  // namespace

// Four busy workers, a fifth frame in the slot, a sixth dropped; the slot's
// frame is the one the next free worker gets. Checks every line, the
// records, and that exposure is stamped at capture time.
TEST(nvCameraHandOff, SlotDropLinesAndRecords) {
    v4l2model::ScopedDevice dev(kPath);
    Recorder rec;
    StdoutCapture cap;
    auto cam = std::make_unique<nvCamera>(kPath, 3, kWidth, kHeight, V4L2_PIX_FMT_GREY, rec);
    ASSERT_TRUE(dev->waitForDequeueWaiter());
    const auto ptrOf = ptrByIndex(*dev);
    ASSERT_EQ(ptrOf.size(), 12u);

    rec.close();
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(dev->deliverFrame());
        ASSERT_TRUE(rec.waitActive(i));
    }
    cam->UpdateExposure(123, 4242);
    ASSERT_TRUE(dev->deliverFrame());  // all busy: stored, nobody woken
    ASSERT_TRUE(captureIdle(*dev));
    cam->UpdateExposure(0, 77);
    ASSERT_TRUE(dev->deliverFrame());  // slot full: this one is dropped
    ASSERT_TRUE(captureIdle(*dev));
    // Four with workers, one in the slot, the dropped one queued again.
    EXPECT_EQ(dev->buffers(BufState::User), 5u);
    EXPECT_EQ(dev->buffers(BufState::Queued), 7u);

    rec.open();
    ASSERT_TRUE(rec.waitSeen(5));
    ASSERT_TRUE(dev->waitUntil([&] { return dev->buffers(BufState::Queued) == 12; }));
    ASSERT_TRUE(dev->deliverFrame());
    ASSERT_TRUE(rec.waitSeen(6));
    ASSERT_FALSE(cam->bFailed());

    const auto dq = dev->calls(code(VIDIOC_DQBUF));
    destroyFlowing(cam, *dev);
    const auto out = lines(cap.strText());

    // Records: their own buffer, the slot's frame is the older one, and the
    // exposure is the one current when the frame was captured.
    const auto seen = rec.seen();
    for (const auto& s : seen) expectOwnBuffer(s, ptrOf, 3);
    ASSERT_GE(dq.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i].exp, kMaxExp);
    EXPECT_EQ(seen[4].seq, dq[4].sequence);
    EXPECT_EQ(seen[4].exp, 4242u);
    EXPECT_EQ(seen[5].seq, dq[6].sequence);
    EXPECT_EQ(seen[5].exp, 77u);

    // Lines.
    const auto dqAll = dev->calls(code(VIDIOC_DQBUF));
    const CaptureLog log = parseCapture(out, &dqAll);
    EXPECT_EQ(log.error, "");
    ASSERT_GE(log.discarded.size(), 1u);
    EXPECT_EQ(log.discarded[0], dq[5].sequence);
    EXPECT_EQ(log.reports, 1);
    EXPECT_EQ(log.reported, static_cast<long>(log.frames));
    EXPECT_GT(log.secs, 0.0);
    EXPECT_NEAR(log.fps * log.secs, static_cast<double>(log.frames), 0.01 * log.frames + 0.01);

    EXPECT_EQ(workerLines(out, "started"), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(workerLines(out, "stopping"), (std::vector<int>{4, 3, 2, 1}));
    // Each start line is followed by its scheduler and priority lines.
    const auto reg = grep(out, "Worker \\d+ started|sch: .*|pri: .*");
    const std::string sch = "sch: " + std::to_string(sched_getscheduler(0));
    const std::string pri = "pri: " + std::to_string(getpriority(PRIO_PROCESS, 0));
    ASSERT_EQ(reg.size(), 12u);
    for (int w = 0; w < 4; ++w) {
        EXPECT_EQ(reg[3 * w], "Worker " + std::to_string(w + 1) + " started");
        EXPECT_EQ(reg[3 * w + 1], sch);
        EXPECT_EQ(reg[3 * w + 2], pri);
    }
    EXPECT_EQ(countLines(out, "Nice: -?\\d+"), 1u);
    EXPECT_EQ(countLines(out, "Allocating 1024000 byte buffers"), 1u);
    EXPECT_EQ(countLines(out, "Exception: .*"), 0u);
    // With frames arriving the capture loop ended at a drop: the only
    // STREAMOFF is the capture thread's own.
    EXPECT_EQ(dev->count(code(VIDIOC_STREAMOFF)), 1u);
    EXPECT_EQ(dev->openHandles(), 0);
}

// UpdateExposure limits what it records; the frame number never matters and
// the device is not addressed.
TEST(nvCameraExposure, UpdateExposureClampsIntoFollowingFrames) {
    struct Case {
        uint32_t frame;
        uint64_t in;
        uint32_t recorded;
    };
    const Case cases[] = {
        {0, 0, 1},         {7, 1, 1},
        {0, 98304, 98304}, {0xffffffffu, 98305, 98304},
        {1, 5000, 5000},   {2, 1ull << 40, 98304},
        {3, 98303, 98303}, {4, UINT64_MAX, 98304},
    };
    v4l2model::ScopedDevice dev(kPath);
    Recorder rec;
    StdoutCapture cap;
    auto cam = std::make_unique<nvCamera>(kPath, 0, kWidth, kHeight, V4L2_PIX_FMT_GREY, rec);
    ASSERT_TRUE(dev->waitForDequeueWaiter());

    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "UpdateExposure(" << c.frame << ", " << c.in << ")");
        cam->UpdateExposure(c.frame, c.in);
        ASSERT_TRUE(dev->deliverFrame());
        ASSERT_TRUE(rec.waitSeen(++n));
        EXPECT_EQ(rec.seen().back().exp, c.recorded);
    }
    EXPECT_EQ(dev->count(code(VIDIOC_S_CTRL)), 0u);
    EXPECT_EQ(dev->count(code(VIDIOC_G_CTRL)), 0u);
    destroyFlowing(cam, *dev);
}

// The sensor's own control: sent unclamped as the low 32 bits, read back,
// plain single requests, and separate from what the frames record.
TEST(nvCameraExposure, DeviceControlAndItsFailures) {
    v4l2model::ScopedDevice dev(kPath);
    dev->update([](v4l2model::Config& cfg) {
        for (auto& c : cfg.controls)
            if (c.id == nvCamera::kExposureCtrl) {
                c.minimum = INT32_MIN;
                c.maximum = INT32_MAX;
            }
    });
    Recorder rec;
    StdoutCapture cap;
    auto cam = std::make_unique<nvCamera>(kPath, 0, kWidth, kHeight, V4L2_PIX_FMT_GREY, rec);
    ASSERT_TRUE(dev->waitForDequeueWaiter());

    const std::pair<uint64_t, int32_t> sent[] = {
        {98305, 98305}, {1, 1}, {(1ull << 32) + 7, 7}, {0xffffffffull, -1}, {200000, 200000}};
    for (const auto& [in, wire] : sent) {
        SCOPED_TRACE(in);
        EXPECT_TRUE(cam->bSetExposure(in));
        const auto set = dev->calls(code(VIDIOC_S_CTRL));
        ASSERT_FALSE(set.empty());
        EXPECT_EQ(set.back().id, nvCamera::kExposureCtrl);
        EXPECT_EQ(set.back().value, wire);
        EXPECT_EQ(cam->nGetExposure(), wire);
        const auto get = dev->calls(code(VIDIOC_G_CTRL));
        ASSERT_FALSE(get.empty());
        EXPECT_EQ(get.back().id, nvCamera::kExposureCtrl);
    }
    // The device's exposure does not reach the frame records.
    ASSERT_TRUE(dev->deliverFrame());
    ASSERT_TRUE(rec.waitSeen(1));
    EXPECT_EQ(rec.seen().back().exp, kMaxExp);

    struct Fail {
        const char* name;
        std::function<void()> script;
        std::function<void()> call;
        const char* what;
    };
    const Fail fails[] = {
        {"S_CTRL refused", [&] { dev->failNext(code(VIDIOC_S_CTRL), EINVAL); },
         [&] { cam->bSetExposure(1000); }, "bSetExposure() failed"},
        {"S_CTRL interrupted", [&] { dev->interrupt(code(VIDIOC_S_CTRL), 1); },
         [&] { cam->bSetExposure(1000); }, "bSetExposure() failed"},
        {"G_CTRL refused", [&] { dev->failNext(code(VIDIOC_G_CTRL), EIO); },
         [&] { cam->nGetExposure(); }, "nvCamera::get V4L2_CID_EXPOSURE"},
        {"G_CTRL interrupted", [&] { dev->interrupt(code(VIDIOC_G_CTRL), 1); },
         [&] { cam->nGetExposure(); }, "nvCamera::get V4L2_CID_EXPOSURE"},
    };
    for (const Fail& f : fails) {
        SCOPED_TRACE(f.name);
        const size_t before = dev->calls().size();
        f.script();
        try {
            f.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), f.what);
        }
        // One request, not repeated.
        size_t ctrl = 0;
        const auto all = dev->calls();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].request == code(VIDIOC_S_CTRL) || all[i].request == code(VIDIOC_G_CTRL))
                ++ctrl;
        EXPECT_EQ(ctrl, 1u);
        dev->clearFaults();
    }
    EXPECT_FALSE(cam->bFailed());
    destroyFlowing(cam, *dev);
}
