// tavrel end to end: the application's own binary, linked with the virtual
// camera, run as a child process and watched through its output, its stream
// and its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "testsupport/app_util.h"
#include "testsupport/client.h"
#include "testsupport/gtest_support.h"

namespace {

using namespace apptest;

const std::vector<std::string> kCapabilities = {
    "Driver: tavrel-vcam", "card:   Virtual GREY camera", "ver:    00060100",  "caps:   84200001",
    "devcaps:04200001",    "        Video Capture",       "        Streaming",
};

const std::vector<std::string> kInputAndControls = {
    "Current input Camera 0 supports:",
    "Control 00980001 - User Controls  Min: 0  Max: 0",
    "Control 00980911 - Exposure  Min: 1  Max: 100000",
    "Control 00980912 - Gain, Automatic  Min: 0  Max: 1",
    "Control 00980913 - Gain  Min: 0  Max: 480",
    "Control 00980914 - Horizontal Flip  Min: 0  Max: 1",
    "Control 00980915 - Vertical Flip  Min: 0  Max: 1",
    "Control 009a0001 - Camera Controls  Min: 0  Max: 0",
    "Control 009a0901 - Auto Exposure  Min: 0  Max: 3",
    "  Menu items:",
    "    0   Auto Mode",
    "    1   Manual Mode",
    "    2   Shutter Priority Mode",
    "    3   Aperture Priority Mode",
    "Control 009a0917 - ISO Sensitivity  Min: 0  Max: 6400",
    "Control 009a0918 - ISO Sensitivity, Auto  Min: 0  Max: 1",
    "  Menu items:",
    "    0   Manual",
    "    1   Auto",
    "Control 009a200a - Sensor Exposure  Min: 0  Max: 2147483647",
    "Control 009f0001 - Image Processing Controls  Min: 0  Max: 0",
    "Control 009f0902 - Pixel Rate  Min: 74250000  Max: 74250000",
    "Control 009f0903 - Test Pattern  Min: 0  Max: 2",
    "  Menu items:",
    "    0   Disabled",
    "    1   Vertical Bars",
    "    2   Checkerboard",
    "---------------",
};

std::vector<std::string> diagnostics(const std::vector<std::string>& lines) {
    std::vector<std::string> d;
    for (const std::string& l : lines)
        if (!isPipelineLine(l)) d.push_back(l);
    return d;
}

TEST(App, PrintsTheDeviceThenTheSeparator) {
    auto app = startApp();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(app->waitLine("---------------")) << app->transcript();
    const auto lines = app->lines();

    // The camera's constructor returns only once all four workers run, and
    // the diagnostics come after it.
    const auto driver = indexOf(lines, kCapabilities[0]);
    ASSERT_TRUE(driver);
    size_t prev = 0;
    for (int w = 1; w <= 4; ++w) {
        auto at = indexOf(lines, "Worker " + std::to_string(w) + " started");
        ASSERT_TRUE(at) << app->transcript();
        EXPECT_LT(*at, *driver);
        EXPECT_GE(*at, prev);
        prev = *at;
        EXPECT_EQ(lines.at(*at + 1), "sch: 0");
        EXPECT_TRUE(startsWith(lines.at(*at + 2), "pri: "));
    }

    std::vector<std::string> want = kCapabilities;
    want.insert(want.end(), kInputAndControls.begin(), kInputAndControls.end());
    EXPECT_EQ(diagnostics(lines), want) << app->transcript();
    ASSERT_TRUE(stopBySignal(*app));
}

TEST(App, FramesFlowAndTheStreamIsServed) {
    auto app = startApp();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 30)) << app->transcript();

    const int port = streamPort(*app);
    ASSERT_GT(port, 0) << app->transcript();

    auto first = streamtest::optGet(port, "/snapshot.jpg");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->nStatus, 200);
    EXPECT_EQ(first->strHeader("content-type"), "image/jpeg");
    auto a = streamtest::optDecode(first->strBody);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nWidth, 1280);
    EXPECT_EQ(a->nHeight, 800);
    EXPECT_EQ(a->nColorspace, TJCS_GRAY);

    // A few parts of the live stream, each a newer frame.
    {
        streamtest::StreamViewer viewer(port, "/stream.mjpg");
        ASSERT_TRUE(viewer.bOpen());
        ASSERT_EQ(viewer.response().nStatus, 200);
        uint64_t last = 0;
        for (int i = 0; i < 3; ++i) {
            auto part = viewer.optNext();
            ASSERT_TRUE(part) << "part " << i;
            auto d = streamtest::optDecode(part->strJpeg);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->nWidth, 1280);
            EXPECT_EQ(d->nHeight, 800);
            if (i > 0) {
                EXPECT_GT(part->u64Seq, last);
            }
            last = part->u64Seq;
        }
    }

    // The picture moves: a later snapshot is another image.
    ASSERT_TRUE(waitFrames(*app, 10, app->lines().size()));
    auto second = streamtest::optGet(port, "/snapshot.jpg");
    ASSERT_TRUE(second);
    auto b = streamtest::optDecode(second->strBody);
    ASSERT_TRUE(b);
    EXPECT_NE(a->grPixels, b->grPixels);

    const auto stop = stopBySignal(*app);
    ASSERT_TRUE(stop);

    // Every dequeued frame is announced by the capture thread with its
    // buffer and a rising sequence number; every frame a worker has comes
    // from there, with the negotiated size.
    const auto& lines = stop->lines;
    std::set<int> announced;
    int lastSeq = -1, haveFrames = 0;
    for (const std::string& l : lines) {
        int idx = 0, seq = 0, w = 0, h = 0, cam = 0;
        char tail = 0;
        if (std::sscanf(l.c_str(), "Process Frame: %d/%d%c", &idx, &seq, &tail) == 2) {
            EXPECT_GE(idx, 0);
            EXPECT_LT(idx, 12);
            EXPECT_GT(seq, lastSeq) << l;
            lastSeq = seq;
            announced.insert(seq);
        } else if (std::sscanf(l.c_str(), "Have Frame from %d:%d - %d/%d%c", &cam, &seq, &w, &h,
                               &tail) == 4) {
            ++haveFrames;
            EXPECT_EQ(cam, 0);
            EXPECT_EQ(w, 1280);
            EXPECT_EQ(h, 800);
            EXPECT_TRUE(announced.count(seq)) << l;
        } else if (std::sscanf(l.c_str(), "Buf: %d%c", &idx, &tail) == 1) {
            EXPECT_GE(idx, 0);
            EXPECT_LT(idx, 12);
        }
    }
    EXPECT_GE(haveFrames, 40);
    EXPECT_EQ(indicesOf(lines, "Allocating 1024000 byte buffers").size(), 1u);
}

TEST(App, SigintStopsTheCameraReportsAndExitsZero) {
    auto app = startApp();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 20)) << app->transcript();
    const auto stop = stopBySignal(*app);
    ASSERT_TRUE(stop);

    const auto& lines = stop->lines;
    expectShutdown(lines, stop->at, *app);
    // The report is the capture thread's last word; nothing fails after it.
    for (const std::string& l : lines) EXPECT_FALSE(startsWith(l, "Exception: ")) << l;
    EXPECT_TRUE(report(lines.back()) || startsWith(lines.back(), "Worker ") ||
                isPipelineLine(lines.back()))
        << app->transcript();
}

TEST(App, SigintDuringStartUpLetsStartUpFinish) {
    // The input query answers slowly, so the signal lands in the diagnostics.
    auto app = startApp({{"TAVREL_VCAM_DELAY", "G_INPUT:1500"}});
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(app->waitLine("        Streaming")) << app->transcript();
    const auto stop = stopBySignal(*app);
    ASSERT_TRUE(stop);

    const auto& lines = stop->lines;
    const auto sep = indexOf(lines, "---------------");
    ASSERT_TRUE(sep) << app->transcript();
    EXPECT_LT(stop->at, *sep);
    // Start-up ran to its end: every control was still listed.
    std::vector<std::string> want = kCapabilities;
    want.insert(want.end(), kInputAndControls.begin(), kInputAndControls.end());
    EXPECT_EQ(diagnostics(lines), want);
    expectShutdown(lines, *sep, *app);
}

TEST(App, SecondSigintDuringShutdownOnlyPrintsAgain) {
    // Turning the stream off takes a second, so the second signal comes in
    // the middle of the shut-down.
    auto app = startApp({{"TAVREL_VCAM_DELAY", "STREAMOFF:1000"}});
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 20)) << app->transcript();
    app->signal(SIGINT);
    auto rep = app->waitLine([](const std::string& l) { return report(l).has_value(); });
    ASSERT_TRUE(rep) << app->transcript();
    // The handler's line twice: counted below.
    const auto stop = stopBySignal(*app, SIGINT, nullptr);
    ASSERT_TRUE(stop);

    const auto& lines = stop->lines;
    const auto sig = indicesOf(lines, "Received Signal 2");
    ASSERT_EQ(sig.size(), 2u) << app->transcript();
    EXPECT_GT(sig[1], *rep);
    expectShutdown(lines, sig[0], *app);
    for (const std::string& l : lines) EXPECT_FALSE(startsWith(l, "Exception: ")) << l;
}

TEST(App, NoDeviceEndsWithOneLine) {
    auto app = startApp({{"TAVREL_VCAM_ABSENT", "1"}});
    ASSERT_TRUE(app->started());
    auto st = app->wait();
    ASSERT_TRUE(st) << app->transcript();
    EXPECT_EQ(exitCode(*st), 0);
    EXPECT_EQ(app->lines(), std::vector<std::string>{"Exception: invalid file"})
        << app->transcript();
    EXPECT_EQ(app->errText().find("stream: serving"), std::string::npos);
}

TEST(App, RejectedInputQueryShutsTheCameraDownThenReports) {
    auto app = startApp({{"TAVREL_VCAM_FAULTS", "G_INPUT:EINVAL"}});
    ASSERT_TRUE(app->started());
    auto st = app->wait();  // no signal: the run ends by itself
    ASSERT_TRUE(st) << app->transcript();
    EXPECT_EQ(exitCode(*st), 0);

    const auto lines = app->lines();
    std::vector<std::string> want = kCapabilities;
    want.push_back("Exception: VIDIOC_G_INPUT");
    EXPECT_EQ(diagnostics(lines), want) << app->transcript();
    // The camera is gone before the message: its threads' last lines come first.
    EXPECT_EQ(lines.back(), "Exception: VIDIOC_G_INPUT");
    EXPECT_EQ(indexOf(lines, "Received Signal 2"), std::nullopt);
    for (int w = 4; w >= 1; --w)
        EXPECT_TRUE(indexOf(lines, "Worker " + std::to_string(w) + " stopping")) << w;
}

struct CaptureFailure : tavrel::test::NamedCase {
    Env env;
    std::vector<std::string> lines;  // in this order, among the others
    // The only "Exception: " line; empty when any thread may be the first to
    // fail (an unplugged device fails every thread's next request).
    std::string only;
    bool reports;  // the capture thread got to its report line
};

class AppCaptureFailure : public testing::TestWithParam<CaptureFailure> {};

TEST_P(AppCaptureFailure, EndsTheRunWithItsMessage) {
    const CaptureFailure& c = GetParam();
    auto app = startApp(c.env);
    ASSERT_TRUE(app->started());
    auto st = app->wait();  // no signal: the failure ends the run
    ASSERT_TRUE(st) << app->transcript();
    EXPECT_EQ(exitCode(*st), 0);

    const auto lines = app->lines();
    size_t at = 0;
    for (const std::string& want : c.lines) {
        auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), want);
        ASSERT_NE(it, lines.end()) << want << "\n" << app->transcript();
        at = static_cast<size_t>(it - lines.begin());
    }
    std::vector<std::string> exceptions;
    for (const std::string& l : lines)
        if (startsWith(l, "Exception: ")) exceptions.push_back(l);
    if (!c.only.empty()) {
        EXPECT_EQ(exceptions, std::vector<std::string>{c.only}) << app->transcript();
    } else {
        EXPECT_EQ(exceptions.size(), 1u) << app->transcript();
    }
    for (int w = 4; w >= 1; --w)
        EXPECT_TRUE(indexOf(lines, "Worker " + std::to_string(w) + " stopping")) << w;
    const bool reported = std::any_of(lines.begin(), lines.end(),
                                      [](const std::string& l) { return report(l).has_value(); });
    EXPECT_EQ(reported, c.reports) << app->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    App, AppCaptureFailure,
    testing::Values(
        CaptureFailure{"DequeueFails",
                       {{"TAVREL_VCAM_FAULTS", "DQBUF:EIO:after=30"}},
                       {"Exception: failed to get buffer (5): Input/output error"},
                       "Exception: failed to get buffer (5): Input/output error",
                       true},
        CaptureFailure{"DeviceUnplugged", {{"TAVREL_VCAM_DISCONNECT_AFTER", "30"}}, {}, "", true},
        CaptureFailure{"StreamOnFails",
                       {{"TAVREL_VCAM_FAULTS", "STREAMON:EIO"}},
                       {"STREAMON: Input/output error", "Exception: failed to start streaming"},
                       "Exception: failed to start streaming",
                       false}),
    tavrel::test::caseName());

TEST(App, SilentCameraStillStopsSoonAfterSigint) {
    auto app = startApp({{"TAVREL_VCAM_STALL_AFTER", "30"}});
    ASSERT_TRUE(app->started());
    // The 30th frame is the sensor's last; SIGINT comes once it has been
    // dequeued (sequence numbers start at 0).
    ASSERT_TRUE(app->waitLine([](const std::string& l) {
        int idx = 0, seq = 0;
        return std::sscanf(l.c_str(), "Process Frame: %d/%d", &idx, &seq) == 2 && seq >= 29;
    })) << app->transcript();
    std::this_thread::sleep_for(200ms);

    const auto stop = stopBySignal(*app, SIGINT, "Received Signal 2", 30s);
    ASSERT_TRUE(stop);
    RecordProperty("stop_seconds", std::to_string(stop->seconds));
    std::printf("[ measured ] a silent camera's run ended %.3f s after SIGINT\n", stop->seconds);

    const auto& lines = stop->lines;
    expectShutdown(lines, stop->at, *app);
    // Quiet indeed: a few frames at most beyond the 30th, not another second's worth.
    for (const std::string& l : lines) {
        if (auto r = report(l)) {
            EXPECT_LT(r->frames, 45) << l;
        }
    }
}

TEST(App, PreloadedVirtualCameraRunsTheServiceBinary) {
    Env env = {{"LD_PRELOAD", VCAM_LIBRARY}};
    // The preloaded library comes before the sanitizer's runtime.
    if (const char* a = std::getenv("ASAN_OPTIONS"); a != nullptr)
        env["ASAN_OPTIONS"] = std::string(a) + ":verify_asan_link_order=0";
    else
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    Child app(command(APP_SERVICE), baseEnv(env));
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitLine("Driver: tavrel-vcam")) << app.transcript();
    ASSERT_TRUE(waitFrames(app, 10)) << app.transcript();
    const int port = streamPort(app);
    ASSERT_GT(port, 0);
    auto snap = streamtest::optGet(port, "/snapshot.jpg");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->nStatus, 200);
    const auto stop = stopBySignal(app);
    ASSERT_TRUE(stop);
    expectShutdown(stop->lines, stop->at, app);
}

}  // namespace
