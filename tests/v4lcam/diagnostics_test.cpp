// The diagnostics printout: capabilities, input and standards, controls.
#include "helpers.h"

namespace v4lcamtest {
namespace {

// Checks the text that printCaps, printStandards and printControls write, by running them against
// a model device and comparing the captured output as a whole string. A test shapes the device
// first (capability words, standards, controls, scripted faults), makes a camera on it and calls
// one method inside run(), which hands back the output and the exception kind and message. The
// table tests keep that sequence fixed and vary the device and the expected text. Where the text
// alone cannot prove how a list was walked, the device's call log is examined too.
const std::string kCapsHead =
    "Driver: v4l2model\n"
    "card:   Model GREY camera\n"
    "ver:    00060100\n";

// The two words go to the device as its capabilities and device_caps. The tail holds what must
// follow the three lines of kCapsHead, so the two words in hex and then the flag lines.
struct CapsCase : tavrel::test::NamedCase {
    uint32_t caps, devCaps;
    const char* tail;
};

class PrintCaps : public DeviceTest, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(PrintCaps, PrintsFiveLinesAndTheFlagsOfDeviceCaps) {
    const CapsCase& c = GetParam();
    dev->setCaps(c.caps, c.devCaps);
    auto cam = make();
    const Outcome o = run([&] { cam->printCaps(); });
    EXPECT_EQ(o.kind, "");
    // The whole output is compared, so an extra flag line or a changed order fails as surely as a
    // missing line.
    EXPECT_EQ(o.out, kCapsHead + c.tail);
}

// In Default, 0x04000001 is the capture bit 0x00000001 plus the streaming bit 0x04000000, hence
// two flag lines. NoDeviceCaps has both bits in capabilities and none in device_caps, and prints
// no flag line at all.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintCaps,
    ::testing::Values(CapsCase{"Default", 0x84000001, 0x04000001,
                               "caps:   84000001\ndevcaps:04000001\n"
                               "        Video Capture\n        Streaming\n"},
                      // The flag lines follow device_caps, whatever capabilities says.
                      CapsCase{"NodeWithoutStreaming", 0x84000001, 0x00000001,
                               "caps:   84000001\ndevcaps:00000001\n        Video Capture\n"},
                      CapsCase{"NodeWithoutCapture", 0x84000001, 0x04000000,
                               "caps:   84000001\ndevcaps:04000000\n        Streaming\n"},
                      CapsCase{"NoDeviceCaps", 0x04000001, 0,
                               "caps:   04000001\ndevcaps:00000000\n"}),
    tavrel::test::caseName());

TEST_F(DeviceTest, PrintCapsFailureThrowsBeforePrinting) {
    auto cam = make();
    // Armed after make(), so the fault is still pending when printCaps runs. A single interruption
    // is enough: a retry would succeed and nothing would be thrown.
    dev->interrupt(code(VIDIOC_QUERYCAP), 1);  // not retried
    const Outcome o = run([&] { cam->printCaps(); });
    EXPECT_EQ(o.kind, "invalid_argument");
    EXPECT_EQ(o.what, "invalid video device");
    EXPECT_EQ(o.out, "");
}

// An empty message stands for success. The test derives the expected exception kind from it, so a
// case cannot state the two inconsistently.
struct StdCase : tavrel::test::NamedCase {
    std::function<void(v4l2model::Device&)> script;
    const char* out;
    const char* message;
};

class PrintStandards : public DeviceTest, public ::testing::WithParamInterface<StdCase> {};

TEST_P(PrintStandards, ListsTheStandardsOfTheCurrentInput) {
    const StdCase& c = GetParam();
    // The script runs before the camera exists, so its faults are already active during
    // construction. As make() stands outside run(), an exception from the constructor would fail
    // the test instead of being recorded.
    c.script(*dev);
    auto cam = make();
    const Outcome o = run([&] { cam->printStandards(); });
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.what, c.message);
    EXPECT_EQ(o.kind, *c.message ? "invalid_argument" : "");
}

// The SECAM entry sits between the two PAL ones on purpose of the filter check: with V4L2_STD_PAL
// as the input's set, the listing has to pass over NTSC-M and SECAM-L and still reach PAL-G.
const std::vector<v4l2model::Standard> kStds = {{V4L2_STD_NTSC_M, "NTSC-M"},
                                                {V4L2_STD_PAL_B, "PAL-B"},
                                                {V4L2_STD_SECAM_L, "SECAM-L"},
                                                {V4L2_STD_PAL_G, "PAL-G"}};

INSTANTIATE_TEST_SUITE_P(
    Table, PrintStandards,
    ::testing::Values(
        // A sensor: no standards at all.
        StdCase{"Sensor", [](v4l2model::Device&) {}, "Current input Camera 0 supports:\n", ""},
        StdCase{"OnlyThoseOfTheInput",
                [](v4l2model::Device& d) { d.setStandards(V4L2_STD_PAL, kStds); },
                "Current input Camera 0 supports:\nPAL-B\nPAL-G\n", ""},
        StdCase{"ErrorEndsTheListSilently",
                [](v4l2model::Device& d) {
                    d.setStandards(V4L2_STD_PAL, kStds);
                    v4l2model::Fault f;
                    f.request = code(VIDIOC_ENUMSTD);
                    // Two ENUMSTD requests pass and the third fails. The first yields NTSC-M,
                    // which the input lacks, and the second PAL-B, which is printed; PAL-G is
                    // never reached, and no exception follows.
                    f.skip = 2;
                    d.addFault(f);
                },
                "Current input Camera 0 supports:\nPAL-B\n", ""},
        StdCase{"GinputFails",
                [](v4l2model::Device& d) { d.failAlways(code(VIDIOC_G_INPUT), EINVAL); }, "",
                "VIDIOC_G_INPUT"},
        StdCase{"EnuminputFails",
                [](v4l2model::Device& d) { d.failAlways(code(VIDIOC_ENUMINPUT), EINVAL); }, "",
                "VIDIOC_ENUMINPUT"}),
    tavrel::test::caseName());

// Entries stand in ascending id order, the order in which the driver hands out the next control.
// The class entries (00980001, 009a0001) are listed like controls, and item lines follow only the
// two menus.
const char* const kDefaultControls =
    "Control 00980001 - User Controls  Min: 0  Max: 0\n"
    "Control 00980911 - Exposure  Min: 1  Max: 100000\n"
    "Control 00980912 - Gain, Automatic  Min: 0  Max: 1\n"
    "Control 00980913 - Gain  Min: 0  Max: 480\n"
    "Control 00980914 - Horizontal Flip  Min: 0  Max: 1\n"
    "Control 00980915 - Vertical Flip  Min: 0  Max: 1\n"
    "Control 009a0001 - Camera Controls  Min: 0  Max: 0\n"
    "Control 009a0901 - Auto Exposure  Min: 0  Max: 3\n"
    "  Menu items:\n"
    "    0   Auto Mode\n"
    "    1   Manual Mode\n"
    "    2   Shutter Priority Mode\n"
    "    3   Aperture Priority Mode\n"
    "Control 009a0917 - ISO Sensitivity  Min: 0  Max: 6400\n"
    "Control 009a0918 - ISO Sensitivity, Auto  Min: 0  Max: 1\n"
    "  Menu items:\n"
    "    0   Manual\n"
    "    1   Auto\n"
    "Control 009a200a - Sensor Exposure  Min: 0  Max: 2147483647\n";

TEST_F(DeviceTest, PrintControlsListsEveryControlAndTheItemsOfMenus) {
    auto cam = make();
    const Outcome o = run([&] { cam->printControls(); });
    EXPECT_EQ(o.kind, "");
    EXPECT_EQ(o.out, kDefaultControls);
    // The walk asks for "next after" each id, compound controls included.
    const auto q = dev->calls(code(VIDIOC_QUERY_EXT_CTRL));
    ASSERT_FALSE(q.empty());
    // The walk starts from id 0 with just the two flags set, which asks for the first control of
    // either sort.
    EXPECT_EQ(q[0].id, V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    // The id returned by the first query, 00980001, is combined with the flags again to get the
    // control after it. Sending the id without them would query that same control.
    EXPECT_EQ(q[1].id, 0x00980001u | V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    EXPECT_EQ(q.back().error, EINVAL);  // the end of the list
}

// Builds a menu control whose map keys are the accepted indices. An index between the limits but
// absent from the map is a hole. The type can be overridden so that an integer menu can be built
// with items too.
v4l2model::Control menu(uint32_t id, int64_t mn, int64_t mx, std::map<int64_t, std::string> items,
                        uint32_t type = V4L2_CTRL_TYPE_MENU) {
    v4l2model::Control c;
    c.id = id;
    c.type = type;
    c.name = "Test Menu";
    c.minimum = mn;
    c.maximum = mx;
    c.menu = std::move(items);
    return c;
}

// The controls replace the device's whole list, and querymenus is the exact number of
// VIDIOC_QUERYMENU requests the printout may cost.
struct CtrlCase : tavrel::test::NamedCase {
    std::vector<v4l2model::Control> controls;
    std::function<void(v4l2model::Device&)> script;
    const char* out;
    size_t querymenus;
};

class PrintControls : public DeviceTest, public ::testing::WithParamInterface<CtrlCase> {};

TEST_P(PrintControls, PrintsAsTheDriverAnswers) {
    const CtrlCase& c = GetParam();
    // The list goes in before the script runs, since a script may address one of its controls by
    // id, as the disabled-control case does with V4L2_CID_HFLIP.
    dev->update([&](v4l2model::Config& cfg) { cfg.controls = c.controls; });
    c.script(*dev);
    auto cam = make();
    const Outcome o = run([&] { cam->printControls(); });
    EXPECT_EQ(o.kind, "");
    EXPECT_EQ(o.out, c.out);
    // Rejected indices leave no trace in the text, so only the request count shows that every
    // index in the range was tried and none outside it.
    EXPECT_EQ(dev->count(code(VIDIOC_QUERYMENU)), c.querymenus);
}

v4l2model::Control integer(uint32_t id, const char* name, int64_t mn, int64_t mx,
                           uint32_t type = V4L2_CTRL_TYPE_INTEGER) {
    v4l2model::Control c;
    c.id = id;
    c.type = type;
    c.name = name;
    c.minimum = mn;
    c.maximum = mx;
    return c;
}

const auto kNone = [](v4l2model::Device&) {};
// The user base is 0x00980900, so this id is 0x00981900, printed as 00981900 in the cases below.
const uint32_t kPriv = V4L2_CID_USER_BASE + 0x1000;

// The query count follows from the limits and not from the number of items: 0 to 4 takes five
// queries for three printed items, 2 to 2 takes one. An integer menu costs none, although it has
// items. The limits of 9000000000 do not fit in 32 bits, so a narrowed value would show up in the
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintControls,
    ::testing::Values(
        CtrlCase{"DisabledControlIsSkipped",
                 {integer(V4L2_CID_GAIN, "Gain", 0, 9), integer(V4L2_CID_HFLIP, "Flip", 0, 1),
                  integer(V4L2_CID_VFLIP, "VFlip", 0, 1)},
                 [](v4l2model::Device& d) {
                     // The disabled control stands in the middle, so the walk has to skip it and
                     // carry on to VFlip rather than stop there.
                     d.setControlFlags(V4L2_CID_HFLIP, V4L2_CTRL_FLAG_DISABLED);
                 },
                 "Control 00980913 - Gain  Min: 0  Max: 9\n"
                 "Control 00980915 - VFlip  Min: 0  Max: 1\n",
                 0},
        CtrlCase{"MenuWithHolesListsOnlyAcceptedIndices",
                 {menu(kPriv, 0, 4, {{1, "one"}, {3, "three"}, {4, "four"}})},
                 kNone,
                 "Control 00981900 - Test Menu  Min: 0  Max: 4\n"
                 "  Menu items:\n"
                 "    1   one\n"
                 "    3   three\n"
                 "    4   four\n",
                 5},
        CtrlCase{"SingleItemMenuQueriesOnce",
                 {menu(kPriv, 2, 2, {{2, "only"}})},
                 kNone,
                 "Control 00981900 - Test Menu  Min: 2  Max: 2\n"
                 "  Menu items:\n"
                 "    2   only\n",
                 1},
        CtrlCase{"IntegerMenuGetsNoItems",
                 {menu(kPriv, 0, 1, {{0, "100"}, {1, "200"}}, V4L2_CTRL_TYPE_INTEGER_MENU)},
                 kNone,
                 "Control 00981900 - Test Menu  Min: 0  Max: 1\n",
                 0},
        CtrlCase{
            "SixtyFourBitRange",
            {integer(kPriv, "Pixel Rate", -9000000000LL, 9000000000LL, V4L2_CTRL_TYPE_INTEGER64)},
            kNone,
            "Control 00981900 - Pixel Rate  Min: -9000000000  Max: 9000000000\n",
            0},
        CtrlCase{"ErrorEndsTheListingSilently",
                 {integer(V4L2_CID_GAIN, "Gain", 0, 9), integer(V4L2_CID_HFLIP, "Flip", 0, 1),
                  integer(V4L2_CID_VFLIP, "VFlip", 0, 1)},
                 [](v4l2model::Device& d) {
                     v4l2model::Fault f;
                     f.request = code(VIDIOC_QUERY_EXT_CTRL);
                     // The first query passes and returns Gain; the second fails. The listing ends
                     // there without an exception, so neither Flip nor VFlip appears.
                     f.skip = 1;
                     d.addFault(f);
                 },
                 "Control 00980913 - Gain  Min: 0  Max: 9\n",
                 0},
        CtrlCase{"NoControls", {}, kNone, "", 0}),
    tavrel::test::caseName());

TEST_F(DeviceTest, EnumerateMenuPrintsTheHeaderAndSkipsRejectedIndices) {
    dev->setMenuHoles(V4L2_CID_EXPOSURE_AUTO, {0, 2});
    auto cam = make();
    // Only the id and the limits are filled in. The type stays 0, and the items are listed all the
    // same, so the choice of which controls get items lies with the caller.
    v4l2_query_ext_ctrl q{};
    q.id = V4L2_CID_EXPOSURE_AUTO;
    q.minimum = 0;
    q.maximum = 3;
    const Outcome o = run([&] { cam->enumerateMenu(q); });
    EXPECT_EQ(o.out,
              "  Menu items:\n"
              "    1   Manual Mode\n"
              "    3   Aperture Priority Mode\n");
    const auto qm = dev->calls(code(VIDIOC_QUERYMENU));
    // Must hold before the loop below, which indexes four entries.
    ASSERT_EQ(qm.size(), 4u);
    // Indices run upwards from the minimum, and the rejected 0 and 2 neither stop the walk nor get
    // asked twice.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(qm[i].index, i);
}

TEST_F(DeviceTest, DiagnosticsChangeNothing) {
    auto cam = ready();
    const auto fmt = dev->format();
    // ready() has sent a VIDIOC_S_FMT of its own, which would trip the check below if it stayed in
    // the log.
    dev->clearLog();
    run([&] {
        cam->printCaps();
        cam->printStandards();
        cam->printControls();
    });
    for (const auto& c : dev->calls()) {
        EXPECT_NE(c.request, code(VIDIOC_S_CTRL));
        EXPECT_NE(c.request, code(VIDIOC_S_FMT));
    }
    EXPECT_EQ(dev->format().width, fmt.width);
    // The device's format and the camera's stored copy are separate state, so both are compared.
    EXPECT_EQ(cam->cols(), 1280);
}

}  // namespace
}  // namespace v4lcamtest
