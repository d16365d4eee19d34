// Sensor controls: what each operation writes, reads and reports.
#include "helpers.h"

namespace v4lcamtest {
namespace {

// One expected write. The value is signed, as in the driver's control structure, so large unsigned
// arguments show up here as negative numbers.
struct Sent {
    uint32_t id;
    int32_t value;
};

// op makes one setter call, and sent lists the writes it must cause, in order.
struct SetCase : tavrel::test::NamedCase {
    std::function<bool(Cam&)> op;
    std::vector<Sent> sent;
};

class ControlSetters : public DeviceTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(ControlSetters, WriteExactlyTheseValuesInThisOrder) {
    const SetCase& c = GetParam();
    auto cam = make();
    // Drops the calls made while opening, so the log holds only what the setter did.
    dev->clearLog();
    bool r = false;
    const Outcome o = run([&] { r = c.op(*cam); });
    EXPECT_TRUE(r);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.kind, "");
    // Takes the whole log, not just the control writes, so an extra read or a second request would
    // fail the count below.
    const auto calls = dev->calls();
    ASSERT_EQ(calls.size(), c.sent.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].request, code(VIDIOC_S_CTRL));
        EXPECT_EQ(calls[i].id, c.sent[i].id) << i;
        EXPECT_EQ(calls[i].value, c.sent[i].value) << i;
    }
    // Even bSetExposure() leaves this member at its initial -1; a value that was written is not
    // remembered there.
    EXPECT_EQ(cam->exposure(), -1);
}

// Wide values are cut to their low 32 bits and then read as signed: 0xFFFFFFFF becomes -1, 2^32 +
// 5 becomes 5, and 2^31 becomes INT32_MIN. An ISO of 0 selects automatic mode with one write. Any
// other ISO must switch to manual mode first and then send the value, hence two writes.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlSetters,
    ::testing::Values(
        SetCase{"FlipVertOn", [](Cam& c) { return c.flipVert(true); }, {{V4L2_CID_VFLIP, 1}}},
        SetCase{"FlipVertOff", [](Cam& c) { return c.flipVert(false); }, {{V4L2_CID_VFLIP, 0}}},
        SetCase{"FlipHorizOn", [](Cam& c) { return c.flipHoriz(true); }, {{V4L2_CID_HFLIP, 1}}},
        SetCase{"FlipHorizOff", [](Cam& c) { return c.flipHoriz(false); }, {{V4L2_CID_HFLIP, 0}}},
        // The exposure mode is the opposite of the flag's number.
        SetCase{"AutoExposureOn",
                [](Cam& c) { return c.bSetAutoExposure(true); },
                {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO}}},
        SetCase{"AutoExposureOff",
                [](Cam& c) { return c.bSetAutoExposure(false); },
                {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}}},
        SetCase{
            "AutoGainOn", [](Cam& c) { return c.bSetAutoGain(true); }, {{V4L2_CID_AUTOGAIN, 1}}},
        SetCase{
            "AutoGainOff", [](Cam& c) { return c.bSetAutoGain(false); }, {{V4L2_CID_AUTOGAIN, 0}}},
        SetCase{"Gain", [](Cam& c) { return c.bSetGain(300); }, {{V4L2_CID_GAIN, 300}}},
        SetCase{
            "GainAsSigned", [](Cam& c) { return c.bSetGain(0xFFFFFFFFu); }, {{V4L2_CID_GAIN, -1}}},
        SetCase{
            "Exposure", [](Cam& c) { return c.bSetExposure(5000); }, {{V4L2_CID_EXPOSURE, 5000}}},
        SetCase{"ExposureLow32Bits",
                [](Cam& c) { return c.bSetExposure((uint64_t{1} << 32) + 5); },
                {{V4L2_CID_EXPOSURE, 5}}},
        SetCase{"ExposureTwoToThe31",
                [](Cam& c) { return c.bSetExposure(uint64_t{1} << 31); },
                {{V4L2_CID_EXPOSURE, INT32_MIN}}},
        SetCase{"IsoAuto",
                [](Cam& c) { return c.bSetISO(0); },
                {{V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_ISO_SENSITIVITY_AUTO}}},
        SetCase{"IsoManual",
                [](Cam& c) { return c.bSetISO(100); },
                {{V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_ISO_SENSITIVITY_MANUAL},
                 {V4L2_CID_ISO_SENSITIVITY, 100}}}),
    tavrel::test::caseName());

// A request that is made to fail, picked out by both its kind and its control, and the text
// expected from it. requests also counts those that succeeded before the failure.
struct FailCase : tavrel::test::NamedCase {
    std::function<void(Cam&)> op;
    uint32_t request;
    uint32_t id;
    const char* message;
    size_t requests;  // issued in all
};

class ControlFailures : public DeviceTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ControlFailures, ThrowTheBareTextAndPrintNothing) {
    const FailCase& c = GetParam();
    for (int err : {EINVAL, EINTR}) {  // an interrupted control request is not retried
        // A new camera for each error code, so the second pass does not start from what the first
        // one left.
        auto cam = make();
        dev->clearLog();
        v4l2model::Fault f;
        f.request = c.request;
        // The fault is tied to one control. For IsoValue this lets the mode write through and
        // fails only the value write, which makes two requests.
        f.id = c.id;
        f.error = err;
        dev->addFault(f);
        const Outcome o = run([&] { c.op(*cam); });
        EXPECT_EQ(o.kind, "invalid_argument");
        EXPECT_EQ(o.what, c.message);
        EXPECT_EQ(o.out, "");
        // Reads and writes are added together, so a getter that also wrote, or a setter that also
        // read, would be noticed. With EINTR the count stays the same, unlike for requests sent
        // through xioctl().
        EXPECT_EQ(dev->count(code(VIDIOC_S_CTRL)) + dev->count(code(VIDIOC_G_CTRL)), c.requests);
        EXPECT_EQ(cam->exposure(), -1);
    }
}

const uint32_t kS = code(VIDIOC_S_CTRL);
const uint32_t kG = code(VIDIOC_G_CTRL);

// The exposure calls put "set" or "get" before the control's name, while both gain calls share one
// text. A caller cannot tell a failed gain read from a failed gain write by the message.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlFailures,
    ::testing::Values(
        FailCase{"FlipVert", [](Cam& c) { c.flipVert(true); }, kS, V4L2_CID_VFLIP, "V4L2_CID_VFLIP",
                 1},
        FailCase{"FlipHoriz", [](Cam& c) { c.flipHoriz(true); }, kS, V4L2_CID_HFLIP,
                 "V4L2_CID_HFLIP", 1},
        FailCase{"AutoExposure", [](Cam& c) { c.bSetAutoExposure(true); }, kS,
                 V4L2_CID_EXPOSURE_AUTO, "V4L2_CID_EXPOSURE_AUTO", 1},
        FailCase{"SetExposure", [](Cam& c) { c.bSetExposure(100); }, kS, V4L2_CID_EXPOSURE,
                 "set V4L2_CID_EXPOSURE", 1},
        FailCase{"GetExposure", [](Cam& c) { c.nGetExposure(); }, kG, V4L2_CID_EXPOSURE,
                 "get V4L2_CID_EXPOSURE", 1},
        FailCase{"AutoGain", [](Cam& c) { c.bSetAutoGain(false); }, kS, V4L2_CID_AUTOGAIN,
                 "V4L2_CID_AUTOGAIN", 1},
        FailCase{"SetGain", [](Cam& c) { c.bSetGain(4); }, kS, V4L2_CID_GAIN, "V4L2_CID_GAIN", 1},
        FailCase{"GetGain", [](Cam& c) { c.nGetGain(); }, kG, V4L2_CID_GAIN, "V4L2_CID_GAIN", 1},
        FailCase{"IsoAutoMode", [](Cam& c) { c.bSetISO(0); }, kS, V4L2_CID_ISO_SENSITIVITY_AUTO,
                 "V4L2_CID_ISO_SENSITIVITY_AUTO", 1},
        // The value request is not issued after the mode request failed.
        FailCase{"IsoManualMode", [](Cam& c) { c.bSetISO(100); }, kS, V4L2_CID_ISO_SENSITIVITY_AUTO,
                 "V4L2_CID_ISO_SENSITIVITY_AUTO", 1},
        FailCase{"IsoValue", [](Cam& c) { c.bSetISO(100); }, kS, V4L2_CID_ISO_SENSITIVITY,
                 "V4L2_CID_ISO_SENSITIVITY", 2}),
    tavrel::test::caseName());

TEST_F(DeviceTest, IsoValueFailureLeavesTheDeviceInManualMode) {
    auto cam = make();
    // Makes sure of the starting mode, so the manual mode found at the end must come from the call
    // in between.
    ASSERT_EQ(dev->controlValue(V4L2_CID_ISO_SENSITIVITY_AUTO), V4L2_ISO_SENSITIVITY_AUTO);
    v4l2model::Fault f;
    f.request = code(VIDIOC_S_CTRL);
    f.id = V4L2_CID_ISO_SENSITIVITY;
    f.error = ERANGE;
    dev->addFault(f);
    EXPECT_THROW(cam->bSetISO(800), std::invalid_argument);
    // bSetISO() does not undo its first write when the second fails. A caller that catches the
    // exception is left with manual mode and the old ISO value.
    EXPECT_EQ(dev->controlValue(V4L2_CID_ISO_SENSITIVITY_AUTO), V4L2_ISO_SENSITIVITY_MANUAL);
}

TEST_F(DeviceTest, GettersAskTheDriverEveryTimeAndReturnItsValue) {
    auto cam = make();
    // -1 is an ordinary value here and no sign of failure: the getters report errors by throwing.
    for (int32_t v : {0, 123, -1}) {
        // Changes the values in the device itself, without the camera's knowledge, so a getter
        // that kept an old copy would return the wrong number.
        dev->update([&](v4l2model::Config& c) {
            for (auto& k : c.controls)
                if (k.id == V4L2_CID_GAIN || k.id == V4L2_CID_EXPOSURE) k.value = v;
        });
        EXPECT_EQ(cam->nGetGain(), v);
        EXPECT_EQ(cam->nGetExposure(), v);
    }
    // Three values with two getters each make six reads, so each call asks the driver again.
    EXPECT_EQ(dev->count(code(VIDIOC_G_CTRL)), 6u);
    EXPECT_EQ(cam->exposure(), -1);
}

TEST_F(DeviceTest, ValuesGoToTheDriverUncheckedAndItsRangeDecides) {
    auto cam = make();
    EXPECT_TRUE(cam->bSetGain(100000));  // above the driver's maximum: it clamps
    // The log shows the number as it was sent, 100000. The 480 read back next is the driver's
    // maximum for this control.
    EXPECT_EQ(dev->calls(code(VIDIOC_S_CTRL)).back().value, 100000);
    EXPECT_EQ(cam->nGetGain(), 480);
    // A disabled control is refused by the driver.
    dev->setControlFlags(V4L2_CID_HFLIP, V4L2_CTRL_FLAG_DISABLED);
    EXPECT_THROW(cam->flipHoriz(true), std::invalid_argument);
}

// A disabled control drops out of the list, while an inactive or read-only one stays in and
// carries its flag. Three controls get one such flag each to show the difference.
TEST_F(DeviceTest, ControlListHoldsWhatAUserCanSetWithMenusAndFlags) {
    dev->update([](v4l2model::Config& c) {
        // Added as a control that works in every other way, so only its 64-bit type can keep it
        // off the list.
        v4l2model::Control wide;  // 64-bit: not a plain control
        wide.id = V4L2_CID_PIXEL_RATE;
        wide.type = V4L2_CTRL_TYPE_INTEGER64;
        wide.name = "Pixel Rate";
        wide.minimum = wide.maximum = wide.defaultValue = wide.value = 74250000;
        wide.flags = V4L2_CTRL_FLAG_READ_ONLY;
        c.controls.push_back(wide);
    });
    dev->setControlFlags(V4L2_CID_VFLIP, V4L2_CTRL_FLAG_DISABLED);
    dev->setControlFlags(V4L2_CID_GAIN, V4L2_CTRL_FLAG_INACTIVE);
    dev->setControlFlags(V4L2_CID_AUTOGAIN, V4L2_CTRL_FLAG_READ_ONLY);
    auto cam = make();
    const std::vector<v4lControl> gr = cam->grControls();
    std::vector<uint32_t> ids;
    for (const v4lControl& c : gr) ids.push_back(c.m_u32Id);
    // No class headings, no disabled and no 64-bit control.
    EXPECT_EQ(ids, (std::vector<uint32_t>{V4L2_CID_EXPOSURE, V4L2_CID_AUTOGAIN, V4L2_CID_GAIN,
                                          V4L2_CID_HFLIP, V4L2_CID_EXPOSURE_AUTO,
                                          V4L2_CID_ISO_SENSITIVITY, V4L2_CID_ISO_SENSITIVITY_AUTO,
                                          0x009A200A}));
    // The positions rest on the order checked just above: 1 is V4L2_CID_AUTOGAIN, 2 is
    // V4L2_CID_GAIN and 4 is V4L2_CID_EXPOSURE_AUTO.
    const v4lControl& gain = gr[2];
    EXPECT_EQ(gain.m_strName, "Gain");
    EXPECT_EQ(gain.m_u32Type, static_cast<uint32_t>(V4L2_CTRL_TYPE_INTEGER));
    EXPECT_EQ(gain.m_nMin, 0);
    EXPECT_EQ(gain.m_nMax, 480);
    EXPECT_EQ(gain.m_nStep, 1);
    EXPECT_EQ(gain.m_nDefault, 16);
    // An inactive control is not the same as a read-only one, so the two flags are checked apart.
    EXPECT_TRUE(gain.bInactive());
    EXPECT_FALSE(gain.bReadOnly());
    EXPECT_TRUE(gr[1].bReadOnly());
    // An entry's place in the menu is the value to write: 0 is V4L2_EXPOSURE_AUTO and 1 is
    // V4L2_EXPOSURE_MANUAL. A dropped or reordered entry would shift the meaning of those after
    // it.
    EXPECT_EQ(gr[4].m_grMenu,
              (std::vector<std::string>{"Auto Mode", "Manual Mode", "Shutter Priority Mode",
                                        "Aperture Priority Mode"}));
}

TEST_F(DeviceTest, AnyControlIsSetAndReadBackByIdAndAFailureNamesTheRequest) {
    auto cam = make();
    EXPECT_TRUE(cam->bSetControlValue(V4L2_CID_GAIN, 100000));  // the driver clamps
    EXPECT_EQ(cam->nGetControlValue(V4L2_CID_GAIN), 480);
    EXPECT_TRUE(cam->bSetControlValue(V4L2_CID_HFLIP, 1));
    EXPECT_EQ(dev->controlValue(V4L2_CID_HFLIP), 1);
    v4l2model::Fault f;
    f.request = code(VIDIOC_S_CTRL);
    f.id = V4L2_CID_GAIN;
    f.error = EIO;
    dev->addFault(f);
    // Written out because the text of the exception matters too. Without the ADD_FAILURE() a call
    // that did not throw would pass unnoticed.
    try {
        cam->bSetControlValue(V4L2_CID_GAIN, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The general setter names the request and adds the system's error text, where setters
        // such as bSetGain() give only the control's name.
        EXPECT_STREQ(e.what(), "VIDIOC_S_CTRL: Input/output error");
    }
    // The refused write changed nothing: the control still has the clamped value from the first
    // call.
    EXPECT_EQ(cam->nGetControlValue(V4L2_CID_GAIN), 480);
    // An id the driver refuses also ends in an exception, so no returned number has to stand for
    // failure.
    EXPECT_THROW(cam->nGetControlValue(0x00981fff), std::invalid_argument);
}

}  // namespace
}  // namespace v4lcamtest
