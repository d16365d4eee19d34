// The requests beyond the capture loop, held to the V4L2 core's and
// videobuf2's rules: priority, extended controls, control events, frame
// rates, added and exported buffers, USERPTR checks, crop, what the caller
// gets back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "model_util.h"
#include "v4l2model/v4l2model.h"

using v4l2model::code;

using namespace modeltest;

namespace {

constexpr const char* kPath = "/dev/video-requests-selftest";
constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kPixelRate = V4L2_CID_PIXEL_RATE;  // a 64-bit read-only control

// Adds a 64-bit read-only control and its class to the default configuration, so the tests can
// reach the paths that 32-bit controls never take.
v4l2model::Config config() {
    v4l2model::Config c;
    v4l2model::Control rate;
    rate.id = kPixelRate;
    rate.type = V4L2_CTRL_TYPE_INTEGER64;
    rate.name = "Pixel Rate";
    rate.minimum = 1;
    rate.maximum = 1LL << 40;
    // The value is larger than 32 bits can hold: cut down to its low half it would read
    // 1705032704, so a truncation anywhere shows up.
    rate.defaultValue = rate.value = 6000000000LL;
    rate.flags = V4L2_CTRL_FLAG_READ_ONLY;
    const v4l2model::Control cls =
        v4l2model::classControl(V4L2_CID_IMAGE_PROC_CLASS, "Image Processing Controls");
    // The class control has the lowest id of its class, so pushing it before its member keeps the
    // two in id order.
    c.controls.push_back(cls);
    c.controls.push_back(rate);
    return c;
}

// Two files on one device let a test set one against the other, as owner and rival or as setter
// and listener. They are non-blocking, so asking for an event or a frame that is not there returns
// an error instead of hanging.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        for (int& f : fds) {
            f = open(kPath, O_RDWR | O_NONBLOCK);
            ASSERT_GE(f, 0);
        }
    }
    void TearDown() override {
        // A slot holds -1 if its open was never reached or failed, or if the test closed the file
        // itself.
        for (int f : fds)
            if (f >= 0) close(f);
    }
    int subscribe(int f, uint32_t id, uint32_t flags) {
        v4l2_event_subscription s{};
        s.type = V4L2_EVENT_CTRL;
        s.id = id;
        s.flags = flags;
        return req(f, VIDIOC_SUBSCRIBE_EVENT, &s);
    }

    v4l2model::ScopedDevice dev{kPath, config()};
    int fds[2] = {-1, -1};
};

TEST_F(Requests, APriorityAboveOthersLocksTheirSettingsUntilItsFileCloses) {
    uint32_t p = V4L2_PRIORITY_RECORD;
    ASSERT_EQ(req(fds[1], VIDIOC_S_PRIORITY, &p), 0);
    // Cleared so that the value checked below can only come from the call. G_PRIORITY reports the
    // highest priority among the open files, which is why fds[0] reads a level it never set.
    p = 0;
    EXPECT_EQ(req(fds[0], VIDIOC_G_PRIORITY, &p), 0);
    EXPECT_EQ(p, static_cast<uint32_t>(V4L2_PRIORITY_RECORD));
    v4l2_format f{};
    f.type = kCapture;
    EXPECT_EQ(req(fds[0], VIDIOC_S_FMT, &f), EBUSY);
    EXPECT_EQ(setCtrl(fds[0], V4L2_CID_GAIN, 20), EBUSY);
    EXPECT_EQ(req(fds[0], VIDIOC_TRY_FMT, &f), 0);  // asking is free
    EXPECT_EQ(setCtrl(fds[1], V4L2_CID_GAIN, 20), 0);
    // V4L2_PRIORITY_RECORD, 3, is the highest level there is, so 7 is refused.
    p = 7;
    EXPECT_EQ(req(fds[1], VIDIOC_S_PRIORITY, &p), EINVAL);
    close(fds[1]);
    fds[1] = -1;
    // Nobody lowered the priority by hand; closing the file that held it was enough. f now carries
    // the format TRY_FMT filled in.
    EXPECT_EQ(req(fds[0], VIDIOC_S_FMT, &f), 0);
}

// Only what the caller supplies reaches the driver; the rest comes back
// zeroed, and a failed request leaves the caller's structure alone.
TEST_F(Requests, ReservedFieldsComeBackZeroedAndFailuresChangeNothing) {
    v4l2_frmsizeenum fs;
    // Every byte starts as ones, so a zero found afterwards must have been written by the request.
    // Only the index and the pixel format are meant as input.
    std::memset(&fs, 0xff, sizeof fs);
    fs.index = 0;
    fs.pixel_format = V4L2_PIX_FMT_GREY;
    ASSERT_EQ(req(fds[0], VIDIOC_ENUM_FRAMESIZES, &fs), 0);
    // The OR is zero only if both reserved words are.
    EXPECT_EQ(fs.reserved[0] | fs.reserved[1], 0u);

    v4l2_format f;
    std::memset(&f, 0xff, sizeof f);
    f.type = kCapture;
    ASSERT_EQ(req(fds[0], VIDIOC_G_FMT, &f), 0);
    // The magic in priv tells the caller that the extended pixel fields, such as flags below, hold
    // real values. The EXT_PIX_FORMAT capability checked at the end of this test announces the
    // same thing.
    EXPECT_EQ(f.fmt.pix.priv, V4L2_PIX_FMT_PRIV_MAGIC);
    EXPECT_EQ(f.fmt.pix.flags, 0u);

    v4l2_queryctrl q;
    std::memset(&q, 0x5a, sizeof q);
    q.id = 0x00980fff;  // no such control
    // Copied after the id is set, so the comparison covers the whole structure exactly as it was
    // passed in.
    const v4l2_queryctrl before = q;
    EXPECT_EQ(req(fds[0], VIDIOC_QUERYCTRL, &q), EINVAL);
    EXPECT_EQ(std::memcmp(&q, &before, sizeof q), 0);

    v4l2_capability cap{};
    ASSERT_EQ(req(fds[0], VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_EXT_PIX_FORMAT);
}

// One row of the table: the request, the class it is limited to (0 for any mix), the control ids
// in order, and the expected answer. errorIdx is not looked at when error is 0.
struct ExtCase {
    const char* name;
    unsigned long request;
    uint32_t which;
    std::vector<uint32_t> ids;
    int error;
    int errorIdx;  // -1: count
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of ExtCase.
// A failing row is then printed by name and not as raw bytes.
void PrintTo(const ExtCase& c, std::ostream* os) { *os << c.name; }

// Requests already derives from testing::Test. WithParamInterface adds only the parameter, where
// TestWithParam would bring in a second Test base.
class ExtendedControls : public Requests, public ::testing::WithParamInterface<ExtCase> {};

// Which control a failure names: TRY the failing one, G and S the count
// (nothing was read or changed), as the control core answers.
TEST_P(ExtendedControls, FailAsTheControlCoreDoes) {
    const ExtCase& c = GetParam();
    // The entries are value-initialised, so each control carries the value 0 in the set and try
    // rows.
    std::vector<v4l2_ext_control> ctrls(c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) ctrls[i].id = c.ids[i];
    v4l2_ext_controls cs{};
    cs.which = c.which;
    cs.count = static_cast<uint32_t>(ctrls.size());
    cs.controls = ctrls.data();
    EXPECT_EQ(req(fds[0], c.request, &cs), c.error);
    if (c.error != 0) {
        // With gain followed by an unknown id, TRY reports 1, the position of the bad entry, while
        // S reports 2, the count, meaning that it stopped before applying anything.
        EXPECT_EQ(cs.error_idx, c.errorIdx < 0 ? cs.count : static_cast<uint32_t>(c.errorIdx));
    }
    // Several set rows put the valid gain first, so a request that applied entries before checking
    // the rest could move gain off its default of 16.
    EXPECT_EQ(dev->controlValue(V4L2_CID_GAIN), 16);  // nothing set by a failure
}

// A request with no controls only asks whether the class exists: the camera class does, 0x00a00000
// does not, and there the expected error index is the count, 0. A class control is a heading
// without a value, so reading it gives EACCES. In TryOtherClass gain belongs to the user class but
// auto exposure to the camera class, so entry 1 is the one refused. Default values can be read but
// not set, hence the EINVAL in SetDefaults.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtendedControls,
    ::testing::Values(
        ExtCase{"CountZero", VIDIOC_G_EXT_CTRLS, 0, {}, 0, 0},
        ExtCase{"CountZeroOfAClass", VIDIOC_G_EXT_CTRLS, V4L2_CTRL_CLASS_CAMERA, {}, 0, 0},
        ExtCase{"CountZeroOfNoClass", VIDIOC_G_EXT_CTRLS, 0x00a00000, {}, EINVAL, -1},
        ExtCase{"GetUnknown", VIDIOC_G_EXT_CTRLS, 0, {V4L2_CID_GAIN, 0}, EINVAL, -1},
        ExtCase{"TryUnknown", VIDIOC_TRY_EXT_CTRLS, 0, {V4L2_CID_GAIN, 0}, EINVAL, 1},
        ExtCase{"SetUnknown", VIDIOC_S_EXT_CTRLS, 0, {V4L2_CID_GAIN, 0}, EINVAL, -1},
        ExtCase{"GetWriteOnly", VIDIOC_G_EXT_CTRLS, 0, {V4L2_CID_USER_CLASS}, EACCES, -1},
        ExtCase{"TryReadOnly", VIDIOC_TRY_EXT_CTRLS, 0, {V4L2_CID_GAIN, kPixelRate}, EACCES, 1},
        ExtCase{"SetReadOnly", VIDIOC_S_EXT_CTRLS, 0, {V4L2_CID_GAIN, kPixelRate}, EACCES, -1},
        ExtCase{"TryOtherClass",
                VIDIOC_TRY_EXT_CTRLS,
                V4L2_CTRL_CLASS_USER,
                {V4L2_CID_GAIN, V4L2_CID_EXPOSURE_AUTO},
                EINVAL,
                1},
        ExtCase{"SetDefaults",
                VIDIOC_S_EXT_CTRLS,
                V4L2_CTRL_WHICH_DEF_VAL,
                {V4L2_CID_GAIN},
                EINVAL,
                -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Requests, ExtendedControlsCarry64BitValuesMenusAndDefaults) {
    v4l2_ext_control c[3] = {};
    c[0].id = kPixelRate;
    c[1].id = V4L2_CID_EXPOSURE_AUTO;
    c[2].id = V4L2_CID_GAIN;
    v4l2_ext_controls cs{};
    cs.count = 3;
    cs.controls = c;
    // The three controls come from three classes, which one request may mix because which is left
    // at 0.
    ASSERT_EQ(req(fds[0], VIDIOC_G_EXT_CTRLS, &cs), 0);
    EXPECT_EQ(c[0].value64, 6000000000LL);
    EXPECT_EQ(c[1].value, V4L2_EXPOSURE_MANUAL);

    c[1].value = 5;  // beyond the menu
    cs.count = 2;
    // Starting at the second entry leaves out the pixel rate, whose read-only flag would otherwise
    // fail the request with EACCES.
    cs.controls = &c[1];
    // A menu value has no nearest neighbour to fall back on, so it is refused, while the integer
    // gain below is clamped instead.
    EXPECT_EQ(req(fds[0], VIDIOC_TRY_EXT_CTRLS, &cs), ERANGE);
    c[1].value = V4L2_EXPOSURE_AUTO;
    c[2].value = 100000;  // clamped
    ASSERT_EQ(req(fds[0], VIDIOC_S_EXT_CTRLS, &cs), 0);
    // The clamped value is written back into the caller's array, so the caller learns that 100000
    // became 480, the top of the range.
    EXPECT_EQ(c[2].value, 480);
    EXPECT_EQ(dev->controlValue(V4L2_CID_GAIN), 480);
    EXPECT_EQ(dev->controlValue(V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_AUTO);

    cs.which = V4L2_CTRL_WHICH_DEF_VAL;
    ASSERT_EQ(req(fds[0], VIDIOC_G_EXT_CTRLS, &cs), 0);
    // This is the default; the current gain is still the 480 set above.
    EXPECT_EQ(c[2].value, 16);
    // The 64-bit control is out of reach of the 32-bit requests: no value,
    // and no range from QUERYCTRL (QUERY_EXT_CTRL has it).
    v4l2_control k{kPixelRate, 0};
    EXPECT_EQ(req(fds[0], VIDIOC_G_CTRL, &k), EINVAL);
    v4l2_queryctrl q{};
    q.id = kPixelRate;
    ASSERT_EQ(req(fds[0], VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_EQ(q.type, static_cast<uint32_t>(V4L2_CTRL_TYPE_INTEGER64));
    EXPECT_EQ(q.maximum, 0);
    v4l2_query_ext_ctrl qe{};
    qe.id = kPixelRate;
    ASSERT_EQ(req(fds[0], VIDIOC_QUERY_EXT_CTRL, &qe), 0);
    EXPECT_EQ(qe.maximum, 1LL << 40);
    // The size of one value in bytes, 8 for a 64-bit control.
    EXPECT_EQ(qe.elem_size, 8u);
}

TEST_F(Requests, ControlEventsReachOtherSubscribersOnceMerged) {
    v4l2_event ev{};
    EXPECT_EQ(req(fds[0], VIDIOC_DQEVENT, &ev), ENOENT);  // none, and non-blocking
    // SEND_INITIAL queues an event with the current value at once, before anything has changed.
    ASSERT_EQ(subscribe(fds[0], V4L2_CID_GAIN, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
    ASSERT_EQ(subscribe(fds[1], V4L2_CID_GAIN, 0), 0);
    EXPECT_EQ(subscribe(fds[0], V4L2_CID_USER_CLASS, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
    EXPECT_EQ(subscribe(fds[0], 0x00980fff, 0), EINVAL);

    ASSERT_EQ(req(fds[0], VIDIOC_DQEVENT, &ev), 0);  // the initial state; none for the class
    EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_GAIN));
    EXPECT_EQ(ev.u.ctrl.value, 16);
    // pending counts the events still waiting behind the one just taken.
    EXPECT_EQ(ev.pending, 0u);
    EXPECT_EQ(req(fds[0], VIDIOC_DQEVENT, &ev), ENOENT);

    // Two changes from fds[1]: one event, the latest value. The setter hears nothing.
    ASSERT_EQ(setCtrl(fds[1], V4L2_CID_GAIN, 20), 0);
    ASSERT_EQ(setCtrl(fds[1], V4L2_CID_GAIN, 30), 0);
    ASSERT_EQ(setCtrl(fds[1], V4L2_CID_GAIN, 30), 0);  // no change, no event
    // A pending event is what poll reports as POLLPRI, to the subscriber only.
    pollfd pf[2] = {{fds[0], POLLPRI, 0}, {fds[1], POLLPRI, 0}};
    // poll returns the number of descriptors with something to report. The zero timeout makes it
    // an immediate check, so the event must already be queued.
    ASSERT_EQ(poll(pf, 2, 0), 1);
    EXPECT_EQ(pf[0].revents, POLLPRI);
    ASSERT_EQ(req(fds[0], VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.type, static_cast<uint32_t>(V4L2_EVENT_CTRL));
    EXPECT_EQ(ev.u.ctrl.value, 30);
    EXPECT_TRUE(ev.u.ctrl.changes & V4L2_EVENT_CTRL_CH_VALUE);
    EXPECT_EQ(req(fds[0], VIDIOC_DQEVENT, &ev), ENOENT);
    EXPECT_EQ(req(fds[1], VIDIOC_DQEVENT, &ev), ENOENT);
    // The one merged event has been taken, so POLLPRI must be gone as well.
    EXPECT_EQ(poll(pf, 1, 0), 0);

    v4l2_event_subscription all{};
    // V4L2_EVENT_ALL ends every subscription of this file in one call, whatever the control id.
    all.type = V4L2_EVENT_ALL;
    ASSERT_EQ(req(fds[0], VIDIOC_UNSUBSCRIBE_EVENT, &all), 0);
    ASSERT_EQ(setCtrl(fds[1], V4L2_CID_GAIN, 40), 0);
    EXPECT_EQ(req(fds[0], VIDIOC_DQEVENT, &ev), ENOENT);
}

TEST_F(Requests, FrameRatesAreTheOffersAndSParmTakesTheNearest) {
    v4l2_frmivalenum fi{};
    fi.pixel_format = V4L2_PIX_FMT_GREY;
    fi.width = 640;
    fi.height = 400;
    std::vector<uint32_t> rates;
    // The enumeration ends at the first index that is refused. With a numerator of 1 the
    // denominator is the rate in frames per second.
    for (; req(fds[0], VIDIOC_ENUM_FRAMEINTERVALS, &fi) == 0; ++fi.index) {
        EXPECT_EQ(fi.discrete.numerator, 1u);
        rates.push_back(fi.discrete.denominator);
    }
    EXPECT_EQ(rates, (std::vector<uint32_t>{60, 30, 15}));
    // The loop left the index one past the last rate. It goes back to 0 so that the odd width is
    // the only reason for the refusal.
    fi.index = 0;
    fi.width = 641;  // not a size offered
    EXPECT_EQ(req(fds[0], VIDIOC_ENUM_FRAMEINTERVALS, &fi), EINVAL);

    v4l2_streamparm p{};
    p.type = kCapture;
    // A request for 25 frames per second lies 5 away from 30, 10 from 15 and 35 from 60, so 30 is
    // taken and reported back.
    p.parm.capture.timeperframe = {1, 25};
    ASSERT_EQ(req(fds[0], VIDIOC_S_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 30u);
    EXPECT_EQ(p.parm.capture.capability, static_cast<uint32_t>(V4L2_CAP_TIMEPERFRAME));
    EXPECT_EQ(dev->frameInterval().denominator, 30u);
    // A zero interval asks for a reset, which lands on 60, the first rate in the list.
    p.parm.capture.timeperframe = {0, 0};  // the default
    ASSERT_EQ(req(fds[1], VIDIOC_S_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 60u);
}

TEST_F(Requests, CreateBufsAddsBuffersNoSmallerThanTheFormat) {
    ASSERT_EQ(reqbufs(fds[0], 2, V4L2_MEMORY_MMAP), 0);
    v4l2_create_buffers cb{};
    cb.memory = V4L2_MEMORY_MMAP;
    cb.format.type = kCapture;
    // Filling in the current format gives the exact size the driver expects, so the sizes below
    // are measured against it and not against a fixed number.
    ASSERT_EQ(req(fds[0], VIDIOC_G_FMT, &cb.format), 0);
    const uint32_t size = cb.format.fmt.pix.sizeimage;
    cb.count = 0;  // a question only
    ASSERT_EQ(req(fds[0], VIDIOC_CREATE_BUFS, &cb), 0);
    // The index is where new buffers would start: 0 and 1 exist, so 2. With a count of 0 nothing
    // is added.
    EXPECT_EQ(cb.index, 2u);
    EXPECT_TRUE(cb.capabilities & V4L2_BUF_CAP_SUPPORTS_MMAP);
    cb.count = 1;
    cb.format.fmt.pix.sizeimage = size / 2;
    EXPECT_EQ(req(fds[0], VIDIOC_CREATE_BUFS, &cb), EINVAL);
    cb.memory = V4L2_MEMORY_USERPTR;
    // Back to the full size, so the memory type is the only thing wrong with the next request.
    cb.format.fmt.pix.sizeimage = size;
    EXPECT_EQ(req(fds[0], VIDIOC_CREATE_BUFS, &cb), EINVAL);  // not the queue's memory
    // The very same request gives EBUSY from the other file, so ownership is judged before the
    // memory type.
    EXPECT_EQ(req(fds[1], VIDIOC_CREATE_BUFS, &cb), EBUSY);   // not the queue's owner
    cb.memory = V4L2_MEMORY_MMAP;
    cb.format.fmt.pix.sizeimage = size * 2;
    ASSERT_EQ(req(fds[0], VIDIOC_CREATE_BUFS, &cb), 0);
    // Still 2: neither the question nor the refused requests used up an index.
    EXPECT_EQ(cb.index, 2u);
    EXPECT_EQ(cb.count, 1u);
    v4l2_buffer b{};
    b.type = kCapture;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = 2;
    ASSERT_EQ(req(fds[0], VIDIOC_QUERYBUF, &b), 0);
    EXPECT_EQ(b.length, size * 2);
    void* p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fds[0], b.m.offset);
    ASSERT_NE(p, MAP_FAILED);
    munmap(p, b.length);

    // The first buffers of a queue may come from CREATE_BUFS too; a frame
    // still fills what the format says, not the buffer.
    ASSERT_EQ(reqbufs(fds[0], 0, V4L2_MEMORY_MMAP), 0);
    ASSERT_EQ(req(fds[0], VIDIOC_CREATE_BUFS, &cb), 0);
    EXPECT_EQ(cb.index, 0u);
    b.index = 0;
    ASSERT_EQ(req(fds[0], VIDIOC_QBUF, &b), 0);
    int t = kCapture;
    ASSERT_EQ(req(fds[0], VIDIOC_STREAMON, &t), 0);
    ASSERT_TRUE(dev->deliverFrame());
    ASSERT_EQ(req(fds[0], VIDIOC_DQBUF, &b), 0);
    // The buffer is twice as large as the frame, which tells the two fields apart: bytesused
    // follows the format and length follows the buffer.
    EXPECT_EQ(b.bytesused, size);
    EXPECT_EQ(b.length, size * 2);
}

TEST_F(Requests, AnExportedBufferMapsTheFramesPixelsAndOutlivesTheQueue) {
    ASSERT_EQ(reqbufs(fds[0], 1, V4L2_MEMORY_MMAP), 0);
    v4l2_exportbuffer e{};
    e.type = kCapture;
    e.flags = O_CLOEXEC | O_RDWR;
    ASSERT_EQ(req(fds[0], VIDIOC_EXPBUF, &e), 0);
    ASSERT_GE(e.fd, 0);
    EXPECT_TRUE(fcntl(e.fd, F_GETFD) & FD_CLOEXEC);
    const size_t len = dev->format().sizeimage;
    // An exported descriptor stands for this one buffer, so it is mapped from offset 0 and not
    // with an offset from QUERYBUF.
    void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED, e.fd, 0);
    ASSERT_NE(p, MAP_FAILED);

    v4l2_buffer b{};
    b.type = kCapture;
    b.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(req(fds[0], VIDIOC_QBUF, &b), 0);
    int t = kCapture;
    ASSERT_EQ(req(fds[0], VIDIOC_STREAMON, &t), 0);
    ASSERT_TRUE(dev->deliverFrame());
    // The frame is read through the export before any DQBUF, so both names must refer to the same
    // memory. The first frame has sequence 0.
    EXPECT_EQ(v4l2model::frameSequence(p), 0u);
    // The stream has to stop first, because REQBUFS answers EBUSY while it runs.
    ASSERT_EQ(req(fds[0], VIDIOC_STREAMOFF, &t), 0);
    ASSERT_EQ(reqbufs(fds[0], 0, V4L2_MEMORY_MMAP), 0);
    EXPECT_EQ(v4l2model::frameSequence(p), 0u);  // the pages stay with the export
    munmap(p, len);
    close(e.fd);

    e.flags = O_NONBLOCK;  // only O_CLOEXEC and the access mode
    // A fresh buffer 0 exists again, so the refusal below is due to the flags and not to a missing
    // buffer.
    ASSERT_EQ(reqbufs(fds[0], 1, V4L2_MEMORY_MMAP), 0);
    EXPECT_EQ(req(fds[0], VIDIOC_EXPBUF, &e), EINVAL);
    ASSERT_EQ(reqbufs(fds[0], 1, V4L2_MEMORY_USERPTR), 0);
    // The flags are valid again, which leaves the memory type as the reason: USERPTR buffers
    // belong to the caller and the driver has nothing to export.
    e.flags = 0;
    EXPECT_EQ(req(fds[0], VIDIOC_EXPBUF, &e), EINVAL);
}

// QBUF refuses a USERPTR range the process cannot write, as get_user_pages
// does, so a bad pointer fails there and not later in frame delivery.
TEST_F(Requests, UserptrMemoryMustBeWritableAtQbuf) {
    ASSERT_EQ(reqbufs(fds[0], 1, V4L2_MEMORY_USERPTR), 0);
    const size_t len = dev->format().sizeimage;
    const size_t page = static_cast<size_t>(getpagesize());
    // Rounds up to whole pages, since mprotect and munmap work on pages: with 4096-byte pages,
    // 10000 bytes give 3 pages, or 12288.
    const size_t span = (len + page - 1) / page * page;
    auto* mem = static_cast<uint8_t*>(
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    mem[0] = 0x42;
    // Hides the shared helper of the same name, which passes neither a pointer nor a length. The
    // index stays 0, the only buffer granted.
    auto qbuf = [&](const void* p) {
        v4l2_buffer b{};
        b.type = kCapture;
        b.memory = V4L2_MEMORY_USERPTR;
        b.m.userptr = reinterpret_cast<unsigned long>(p);
        b.length = static_cast<uint32_t>(len);
        return req(fds[0], VIDIOC_QBUF, &b);
    };
    // The buffer always reaches into this page, so checking only the first page of the range would
    // miss it.
    ASSERT_EQ(mprotect(mem + span - page, page, PROT_READ), 0);  // its last page read-only
    EXPECT_EQ(qbuf(mem), EFAULT);
    ASSERT_EQ(mprotect(mem + span - page, page, PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(munmap(mem + span, page), 0);
    // Moved up by one page, the buffer ends past mem + span, inside the page just removed.
    EXPECT_EQ(qbuf(mem + page), EFAULT);  // runs into unmapped memory
    // The earlier refusals must have left buffer 0 unqueued, or this call would fail with EINVAL.
    EXPECT_EQ(qbuf(mem), 0);
    EXPECT_EQ(mem[0], 0x42);  // probing leaves the contents alone
    munmap(mem, span);
}

TEST_F(Requests, CropNeedsASingleFrameSize) {
    v4l2_selection s{};
    s.type = kCapture;
    s.target = V4L2_SEL_TGT_CROP_BOUNDS;
    v4l2_cropcap cc{};
    cc.type = kCapture;
    EXPECT_EQ(req(fds[0], VIDIOC_G_SELECTION, &s), ENODATA);
    EXPECT_EQ(req(fds[0], VIDIOC_CROPCAP, &cc), ENODATA);
    s.target = V4L2_SEL_TGT_CROP;
    EXPECT_EQ(req(fds[0], VIDIOC_S_SELECTION, &s), ENODATA);
    // The list of sizes is replaced while both files stay open, and the next request already goes
    // by the new one.
    dev->update([](v4l2model::Config& c) { c.sizes = {{1280, 800}}; });
    ASSERT_EQ(req(fds[0], VIDIOC_CROPCAP, &cc), 0);
    EXPECT_EQ(cc.bounds.width, 1280u);
    // The target is still V4L2_SEL_TGT_CROP from the refused call above. The rectangle lies within
    // the 1280 by 800 bounds.
    s.r = {0, 0, 640, 400};
    ASSERT_EQ(req(fds[0], VIDIOC_S_SELECTION, &s), 0);
    EXPECT_EQ(dev->crop().width, 640u);
}

}  // namespace
