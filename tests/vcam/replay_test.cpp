// The virtual camera playing a recording (TAVREL_VCAM_SOURCE, set by ctest
// before this program loads), captured in this process through the capture
// library: the recording's frames, looping, at its size alone, with the
// sensor's controls acting on them.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <v4lcam.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <vector>

#include "scene.h"
#include "testsupport/gtest_support.h"
#include "testsupport/y4m.h"

namespace {

using namespace rectest;

// The device with its buffers and descriptor in reach of the test.
class replayCam : public v4lcam {
public:
    replayCam() : v4lcam("/dev/video0", eMTmmap) {}
    int fd() const { return m_fd; }
    const uint8_t* pu8Buffer(uint32_t u32Index) const { return m_grBuffers[u32Index].buf(); }
    int nCols() const { return m_nCols; }
    int nRows() const { return m_nRows; }
    int nImgSize() const { return m_nImgSize; }
    void vSetControlValue(uint32_t id, int32_t value) { vSetControl(id, value, "S_CTRL"); }
};

// Every frame the camera hands over: its sequence number and its bytes.
class keepFrames : public v4lImageProcessor {
public:
    explicit keepFrames(const replayCam& cam) : m_cam(cam) {}
    bool bProcessImage(v4l2_buffer& buf) override {
        const uint8_t* p = m_cam.pu8Buffer(buf.index);
        m_grFrames.push_back({buf.sequence, std::vector<uint8_t>(p, p + buf.bytesused)});
        return true;
    }
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> m_grFrames;

private:
    const replayCam& m_cam;  // outlives this processor
};

const y4mFile& fixture() {
    static const y4mFile f = y4mRead(std::getenv("TAVREL_VCAM_SOURCE"));
    return f;
}

// `n` frames through v4lcam at the recording's size and format `fourcc`.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> capture(
    int n, uint32_t fourcc = V4L2_PIX_FMT_GREY, const std::function<void(replayCam&)>& setUp = {}) {
    replayCam cam;
    cam.bSetRes(fixture().nCols, fixture().nRows, fourcc);
    if (setUp) setUp(cam);
    keepFrames keep(cam);
    cam.vSetProcessor(&keep);
    cam.bStart();
    for (int i = 0; i < n; ++i) cam.WaitForFrame();
    cam.bStop();
    return keep.m_grFrames;
}

// The recorded picture of sequence `seq`, as the camera must play it.
std::vector<uint8_t> recorded(uint32_t seq) {
    const y4mFile& f = fixture();
    return f.grFrames[seq % f.grFrames.size()].gru8Pixels;
}

TEST(Replay, TheFixtureIsARecording) {
    ASSERT_EQ(fixture().strError, "");
    EXPECT_EQ(fixture().strColour, "mono");
    EXPECT_EQ(fixture().grFrames.size(), 8u);
}

TEST(Replay, OffersTheRecordingsSizeAlone) {
    replayCam cam;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    v4l2_frmsizeenum fs{};
    fs.pixel_format = V4L2_PIX_FMT_GREY;
    for (fs.index = 0; ::ioctl(cam.fd(), VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index)
        sizes.emplace_back(fs.discrete.width, fs.discrete.height);
    EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{320, 200}}));
    // The service asks for the full frame and is given the recording's.
    cam.bSetRes(1280, 800, V4L2_PIX_FMT_GREY);
    EXPECT_EQ(cam.nCols(), 320);
    EXPECT_EQ(cam.nRows(), 200);
    EXPECT_EQ(cam.nImgSize(), 320 * 200);
}

// Byte for byte past the model's header, frame `seq` of the recording modulo
// its length: through more than two loops.
TEST(Replay, FramesAreTheRecordingsLooping) {
    const size_t n = fixture().grFrames.size();
    const auto frames = capture(static_cast<int>(2 * n + 3));
    ASSERT_EQ(frames.size(), 2 * n + 3);
    for (const auto& [seq, bytes] : frames) {
        const auto want = recorded(seq);
        ASSERT_EQ(bytes.size(), want.size());
        EXPECT_EQ(u32HeaderSeq(bytes.data()), seq);
        EXPECT_EQ(optFirstDifference(bytes.data(), want.data(), want.size()), std::nullopt)
            << "sequence " << seq << " against recorded frame " << seq % n;
    }
    EXPECT_GE(frames.back().first, 2 * n);
}

struct ControlCase : tavrel::test::NamedCase {
    uint32_t id;
    int32_t value;
    int32_t restore;
    // The picture a recorded frame becomes under the control.
    std::function<std::vector<uint8_t>(std::vector<uint8_t>, int w, int h, uint32_t seq)> expected;
};

class ReplayControls : public testing::TestWithParam<ControlCase> {};

TEST_P(ReplayControls, ActOnTheRecording) {
    const ControlCase& c = GetParam();
    const int w = fixture().nCols, h = fixture().nRows;
    const auto frames =
        capture(3, V4L2_PIX_FMT_GREY, [&](replayCam& cam) { cam.vSetControlValue(c.id, c.value); });
    // Controls stay with the device: put this one back for the next test.
    {
        replayCam cam;
        cam.vSetControlValue(c.id, c.restore);
    }
    for (const auto& [seq, bytes] : frames) {
        const auto want = c.expected(recorded(seq), w, h, seq);
        EXPECT_EQ(optFirstDifference(bytes.data(), want.data(), want.size()), std::nullopt)
            << "sequence " << seq;
    }
}

std::vector<uint8_t> mirrored(std::vector<uint8_t> v, int w, int h, uint32_t) {
    for (int y = 0; y < h; ++y) std::reverse(v.begin() + y * w, v.begin() + (y + 1) * w);
    return v;
}
std::vector<uint8_t> upsideDown(std::vector<uint8_t> v, int w, int h, uint32_t) {
    for (int y = 0; y < h / 2; ++y)
        std::swap_ranges(v.begin() + y * w, v.begin() + (y + 1) * w, v.begin() + (h - 1 - y) * w);
    return v;
}
std::vector<uint8_t> doubled(std::vector<uint8_t> v, int, int, uint32_t) {
    for (uint8_t& p : v) p = static_cast<uint8_t>(std::min(255, 2 * p));
    return v;
}
std::vector<uint8_t> halved(std::vector<uint8_t> v, int, int, uint32_t) {
    for (uint8_t& p : v) p = static_cast<uint8_t>(p / 2);
    return v;
}
// A test pattern still replaces the picture, recorded or not.
std::vector<uint8_t> bars(std::vector<uint8_t> v, int w, int h, uint32_t seq) {
    tavrel::vcam::drawPlane(v.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                            static_cast<size_t>(w), seq, tavrel::vcam::Pattern::kBars);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Sensor, ReplayControls,
    testing::Values(ControlCase{"HorizontalFlip", V4L2_CID_HFLIP, 1, 0, mirrored},
                    ControlCase{"VerticalFlip", V4L2_CID_VFLIP, 1, 0, upsideDown},
                    ControlCase{"DoubleGain", V4L2_CID_GAIN, 32, 16, doubled},
                    ControlCase{"HalfExposure", V4L2_CID_EXPOSURE, 5000, 10000, halved},
                    ControlCase{"TestPattern", V4L2_CID_TEST_PATTERN, 1, 0, bars}),
    tavrel::test::caseName());

TEST(Replay, SixteenBitFramesCarryTheRecording) {
    const auto frames = capture(2, V4L2_PIX_FMT_Y16);
    ASSERT_FALSE(frames.empty());
    for (const auto& [seq, bytes] : frames) {
        const auto want = recorded(seq);
        ASSERT_EQ(bytes.size(), 2 * want.size());
        size_t bad = 0;
        for (size_t i = kHeader; i < want.size(); ++i)
            bad += (bytes[2 * i] != want[i] || bytes[2 * i + 1] != want[i]) ? 1 : 0;
        EXPECT_EQ(bad, 0u) << "sequence " << seq;
    }
}

}  // namespace
