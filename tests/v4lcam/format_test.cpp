// Format negotiation, crop reset and selection.
#include "helpers.h"

namespace v4lcamtest {
namespace {

// Checks how the camera class sets its format, resets its crop, sends a selection and reads its
// frame interval. The tests make a camera on the model device, put any fault in place after that,
// and run one call through `run`, which collects printed text and exception. They then compare
// three things: what the call returned or threw, what the camera object now holds, and what the
// device's log says was requested. Order matters: faults are one-shot and log counts cover
// everything since the last `clearLog`, so both must be set up just before the call they are meant
// for.
struct ResCase {
    int width, height;
    uint32_t fourcc;
    // What the camera must hold afterwards, rows before columns: a request of 1280 by 800 expects
    // 800, 1280. The size is in bytes.
    int rows, cols, size;
};

// The model device is a member of the fixture, so each table row gets one built for it and its log
// counts owe nothing to the row before.
class SetRes : public DeviceTest, public ::testing::WithParamInterface<ResCase> {};

// The dimensions and byte size must come from the driver's answer, while the pixel format is the
// caller's own code even if the driver chose another. The test therefore compares the getters with
// the table and the logged S_FMT with the raw request.
TEST_P(SetRes, StoresWhatTheDriverChoseAndTheRequestedFourcc) {
    const ResCase& c = GetParam();
    auto cam = make();
    bool r = false;
    const Outcome o = run([&] { r = cam->bSetRes(c.width, c.height, c.fourcc); });
    EXPECT_TRUE(r);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(cam->rows(), c.rows);
    EXPECT_EQ(cam->cols(), c.cols);
    EXPECT_EQ(cam->imgSize(), c.size);
    EXPECT_EQ(cam->pixFmt(), c.fourcc);
    const auto s = dev->calls(code(VIDIOC_S_FMT));
    // Fatal, because the lines below index the first entry. The log has not been cleared since the
    // device was built, so this also shows that opening the camera sets no format.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(s[0].width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(s[0].height, static_cast<uint32_t>(c.height));
    EXPECT_EQ(s[0].pixelformat, c.fourcc);
    EXPECT_EQ(s[0].field, static_cast<uint32_t>(V4L2_FIELD_NONE));
    // Zero in both fields leaves line length and image size for the driver to fill in.
    EXPECT_EQ(s[0].bytesperline, 0u);
    EXPECT_EQ(s[0].sizeimage, 0u);
    // The single read-back is where the driver's real dimensions are fetched after the request.
    EXPECT_EQ(dev->count(code(VIDIOC_G_FMT)), 1u);
}

// The sizes follow from the format in effect: GREY takes one byte a pixel, so 1280 * 720 = 921600,
// and Y16 takes two, so 640 * 480 * 2 = 614400. In the last row 640 * 400 = 256000 is the GREY
// size; RGB24 at three bytes would have given 768000.
INSTANTIATE_TEST_SUITE_P(
    Table, SetRes,
    ::testing::Values(ResCase{1280, 800, V4L2_PIX_FMT_GREY, 800, 1280, 1024000},
                      // Not offered: the nearest size the driver has.
                      ResCase{1000, 700, V4L2_PIX_FMT_GREY, 720, 1280, 921600},
                      ResCase{1, 1, V4L2_PIX_FMT_GREY, 200, 320, 64000},
                      ResCase{640, 480, V4L2_PIX_FMT_Y16, 480, 640, 614400},
                      // The driver substitutes GREY; the requested code is kept.
                      ResCase{640, 400, V4L2_PIX_FMT_RGB24, 400, 640, 256000}));

struct ResFailCase : tavrel::test::NamedCase {
    std::function<void(v4l2model::Device&)> script;
    const char* message;
    int err;
    // G_FMT requests expected during the failing call: 0 when S_FMT already failed and the
    // read-back is not reached, 1 when the read-back itself fails.
    size_t gfmts;
};

class SetResFails : public DeviceTest, public ::testing::WithParamInterface<ResFailCase> {};

// A failed change must not leave the object half updated. It first takes 640 by 480 GREY (307200
// bytes), then is asked for a format that differs in every value, so a field overwritten too early
// shows up in the checks at the end.
TEST_P(SetResFails, PrintsTheErrorThrowsAndKeepsThePreviousFormat) {
    const ResFailCase& c = GetParam();
    auto cam = make();
    run([&] { cam->bSetRes(640, 480, V4L2_PIX_FMT_GREY); });
    // Comes after the first, successful call, which would otherwise use up the fault. Clearing the
    // log next keeps that call's G_FMT out of the count.
    c.script(*dev);
    dev->clearLog();
    const Outcome o = run([&] { cam->bSetRes(1280, 800, V4L2_PIX_FMT_Y16); });
    EXPECT_EQ(o.kind, "invalid_argument");
    EXPECT_EQ(o.what, c.message);
    // For EIO this is "Error = Input/output error (5)" and a newline: the text is printed, while
    // the exception carries only the message of the step that failed.
    EXPECT_EQ(o.out,
              std::string("Error = ") + strerror(c.err) + " (" + std::to_string(c.err) + ")\n");
    EXPECT_EQ(dev->count(code(VIDIOC_G_FMT)), c.gfmts);
    EXPECT_EQ(cam->rows(), 480);
    EXPECT_EQ(cam->cols(), 640);
    EXPECT_EQ(cam->imgSize(), 307200);
    EXPECT_EQ(cam->pixFmt(), static_cast<uint32_t>(V4L2_PIX_FMT_GREY));
}

INSTANTIATE_TEST_SUITE_P(Table, SetResFails,
                         ::testing::Values(ResFailCase{"SfmtRejected",
                                                       [](v4l2model::Device& d) {
                                                           d.failNext(code(VIDIOC_S_FMT), EINVAL);
                                                       },
                                                       "Invalid video format", EINVAL, 0},
                                           ResFailCase{"GfmtFails",
                                                       [](v4l2model::Device& d) {
                                                           d.failNext(code(VIDIOC_G_FMT), EIO);
                                                       },
                                                       "failed requesting video format", EIO, 1}),
                         tavrel::test::caseName());

// No fault is scripted here: the model itself answers EBUSY to S_FMT once streaming is on. The
// 1280 columns set by `started` must survive the refusal.
TEST_F(DeviceTest, SetResWhileStreamingIsRefusedByTheDriver) {
    auto cam = started();
    const Outcome o = run([&] { cam->bSetRes(640, 480, V4L2_PIX_FMT_GREY); });
    EXPECT_EQ(o.what, "Invalid video format");
    EXPECT_EQ(o.out, "Error = Device or resource busy (16)\n");
    EXPECT_EQ(cam->cols(), 1280);
}

// The log counts interrupted attempts too, so two interruptions and a success make 3 S_FMT, and
// three and a success make 4 G_FMT. The caller sees neither output nor an exception.
TEST_F(DeviceTest, SetResRetriesInterruptedRequests) {
    auto cam = make();
    dev->interrupt(code(VIDIOC_S_FMT), 2);
    dev->interrupt(code(VIDIOC_G_FMT), 3);
    const Outcome o = run([&] { cam->bSetRes(1280, 800, V4L2_PIX_FMT_GREY); });
    EXPECT_EQ(o.kind, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(dev->count(code(VIDIOC_S_FMT)), 3u);
    EXPECT_EQ(dev->count(code(VIDIOC_G_FMT)), 4u);
    EXPECT_EQ(cam->imgSize(), 1024000);
}

// --- Crop ---------------------------------------------------------------------

// A device crops only with a single frame size (with several, the size picks
// the sensor mode and crop requests answer ENODATA).
void oneSize(v4l2model::Config& c) { c.sizes = {{1280, 800}}; }

// The arguments of `bSetCrop` have no effect on the request: a plausible size, zeros and an
// out-of-range pair must all send the device's default rectangle. That default is offset and
// smaller than the 1280 by 800 frame, so it cannot be mistaken for the full frame or for an
// argument.
TEST_F(DeviceTest, SetCropSendsTheDefaultRectangleWhateverItIsGiven) {
    const v4l2_rect def{8, 4, 1264, 792};
    dev->update([&](v4l2model::Config& c) {
        oneSize(c);
        c.cropDefault = def;
    });
    auto cam = make();
    for (auto [w, h] : {std::pair{640, 480}, std::pair{0, 0}, std::pair{-1, 99999}}) {
        // Cleared in each round, so that one S_CROP per call is expected rather than a running
        // total.
        dev->clearLog();
        bool r = false;
        const Outcome o = run([&] { r = cam->bSetCrop(w, h); });
        EXPECT_TRUE(r);
        EXPECT_EQ(o.out, "");
        const auto s = dev->calls(code(VIDIOC_S_CROP));
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
        EXPECT_EQ(s[0].rect.left, def.left);
        EXPECT_EQ(s[0].rect.top, def.top);
        EXPECT_EQ(s[0].rect.width, def.width);
        EXPECT_EQ(s[0].rect.height, def.height);
    }
    EXPECT_EQ(dev->crop().width, def.width);
}

struct CropCase : tavrel::test::NamedCase {
    std::function<void(v4l2model::Device&)> script;
    // S_CROP requests expected: 0 where the attempt ends before a crop is sent, 1 where S_CROP
    // itself is refused and not repeated.
    size_t scrops;
};

class SetCropIgnoresFailures : public DeviceTest, public ::testing::WithParamInterface<CropCase> {};

// Cropping is optional to the caller: with each of these failures `bSetCrop` still returns true,
// prints nothing and throws nothing. The request count is what tells the cases apart.
TEST_P(SetCropIgnoresFailures, ReturnsTrueSilently) {
    // Gives the device a single size first, so that cropping would work and the script alone is
    // the reason it does not.
    dev->update(oneSize);
    auto cam = make();
    GetParam().script(*dev);
    bool r = false;
    const Outcome o = run([&] { r = cam->bSetCrop(640, 480); });
    EXPECT_TRUE(r);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.kind, "");
    EXPECT_EQ(dev->count(code(VIDIOC_S_CROP)), GetParam().scrops);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetCropIgnoresFailures,
    ::testing::Values(
        CropCase{"NoCropSupport",
                 [](v4l2model::Device& d) { d.update([](auto& c) { c.crop = false; }); }, 0},
        CropCase{"CropcapFails",
                 [](v4l2model::Device& d) { d.failNext(code(VIDIOC_CROPCAP), EINVAL); }, 0},
        CropCase{"ScropFails", [](v4l2model::Device& d) { d.failNext(code(VIDIOC_S_CROP), EIO); },
                 1},
        CropCase{"SeveralSizes",
                 [](v4l2model::Device& d) {
                     // Undoes the single size set by the test body, which brings back the case
                     // where crop requests are refused.
                     d.update([](auto& c) { c.sizes = {{1280, 800}, {640, 400}}; });
                 },
                 0}),
    tavrel::test::caseName());

// --- Selection ----------------------------------------------------------------

class SetSelection : public DeviceTest, public ::testing::WithParamInterface<v4l2_rect> {};

// Compares the logged request with the rectangle given; what the driver makes of it is not
// checked. That is why an empty rectangle and one far larger than the 1280 by 800 frame can stand
// in the same table.
TEST_P(SetSelection, SendsTheRectangleAsGivenForCrop) {
    const v4l2_rect r = GetParam();
    dev->update(oneSize);
    auto cam = make();
    bool ok = false;
    const Outcome o = run([&] {
        // The method takes 16-bit unsigned values, while the rectangle's left and top are signed
        // 32-bit. The table stays within 0 to 65535, so the casts lose nothing and the logged
        // values can be compared with the originals.
        ok = cam->bSetSelection(static_cast<uint16_t>(r.left), static_cast<uint16_t>(r.top),
                                static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height));
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(o.out, "");
    const auto s = dev->calls(code(VIDIOC_S_SELECTION));
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(s[0].target, static_cast<uint32_t>(V4L2_SEL_TGT_CROP));
    EXPECT_EQ(s[0].flags, 0u);
    EXPECT_EQ(s[0].rect.left, r.left);
    EXPECT_EQ(s[0].rect.top, r.top);
    EXPECT_EQ(s[0].rect.width, r.width);
    EXPECT_EQ(s[0].rect.height, r.height);
}

// Widened without sign: 65535 stays 65535, never -1.
INSTANTIATE_TEST_SUITE_P(Table, SetSelection,
                         ::testing::Values(v4l2_rect{10, 20, 300, 200}, v4l2_rect{0, 0, 0, 0},
                                           v4l2_rect{65535, 65535, 65535, 65535}));

struct SelFailCase : tavrel::test::NamedCase {
    int err;
};

class SetSelectionFails : public DeviceTest, public ::testing::WithParamInterface<SelFailCase> {};

// Unlike the format requests, a selection is sent once even when it is interrupted: EINTR is
// reported like any other error. For EINVAL the line reads "Failed S_SELECTION: Invalid argument
// (22)".
TEST_P(SetSelectionFails, PrintsOneLineThrowsAndDoesNotRetry) {
    auto cam = make();
    dev->failNext(code(VIDIOC_S_SELECTION), GetParam().err);
    const Outcome o = run([&] { cam->bSetSelection(0, 0, 640, 480); });
    EXPECT_EQ(o.kind, "invalid_argument");
    EXPECT_EQ(o.what, "VIDIOC_S_SELECTION");
    EXPECT_EQ(o.out, std::string("Failed S_SELECTION: ") + strerror(GetParam().err) + " (" +
                         std::to_string(GetParam().err) + ")\n");
    EXPECT_EQ(dev->count(code(VIDIOC_S_SELECTION)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SetSelectionFails,
                         ::testing::Values(SelFailCase{"Refused", EINVAL},
                                           SelFailCase{"Interrupted", EINTR}),
                         tavrel::test::caseName());

// The device's time per frame, as G_PARM gives it; 0 where the driver has none.
TEST_F(DeviceTest, FrameIntervalIsTheDevicesOwnOrZero) {
    auto cam = make();
    // Integer division drops the remainder: 1000000000 / 60 gives 16666666 ns. The model starts at
    // 60 frames a second.
    EXPECT_EQ(cam->i64FrameIntervalNs(), 1000000000LL / 60);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = v4l2_fract{1, 30};
    // Sets the rate by a direct request, so the next reading of 33333333 ns can only come from
    // asking the device again, not from a value kept in the object.
    ASSERT_EQ(cam->xioctl(static_cast<int>(VIDIOC_S_PARM), &parm), 0);
    EXPECT_EQ(cam->i64FrameIntervalNs(), 1000000000LL / 30);
    const v4l2_fract tpf = cam->fractTimePerFrame();
    EXPECT_EQ(tpf.numerator, 1u);
    EXPECT_EQ(tpf.denominator, 30u);
    // A failed G_PARM gives 0, not the last good interval. The fault serves one request, so it is
    // set again before the fraction is read.
    dev->failNext(code(VIDIOC_G_PARM), ENOTTY);
    EXPECT_EQ(cam->i64FrameIntervalNs(), 0);
    dev->failNext(code(VIDIOC_G_PARM), ENOTTY);
    const v4l2_fract none = cam->fractTimePerFrame();
    // Both parts are zero on failure, so a caller must test the denominator before dividing by it.
    EXPECT_EQ(none.numerator, 0u);
    EXPECT_EQ(none.denominator, 0u);
}

}  // namespace
}  // namespace v4lcamtest
