// The virtual camera in this process, through the V4L2 requests a capture
// program sends: its sensor modes, its frames in both buffer kinds, the
// controls as seen in the picture, and its environment settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "scene.h"
#include "settings.h"
#include "testsupport/gtest_support.h"
#include "testsupport/unique_fd.h"

namespace {

using tavrel::vcam::Pattern;

constexpr uint32_t kW = 1280, kH = 800;
constexpr size_t kHeader = 12;  // the driver model's frame header, at the start of every frame

using tavrel::test::UniqueFd;

// A failed open isn't reported here; callers check that nGet() is not negative.
UniqueFd fdCamera() { return UniqueFd(::open("/dev/video0", O_RDWR)); }

int xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, req, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Records no test failure itself, so the caller chooses between ASSERT and EXPECT.
bool setControl(int fd, uint32_t id, int32_t value) {
    v4l2_control c{};
    c.id = id;
    c.value = value;
    return ::ioctl(fd, VIDIOC_S_CTRL, &c) == 0;
}

// Returns the format the driver settled on, which can differ from the request because S_FMT
// rewrites the struct it is given.
v4l2_pix_format setFormat(int fd, uint32_t w, uint32_t h, uint32_t fourcc) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.pixelformat = fourcc;
    EXPECT_EQ(xioctl(fd, VIDIOC_S_FMT, &f), 0);
    return f.fmt.pix;
}

// Streams with four buffers of the given kind and hands out frames.
class Capture {
public:
    // Leaves the device streaming with all buffers queued. Set the format first, since the buffers
    // are allocated for the format in force. `size` matters for user pointers only; mapped buffers
    // take their length from QUERYBUF. The checks are EXPECT because gtest's ASSERT macros can't
    // be used in a constructor.
    Capture(int fd, uint32_t memory, size_t size) : m_fd(fd), m_memory(memory), m_size(size) {
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = memory;
        EXPECT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), 0);
        EXPECT_EQ(req.count, 4u);
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b = buffer(i);
            if (memory == V4L2_MEMORY_MMAP) {
                EXPECT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
                void* p =
                    ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
                EXPECT_NE(p, MAP_FAILED);
                m_maps.push_back({static_cast<uint8_t*>(p), b.length});
            } else {
                // When m_user grows, its inner vectors move but their heap storage stays put, so
                // addresses already queued remain valid.
                m_user.emplace_back(size);
            }
            // Built a second time on purpose: for user pointers, the first call ran before
            // m_user[i] existed and so left the address and length empty.
            b = buffer(i);
            EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
    }
    // The order matters: STREAMOFF takes the buffers back from the driver, then the mappings go,
    // then the buffers are freed. The descriptor is borrowed, so it has to stay open until this
    // has run.
    ~Capture() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(m_fd, VIDIOC_STREAMOFF, &type);
        for (auto& [p, n] : m_maps) ::munmap(p, n);
        // count stays 0, which asks the driver to free the buffers. After that the same descriptor
        // can take a new format, as the wide-format test does when it goes back to GREY.
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = m_memory;
        xioctl(m_fd, VIDIOC_REQBUFS, &req);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Blocks for the next frame; `pixels` stays valid until next() is called again.
    v4l2_buffer next() {
        // The previous frame's buffer is returned only now, so the driver can't overwrite it while
        // the test is reading its pixels. In the meantime three of the four buffers are left for
        // capturing.
        if (m_held >= 0) {
            v4l2_buffer b = buffer(static_cast<uint32_t>(m_held));
            EXPECT_EQ(xioctl(m_fd, VIDIOC_QBUF, &b), 0);
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = m_memory;
        EXPECT_EQ(xioctl(m_fd, VIDIOC_DQBUF, &b), 0);
        m_held = static_cast<int>(b.index);
        return b;
    }
    const uint8_t* pixels(const v4l2_buffer& b) const {
        // Both vectors were filled in index order, so the driver's index picks the right element
        // directly.
        return m_memory == V4L2_MEMORY_MMAP ? m_maps[b.index].first : m_user[b.index].data();
    }

private:
    v4l2_buffer buffer(uint32_t i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = m_memory;
        b.index = i;
        // Mapped buffers need only their index. The size check covers the constructor's first
        // call, made before the memory for buffer i exists.
        if (m_memory == V4L2_MEMORY_USERPTR && i < m_user.size()) {
            b.m.userptr = reinterpret_cast<unsigned long>(m_user[i].data());
            b.length = static_cast<uint32_t>(m_size);
        }
        return b;
    }

    int m_fd;
    uint32_t m_memory;
    size_t m_size;
    // Index of the buffer the test is still reading, or -1 before the first frame.
    int m_held = -1;
    std::vector<std::pair<uint8_t*, size_t>> m_maps;
    std::vector<std::vector<uint8_t>> m_user;
};

// The reference GREY picture for one sequence number, with a stride of kW so that rows follow each
// other without gaps: 1280 * 800 = 1024000 bytes.
std::vector<uint8_t> plane(uint32_t sequence, Pattern p = Pattern::kScene) {
    std::vector<uint8_t> v(size_t{kW} * kH);
    tavrel::vcam::drawPlane(v.data(), kW, kH, kW, sequence, p);
    return v;
}

// Equal from the end of the header on; the index of the first difference otherwise.
::testing::AssertionResult samePicture(const uint8_t* got, const std::vector<uint8_t>& want) {
    // Only `want` bounds the comparison, so `got` must hold at least as many bytes. The reported
    // position counts from the start of the frame, header included: byte 1292 is row 1, column 12.
    auto m = std::mismatch(want.begin() + kHeader, want.end(), got + kHeader);
    if (m.first == want.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "first difference at byte " << (m.first - want.begin()) << ": " << int(*m.second)
           << " instead of " << int(*m.first);
}

TEST(VirtualCamera, OffersTheSensorModesAndTakesTheNearest) {
    const UniqueFd fd = fdCamera();
    ASSERT_GE(fd.nGet(), 0);
    v4l2_capability cap{};
    ASSERT_EQ(::ioctl(fd.nGet(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "tavrel-vcam");
    // Compared as a whole, so an additional capability such as read I/O fails the test too.
    EXPECT_EQ(cap.device_caps,
              V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT);

    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    v4l2_frmsizeenum fs{};
    fs.pixel_format = V4L2_PIX_FMT_GREY;
    // The enumeration ends at the first index the camera refuses. The comparison below also fixes
    // the order of the modes.
    for (fs.index = 0; ::ioctl(fd.nGet(), VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index)
        sizes.emplace_back(fs.discrete.width, fs.discrete.height);
    EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{
                         {1280, 800}, {1280, 720}, {640, 400}, {320, 200}}));

    // The wanted sizes fit the smallest sum of width and height differences: 1000x700 is 280 + 20
    // = 300 away from 1280x720 but 280 + 100 = 380 from 1280x800. The last row asks for a pixel
    // format that isn't offered and gets GREY. wantBpl is in bytes, so 640 pixels of Y16 make
    // 1280.
    struct {
        uint32_t w, h, fourcc;
        uint32_t wantW, wantH, wantFourcc, wantBpl;
    } cases[] = {
        {1280, 800, V4L2_PIX_FMT_GREY, 1280, 800, V4L2_PIX_FMT_GREY, 1280},
        {1000, 700, V4L2_PIX_FMT_GREY, 1280, 720, V4L2_PIX_FMT_GREY, 1280},
        {600, 420, V4L2_PIX_FMT_Y16, 640, 400, V4L2_PIX_FMT_Y16, 1280},
        {1, 1, V4L2_PIX_FMT_YUYV, 320, 200, V4L2_PIX_FMT_YUYV, 640},
        {1280, 720, V4L2_PIX_FMT_RGB24, 1280, 720, V4L2_PIX_FMT_GREY, 1280},
    };
    for (const auto& c : cases) {
        const v4l2_pix_format p = setFormat(fd.nGet(), c.w, c.h, c.fourcc);
        EXPECT_EQ(p.width, c.wantW) << c.w << "x" << c.h;
        EXPECT_EQ(p.height, c.wantH) << c.w << "x" << c.h;
        EXPECT_EQ(p.pixelformat, c.wantFourcc) << c.w << "x" << c.h;
        EXPECT_EQ(p.bytesperline, c.wantBpl) << c.w << "x" << c.h;
        EXPECT_EQ(p.sizeimage, p.bytesperline * p.height);
    }
}

class VirtualCameraFrames : public testing::TestWithParam<uint32_t> {};

// Frames as a driver gives them, each the scene of its own sequence number.
TEST_P(VirtualCameraFrames, AreTheMovingSceneWithDriverStamps) {
    const UniqueFd fd = fdCamera();
    ASSERT_GE(fd.nGet(), 0);
    setFormat(fd.nGet(), kW, kH, V4L2_PIX_FMT_GREY);
    Capture cap(fd.nGet(), GetParam(), size_t{kW} * kH);
    // Starting below zero lets a first timestamp or sequence number of 0 pass the strict
    // comparisons.
    int64_t lastUs = -1;
    int64_t lastSeq = -1;
    for (int i = 0; i < 6; ++i) {
        const v4l2_buffer b = cap.next();
        EXPECT_LT(b.index, 4u);
        EXPECT_EQ(b.bytesused, kW * kH);
        EXPECT_EQ(b.field, V4L2_FIELD_NONE);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        // Widened to 64 bits before the multiplication, as seconds times a million doesn't fit in
        // 32.
        const int64_t us = int64_t{b.timestamp.tv_sec} * 1000000 + b.timestamp.tv_usec;
        EXPECT_GT(us, lastUs);
        EXPECT_GT(int64_t{b.sequence}, lastSeq);
        lastUs = us;
        lastSeq = b.sequence;
        // The expected scene follows the frame's own sequence number and not the loop counter, so
        // a skipped frame doesn't fail the test.
        EXPECT_TRUE(samePicture(cap.pixels(b), plane(b.sequence))) << "sequence " << b.sequence;
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, VirtualCameraFrames,
                         testing::Values(V4L2_MEMORY_MMAP, V4L2_MEMORY_USERPTR), [](const auto& i) {
                             return i.param == V4L2_MEMORY_MMAP ? "Mmap" : "Userptr";
                         });

struct ControlCase : tavrel::test::NamedCase {
    uint32_t id;
    int32_t value;
    std::vector<uint8_t> (*expected)(uint32_t sequence);
};

std::vector<uint8_t> mirrored(uint32_t s) {
    auto v = plane(s);
    // Reverses each row in place, so the pixel in column x lands in column 1279 - x.
    for (uint32_t y = 0; y < kH; ++y) std::reverse(v.begin() + y * kW, v.begin() + (y + 1) * kW);
    return v;
}
std::vector<uint8_t> upsideDown(uint32_t s) {
    auto v = plane(s);
    // Swaps row y with row 799 - y and stops at the middle, 399 with 400; going on would swap the
    // rows back.
    for (uint32_t y = 0; y < kH / 2; ++y)
        std::swap_ranges(v.begin() + y * kW, v.begin() + (y + 1) * kW,
                         v.begin() + (kH - 1 - y) * kW);
    return v;
}
std::vector<uint8_t> doubled(uint32_t s) {
    auto v = plane(s);
    // 2 * p is computed as int, so 200 becomes 400 and is capped at 255. Narrowing before the cap
    // would wrap it to 144.
    for (uint8_t& p : v) p = static_cast<uint8_t>(std::min(255, 2 * p));
    return v;
}
std::vector<uint8_t> bars(uint32_t s) { return plane(s, Pattern::kBars); }

class VirtualCameraControls : public testing::TestWithParam<ControlCase> {};

TEST_P(VirtualCameraControls, ShowInThePicture) {
    const ControlCase& c = GetParam();
    const UniqueFd fd = fdCamera();
    ASSERT_GE(fd.nGet(), 0);
    setFormat(fd.nGet(), kW, kH, V4L2_PIX_FMT_GREY);
    // Set before streaming starts, so that the first frame already has to show the control.
    ASSERT_TRUE(setControl(fd.nGet(), c.id, c.value));
    {
        Capture cap(fd.nGet(), V4L2_MEMORY_USERPTR, size_t{kW} * kH);
        for (int i = 0; i < 2; ++i) {
            const v4l2_buffer b = cap.next();
            EXPECT_TRUE(samePicture(cap.pixels(b), c.expected(b.sequence)));
        }
    }
    // Controls outlast the descriptor, so the default is put back for later tests. It is asked of
    // the camera, which spares the table a restore value. The inner block has stopped the stream
    // by now.
    v4l2_queryctrl q{};
    q.id = c.id;
    ASSERT_EQ(::ioctl(fd.nGet(), VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_TRUE(setControl(fd.nGet(), c.id, q.default_value));
}

// Gain 32 and exposure 20000 are twice the 16 and 10000 that replay_test.cpp restores, which is
// why both expect the doubled picture.
INSTANTIATE_TEST_SUITE_P(
    Sensor, VirtualCameraControls,
    testing::Values(ControlCase{"HorizontalFlip", V4L2_CID_HFLIP, 1, mirrored},
                    ControlCase{"VerticalFlip", V4L2_CID_VFLIP, 1, upsideDown},
                    ControlCase{"DoubleGain", V4L2_CID_GAIN, 32, doubled},
                    ControlCase{"DoubleExposure", V4L2_CID_EXPOSURE, 20000, doubled},
                    ControlCase{"TestPattern", V4L2_CID_TEST_PATTERN, 1, bars}),
    tavrel::test::caseName());

struct WideCase : tavrel::test::NamedCase {
    uint32_t fourcc;
    int second;  // the second byte of each pixel: -1 the value again, else this
};

class VirtualCameraWide : public testing::TestWithParam<WideCase> {};

// Two bytes a pixel: Y16 with the value in both, YUYV with it as luma and
// chroma neutral, both the GREY scene.
TEST_P(VirtualCameraWide, FramesCarryTheSameScene) {
    const WideCase& c = GetParam();
    const UniqueFd fd = fdCamera();
    ASSERT_GE(fd.nGet(), 0);
    const v4l2_pix_format p = setFormat(fd.nGet(), kW, kH, c.fourcc);
    // Has to stop the test: a format the camera doesn't offer turns into GREY, and the loop below
    // would then read past the end of a frame half as long.
    ASSERT_EQ(p.pixelformat, c.fourcc);
    ASSERT_EQ(p.bytesperline, 2 * kW);
    {
        Capture cap(fd.nGet(), V4L2_MEMORY_MMAP, p.sizeimage);
        const v4l2_buffer b = cap.next();
        const auto want = plane(b.sequence);
        const uint8_t* got = cap.pixels(b);
        // Mismatches are counted and checked once, so a wrong picture gives one failure instead of
        // up to a million. The loop starts at pixel 12, which is byte 24 here and past the 12-byte
        // header.
        size_t bad = 0;
        for (size_t i = kHeader; i < want.size(); ++i) {
            const uint8_t second = c.second < 0 ? want[i] : static_cast<uint8_t>(c.second);
            bad += (got[2 * i] != want[i] || got[2 * i + 1] != second) ? 1 : 0;
        }
        EXPECT_EQ(bad, 0u);
    }
    // The format stays with the device, and AForkedChildStreams sets none: left at two bytes a
    // pixel, its frames would be 2048000 bytes instead of kW * kH.
    setFormat(fd.nGet(), kW, kH, V4L2_PIX_FMT_GREY);
}

INSTANTIATE_TEST_SUITE_P(Formats, VirtualCameraWide,
                         testing::Values(WideCase{"Y16", V4L2_PIX_FMT_Y16, -1},
                                         WideCase{"YUYV", V4L2_PIX_FMT_YUYV, 0x80}),
                         tavrel::test::caseName());

// The camera follows a process through fork: a child that opens it
// streams from its own frame generator (the parent's thread stays behind).
TEST(VirtualCamera, AForkedChildStreams) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, one number for each step from 100 to 105, because a
    // gtest failure recorded here would never reach the parent. _exit also skips the exit handlers
    // and buffered output inherited from the parent.
    if (child == 0) {
        alarm(60);  // hang guard
        const int fd = ::open("/dev/video0", O_RDWR);
        if (fd < 0) _exit(100);
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_REQBUFS, &req) != 0) _exit(101);
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (xioctl(fd, VIDIOC_QBUF, &b) != 0) _exit(102);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) _exit(103);
        // Thirty frames from four buffers prove that requeued buffers are filled again. They are
        // never mapped, as only the byte count is checked.
        for (int n = 0; n < 30; ++n) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd, VIDIOC_DQBUF, &b) != 0 || b.bytesused != kW * kH) _exit(104);
            if (xioctl(fd, VIDIOC_QBUF, &b) != 0) _exit(105);
        }
        ::close(fd);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal, the alarm included, fails here; one that gave up at a step fails
    // on the exit code below.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A capture thread cancelled in its wait, as a watchdog does (motion's):
// in poll (a cancellation point) or in a blocking DQBUF (none, but left
// with EINTR for the next one). Run twice: with frames flowing, and as
// vcam.CancelledCaptureStalled with TAVREL_VCAM_STALL_AFTER=5 (the sensor
// quiet for good after five frames).
struct CancelCapture {
    // Shared by the test and its capture thread. The first two members are set before the thread
    // starts and don't change after that; only the counter is written while both run, hence the
    // atomic.
    int fd;
    bool poll;
    std::atomic<int> frames{0};
};

// Leaves only by cancellation, so a join result of PTHREAD_CANCELED is the one expected outcome.
void* cancelCaptureLoop(void* arg) {
    auto& c = *static_cast<CancelCapture*>(arg);
    for (;;) {
        if (c.poll) {
            pollfd p{c.fd, POLLIN, 0};
            ::poll(&p, 1, -1);
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        // Calls ioctl directly and not xioctl, which would repeat the request on EINTR and never
        // let the loop reach its cancellation check.
        if (::ioctl(c.fd, VIDIOC_DQBUF, &b) == 0) {
            ++c.frames;
            ::ioctl(c.fd, VIDIOC_QBUF, &b);
        }
        // Skipped in poll mode, so that case passes only if poll itself acts on the cancellation.
        if (!c.poll) pthread_testcancel();
    }
    return nullptr;
}

class VirtualCameraCancel : public ::testing::TestWithParam<bool> {};

TEST_P(VirtualCameraCancel, CancelledCaptureThreadJoins) {
    const char* stall = std::getenv("TAVREL_VCAM_STALL_AFTER");
    // 0 stands for frames that keep flowing, which is also what an unset variable gives.
    const int stallAfter = stall != nullptr ? std::atoi(stall) : 0;
    UniqueFd fd = fdCamera();
    ASSERT_GE(fd.nGet(), 0);
    {
        Capture cap(fd.nGet(), V4L2_MEMORY_MMAP, kW * kH);  // streaming, four buffers queued
        CancelCapture c{fd.nGet(), GetParam()};
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, cancelCaptureLoop, &c), 0);
        // Frames flowing, or the sensor gone quiet and the thread waiting.
        const int want = stallAfter > 0 ? stallAfter : 10;
        // Waits in steps of 10 ms, 6000 at most, so about a minute before the check below fails.
        for (int i = 0; i < 6000 && c.frames < want; ++i) ::usleep(10000);
        ASSERT_GE(c.frames.load(), want);
        // With the sensor quiet, the pause would let a surplus frame show in the count, and it
        // gives the thread time to be back in its wait when the cancel arrives.
        if (stallAfter > 0) {
            ::usleep(200000);
            EXPECT_EQ(c.frames.load(), stallAfter);
        }
        ASSERT_EQ(pthread_cancel(t), 0);
        timespec until{};
        // pthread_timedjoin_np takes an absolute time on the realtime clock, so the 30 seconds are
        // added to now.
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 30;  // hang guard
        void* result = nullptr;
        ASSERT_EQ(pthread_timedjoin_np(t, &result, &until), 0) << "the thread never left";
        EXPECT_EQ(result, PTHREAD_CANCELED);
    }
}

INSTANTIATE_TEST_SUITE_P(Wait, VirtualCameraCancel, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Poll" : "Dqbuf"; });

TEST(VirtualCameraSettings, FaultItems) {
    using tavrel::vcam::parseFault;
    // An item is a request name, then an optional error, then key=value parts, separated by
    // colons. `after` arrives as skip, and without `times` the fault repeats for good. Each result
    // is asserted before it is dereferenced.
    auto f = parseFault("DQBUF:EIO:after=30");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->request, v4l2model::code(VIDIOC_DQBUF));
    EXPECT_EQ(f->error, EIO);
    EXPECT_EQ(f->skip, 30);
    EXPECT_EQ(f->times, v4l2model::kAlways);

    // The request may also be written in lower case with its VIDIOC_ prefix, the error as a number
    // (22 is EINVAL) and the id in hexadecimal.
    f = parseFault("vidioc_s_ctrl:22:id=0x009a200a:times=2");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->request, v4l2model::code(VIDIOC_S_CTRL));
    EXPECT_EQ(f->error, EINVAL);
    EXPECT_EQ(f->id, 0x009a200a);
    EXPECT_EQ(f->times, 2);

    // Opening is no ioctl, so it has a request code of its own.
    f = parseFault("open:ENOENT");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->request, v4l2model::kOpen);

    f = parseFault("QBUF:index=3");  // EIO unless told
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, EIO);
    EXPECT_EQ(f->index, 3);

    // One kind of mistake each: empty text, unknown request, unknown error name, a value that is
    // no number, zero times, unknown key, negative count. All must give an empty result and not a
    // fault with defaults filled in.
    for (const char* bad : {"", "NOPE:EIO", "DQBUF:EWHAT", "DQBUF:after=x", "DQBUF:times=0",
                            "DQBUF:colour=3", "DQBUF:after=-1"})
        EXPECT_FALSE(parseFault(bad)) << bad;
}

}  // namespace
