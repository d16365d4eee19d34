// How the service stops: at the camera's pace, on a camera that never
// settles, with a reader of its output that stalls or goes away, and on the
// signals a service manager sends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "testsupport/app_util.h"
#include "testsupport/client.h"
#include "testsupport/gtest_support.h"
#include "testsupport/stop_order.h"

namespace {

using namespace apptest;

size_t countPrefix(const std::vector<std::string>& v, const char* p) {
    return static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [&](const std::string& l) { return startsWith(l, p); }));
}

// The report's frame count is every frame the capture thread announced.
void expectReportCountsEveryFrame(const std::vector<std::string>& lines) {
    const size_t frames = countPrefix(lines, "Process Frame: ");
    for (const std::string& l : lines)
        if (auto r = report(l)) {
            EXPECT_EQ(static_cast<size_t>(r->frames), frames) << l;
        }
}

// CPU seconds the process has used, from /proc.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool isDropLine(const std::string& l) {
    unsigned long long n = 0;
    char tail = 0;
    return std::sscanf(l.c_str(), "[tavrel: %llu output lines dropped]%c", &n, &tail) == 1 && n > 0;
}

}  // namespace

// --- The stop at the camera's pace ------------------------------------------

struct PaceCase : tavrel::test::NamedCase {
    const char* fps;
};

class AppPacedStop : public testing::TestWithParam<PaceCase> {};

TEST_P(AppPacedStop, EachWorkerHasOneMoreFrameThenTheLoopEndsAtADrop) {
    auto app = startApp({{"TAVREL_VCAM_FPS", GetParam().fps}});
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 3)) << app->transcript();
    const auto stop = stopBySignal(*app);
    ASSERT_TRUE(stop);

    const auto& lines = stop->lines;
    EXPECT_EQ(stoporder::strStopOrderFault(stop->fromSignal()), "") << app->transcript();
    expectReportCountsEveryFrame(lines);
    EXPECT_EQ(countPrefix(lines, "Exception: "), 0u);
}

INSTANTIATE_TEST_SUITE_P(App, AppPacedStop,
                         testing::Values(PaceCase{"TwoFps", "2"}, PaceCase{"FiveFps", "5"},
                                         PaceCase{"SixtyFps", "60"}),
                         tavrel::test::caseName());

// A slow camera stopped before its second frame: the stop goes by the
// device's own interval, not the short window of a camera that never
// delivered, so every worker still has its frame and the loop ends at a drop.
TEST(AppPacedStop, OneFpsStoppedAfterItsFirstFrameWaitsForTheWorkersFrames) {
    auto app = startApp({{"TAVREL_VCAM_FPS", "1"}});
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 1)) << app->transcript();
    const auto stop = stopBySignal(*app);
    ASSERT_TRUE(stop);

    const auto& lines = stop->lines;
    // One frame seen when the stop began (a second would give a measured pace).
    EXPECT_LE(countPrefix(std::vector<std::string>(
                              lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(stop->at)),
                          "Process Frame: "),
              1u)
        << app->transcript();
    EXPECT_EQ(stoporder::strStopOrderFault(stop->fromSignal()), "") << app->transcript();
    expectReportCountsEveryFrame(lines);
}

// --- A camera that never settles --------------------------------------------

struct UnsettledCase : tavrel::test::NamedCase {
    Env env;
    int frames;  // frames to wait for before the signal
};

class AppUnsettledCamera : public testing::TestWithParam<UnsettledCase> {};

// The run goes on without burning a core, and SIGINT still ends it in order.
TEST_P(AppUnsettledCamera, CostsNoCoreAndStopsInOrder) {
    const UnsettledCase& c = GetParam();
    auto app = startApp(c.env);
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, c.frames)) << app->transcript();

    // A loop that asks the device again at once uses the whole second.
    std::this_thread::sleep_for(300ms);
    const double cpu0 = cpuSeconds(app->pid());
    std::this_thread::sleep_for(1s);
    const double cpu = cpuSeconds(app->pid()) - cpu0;
    RecordProperty("cpu_seconds_per_second", std::to_string(cpu));
    EXPECT_LT(cpu, 0.5);

    const auto stop = stopBySignal(*app, SIGINT, "Received Signal 2", 30s);
    ASSERT_TRUE(stop);
    RecordProperty("stop_seconds", std::to_string(stop->seconds));
    std::printf("[ measured ] %s: the run ended %.3f s after SIGINT\n", c.pszName, stop->seconds);

    expectShutdown(stop->lines, stop->at, *app);
    EXPECT_EQ(countPrefix(stop->lines, "Exception: "), 0u) << app->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    App, AppUnsettledCamera,
    testing::Values(
        UnsettledCase{"EagainForever", {{"TAVREL_VCAM_FAULTS", "DQBUF:EAGAIN:after=50"}}, 40},
        // Every dequeue takes 1.5 s: frames come slower than the
        // stop's patience for a full round.
        UnsettledCase{"SlowDequeue", {{"TAVREL_VCAM_DELAY", "DQBUF:1500"}}, 1}),
    tavrel::test::caseName());

// --- A reader of standard output that stalls or goes away --------------------

namespace {

// The picture is taken from the stream twice, a while apart: if capture had
// stopped, the two would be the same frame.
void expectPictureMoves(int port) {
    auto a = streamtest::optGet(port, "/snapshot.jpg");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->nStatus, 200);
    std::this_thread::sleep_for(500ms);
    auto b = streamtest::optGet(port, "/snapshot.jpg");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->nStatus, 200);
    auto da = streamtest::optDecode(a->strBody);
    auto db = streamtest::optDecode(b->strBody);
    ASSERT_TRUE(da && db);
    EXPECT_NE(da->grPixels, db->grPixels);
}

std::unique_ptr<Child> startWithSmallPipe() {
    // A page of pipe: a reader that stops reading holds the output up at once.
    return std::make_unique<Child>(command(APP_ON_VCAM), baseEnv({}), 4096);
}

}  // namespace

// The reader stops for a few seconds and goes on: capture never stops, and
// the first line after the pause says how many lines were lost.
TEST(AppStalledOutput, CaptureGoesOnAndTheDropIsReportedWhenReadingResumes) {
    auto app = startWithSmallPipe();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 10)) << app->transcript();
    const int port = streamPort(*app);
    ASSERT_GT(port, 0);

    app->pauseOutput(true);
    std::this_thread::sleep_for(3s);  // well past the relay's deadline per line
    expectPictureMoves(port);
    const size_t seen = app->lines().size();
    app->pauseOutput(false);

    auto drop = app->waitLine(isDropLine, seen);
    ASSERT_TRUE(drop) << app->transcript();
    ASSERT_TRUE(waitFrames(*app, 10, *drop)) << app->transcript();
    const auto stop = stopBySignal(*app);
    ASSERT_TRUE(stop);

    const auto& lines = stop->lines;
    EXPECT_GT(stop->at, *drop);
    expectShutdown(lines, stop->at, *app);
    EXPECT_EQ(stoporder::strStopOrderFault(stop->fromSignal()), "") << app->transcript();
    // Lost lines are whole lines: what got through is still lines of ours,
    // the frames in order.
    int lastSeq = -1;
    for (const std::string& l : lines) {
        int idx = 0, seq = 0;
        char tail = 0;
        if (std::sscanf(l.c_str(), "Process Frame: %d/%d%c", &idx, &seq, &tail) == 2) {
            EXPECT_GT(seq, lastSeq) << l;
            lastSeq = seq;
        }
    }
}

namespace {

// SIGINT while nobody reads, the reader waking `asleep` after it: once the
// reader is back the count of what it missed comes before the report. From
// the wake (bFromWake) or from the start of the run.
void expectDropCountBeforeReport(std::chrono::milliseconds asleep, bool bFromWake) {
    auto app = startWithSmallPipe();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 10)) << app->transcript();
    app->pauseOutput(true);
    std::this_thread::sleep_for(3s);
    app->signal(SIGINT);
    std::this_thread::sleep_for(asleep);
    const auto from = static_cast<std::ptrdiff_t>(bFromWake ? app->lines().size() : 0);
    app->pauseOutput(false);
    // Lines were lost, the handler's among them perhaps.
    const auto stop = waitStopped(*app, nullptr);
    ASSERT_TRUE(stop);

    const auto& lines = stop->lines;
    auto drop = std::find_if(lines.begin() + from, lines.end(), isDropLine);
    ASSERT_NE(drop, lines.end()) << app->transcript();
    auto rep = std::find_if(lines.begin() + from, lines.end(),
                            [](const std::string& l) { return report(l).has_value(); });
    ASSERT_NE(rep, lines.end()) << app->transcript();
    EXPECT_LT(drop, rep);
}

}  // namespace

// SIGINT while nobody reads: the stop is not held up by the output, and
// what is left of it, with the count of lost lines, comes out when reading
// resumes before the end.
TEST(AppStalledOutput, SigintWhileStalledStopsAndTheEndReportsTheDrop) {
    expectDropCountBeforeReport(300ms, false);
}

// A reader asleep across the stop that wakes within the end's wait (13 s
// from the stop) still gets the report line, after the count of what it
// missed: well past the 1 s of an ordinary line, well within the end's wait.
TEST(AppStalledOutput, ReaderAsleepAcrossTheStopStillGetsTheReport) {
    expectDropCountBeforeReport(4s, true);
}

// Nobody reads to the very end: the run still ends, with status 0, once
// the end's wait is over; the report is then dropped like any other line,
// and the count says so: last on standard output if it still fits there,
// else on standard error.
TEST(AppStalledOutput, NeverReadAgainStillEndsAndSaysWhatWasDropped) {
    auto app = startWithSmallPipe();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 10)) << app->transcript();
    app->pauseOutput(true);
    std::this_thread::sleep_for(2s);
    app->signal(SIGINT);
    const auto t0 = Clock::now();
    // Waiting for the process only: its output is not being read.
    const auto status = app->waitExit(40s);  // a hang guard: the end waits 13 s
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    app->pauseOutput(false);
    ASSERT_TRUE(status) << "still running 40 s after SIGINT";
    EXPECT_EQ(exitCode(*status), 0);
    ASSERT_TRUE(app->wait());
    std::printf("[ measured ] an unread output: the run ended %.3f s after SIGINT\n", seconds);

    const auto lines = app->lines();
    const bool bReport = std::any_of(lines.begin(), lines.end(),
                                     [](const std::string& l) { return report(l).has_value(); });
    const bool bErrNotice = app->errText().find(" output lines dropped]\n") != std::string::npos;
    const bool bLastNotice = !lines.empty() && isDropLine(lines.back());
    // Either the report got through, or its loss is counted where it can be read.
    EXPECT_TRUE(bReport || bLastNotice || bErrNotice) << app->transcript();
}

// Started with its standard output (and input) closed: it does not freeze
// once a pipe's worth has been printed (frames as fast as buffers come),
// streams, and stops on SIGINT with status 0.
struct ClosedCase : tavrel::test::NamedCase {
    std::vector<int> closed;
};

class AppClosedDescriptors : public testing::TestWithParam<ClosedCase> {};

TEST_P(AppClosedDescriptors, StreamsAndStopsInOrder) {
    auto app = std::make_unique<Child>(command(APP_ON_VCAM), baseEnv({{"TAVREL_VCAM_FPS", "0"}}), 0,
                                       GetParam().closed);
    ASSERT_TRUE(app->started());
    const int port = streamPort(*app);
    ASSERT_GT(port, 0) << app->errText();
    // Far more than 256 KiB of lines by now at this rate.
    std::this_thread::sleep_for(3s);
    expectPictureMoves(port);
    // Its standard output closed, it prints no handler's line to look for.
    ASSERT_TRUE(stopBySignal(*app, SIGINT, nullptr, 30s));
    EXPECT_EQ(app->errText().find("Exception"), std::string::npos) << app->errText();
}

INSTANTIATE_TEST_SUITE_P(App, AppClosedDescriptors,
                         testing::Values(ClosedCase{"Stdout", {STDOUT_FILENO}},
                                         ClosedCase{"StdinAndStdout",
                                                    {STDIN_FILENO, STDOUT_FILENO}}),
                         tavrel::test::caseName());

// The reader goes away: the service stops in order instead of dying of
// SIGPIPE.
TEST(AppStalledOutput, ClosedOutputEndsTheRunWithStatusZero) {
    auto app = startApp();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 10)) << app->transcript();
    app->closeOutput();
    auto st = app->wait(30s);
    ASSERT_TRUE(st) << "still running 30 s after its output closed\n" << app->errText();
    EXPECT_TRUE(WIFEXITED(*st)) << "ended by signal " << WTERMSIG(*st);
    EXPECT_EQ(exitCode(*st), 0);
}

// --- A service manager's stop -----------------------------------------------

struct SignalCase : tavrel::test::NamedCase {
    int sig;
    const char* line;
};

class AppServiceStop : public testing::TestWithParam<SignalCase> {};

TEST_P(AppServiceStop, StopsInOrderReportsAndExitsZero) {
    const SignalCase& c = GetParam();
    auto app = startApp();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 20)) << app->transcript();
    const auto stop = stopBySignal(*app, c.sig, c.line);
    ASSERT_TRUE(stop);

    expectShutdown(stop->lines, stop->at, *app);
    EXPECT_EQ(stoporder::strStopOrderFault(stop->fromSignal()), "") << app->transcript();
    EXPECT_EQ(countPrefix(stop->lines, "Exception: "), 0u);
}

INSTANTIATE_TEST_SUITE_P(App, AppServiceStop,
                         testing::Values(SignalCase{"Sigterm", SIGTERM, "Received Signal 15"},
                                         SignalCase{"Sighup", SIGHUP, "Received Signal 1"}),
                         tavrel::test::caseName());
