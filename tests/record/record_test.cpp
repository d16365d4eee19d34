// tavrec on the virtual camera, and its recordings replayed by the virtual
// camera and seen again through the recorder, the service's snapshot and
// v4l2-ctl; recordings the camera cannot play, each with its line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include "scene.h"
#include "testsupport/app_util.h"
#include "testsupport/child.h"
#include "testsupport/client.h"
#include "testsupport/gtest_support.h"
#include "testsupport/y4m.h"

namespace {

using namespace apptest;
using namespace rectest;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr int kW = 1280, kH = 800;
constexpr size_t kFrame = size_t{kW} * kH;

// A directory of our own for a test's files, removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tavrec-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) m_strPath = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& s) const { return m_strPath + "/" + s; }
    const std::string& path() const { return m_strPath; }

private:
    std::string m_strPath;
};

void vWriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> grSplit(const std::string& s, char sep) {
    std::vector<std::string> v;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, sep);)
        if (!item.empty()) v.push_back(item);
    return v;
}

std::vector<std::string> command(const char* binary, const std::vector<std::string>& args) {
    std::vector<std::string> argv = grSplit(APP_EMULATOR, ';');
    argv.push_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct Outcome {
    int nExit = -1000;
    std::vector<std::string> out;
    std::string err;
    std::string transcript;
};

Outcome run(const char* binary, const std::vector<std::string>& args, const Env& env = {}) {
    Child c(command(binary, args), baseEnv(env));
    Outcome r;
    if (!c.started()) return r;
    if (auto st = c.wait()) r.nExit = exitCode(*st);
    r.out = c.lines();
    r.err = c.errText();
    r.transcript = c.transcript();
    return r;
}

Outcome record(const std::vector<std::string>& args, const Env& env = {}) {
    return run(TAVREC_ON_VCAM, args, env);
}

// "tavrec: wrote N frames (WxH, R fps SOURCE) to FILE in S s, L lost"
struct Closing {
    long frames = -1;
    int width = 0, height = 0;
    double fps = 0;
    std::string source;
};

std::optional<Closing> closing(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        Closing c;
        char src[32] = {};
        if (std::sscanf(l.c_str(), "tavrec: wrote %ld frames (%dx%d, %lf fps %31[a-z ])", &c.frames,
                        &c.width, &c.height, &c.fps, src) == 5) {
            c.source = src;
            return c;
        }
    }
    return std::nullopt;
}

size_t progressLines(const std::string& err) {
    size_t n = 0;
    for (const std::string& l : grSplit(err, '\n')) {
        unsigned long frames = 0;
        double s = 0;
        if (std::sscanf(l.c_str(), "tavrec: %lu frames, %lf s,", &frames, &s) == 2) ++n;
    }
    return n;
}

// The frame number and timestamp of every frame rise; each frame holds the
// model's header for its own sequence number and, past it, the camera's
// scene of that number at the recording's size.
void expectSceneFrames(const y4mFile& f) {
    ASSERT_EQ(f.strError, "");
    std::vector<uint8_t> want(static_cast<size_t>(f.nCols) * f.nRows);
    int64_t lastSeq = -1;
    double lastTs = -1;
    for (const y4mFrame& fr : f.grFrames) {
        EXPECT_GT(fr.nSeq, lastSeq);
        const double ts = std::stod(fr.strTs);
        EXPECT_GT(ts, lastTs) << fr.strTs;
        lastSeq = fr.nSeq;
        lastTs = ts;
        EXPECT_EQ(u32HeaderSeq(fr.gru8Pixels.data()), fr.nSeq);
        tavrel::vcam::drawPlane(want.data(), static_cast<uint32_t>(f.nCols),
                                static_cast<uint32_t>(f.nRows), static_cast<size_t>(f.nCols),
                                static_cast<uint32_t>(fr.nSeq), tavrel::vcam::Pattern::kScene);
        EXPECT_EQ(optFirstDifference(fr.gru8Pixels.data(), want.data(), want.size()), std::nullopt)
            << "frame " << fr.nSeq;
    }
}

struct RecordCase : tavrel::test::NamedCase {
    std::vector<std::string> args;
    int width, height;
    long frames;         // -1: set by the seconds
    const char* notice;  // on stderr, or ""
};

class RecordFrames : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordFrames, HoldTheCamerasPicturesStampsAndRate) {
    const RecordCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", dir / "rec.y4m"});
    const Outcome r = record(args);
    ASSERT_EQ(r.nExit, 0) << r.transcript;
    EXPECT_NE(r.err.find(c.notice), std::string::npos) << r.transcript;
    const auto end = closing(r.out);
    ASSERT_TRUE(end) << r.transcript;

    const y4mFile f = y4mRead(dir / "rec.y4m");
    EXPECT_EQ(f.nCols, c.width);
    EXPECT_EQ(f.nRows, c.height);
    EXPECT_EQ(f.strColour, "mono");
    EXPECT_EQ(end->width, c.width);
    EXPECT_EQ(end->height, c.height);
    EXPECT_EQ(end->frames, static_cast<long>(f.grFrames.size()));
    if (c.frames >= 0) {
        EXPECT_EQ(end->frames, c.frames);
    }
    expectSceneFrames(f);
    // The camera runs at 60 fps: a rate from the device or measured says so,
    // give or take the clock of a busy machine.
    EXPECT_NE(end->source, "as given");
    EXPECT_GT(f.dFps(), 30);
    EXPECT_LT(f.dFps(), 120);
    EXPECT_NEAR(end->fps, f.dFps(), 1e-3 * f.dFps());

    if (c.frames < 0) {
        // -t 1.5: a second and a half of the sensor's time, by its stamps.
        ASSERT_GE(f.grFrames.size(), 2u);
        const double span =
            std::stod(f.grFrames.back().strTs) - std::stod(f.grFrames.front().strTs);
        EXPECT_LT(span, 1.5);
        EXPECT_GT(span, 1.0);
        // Progress once a second, not once a frame.
        EXPECT_GE(progressLines(r.err), 1u) << r.err;
        EXPECT_LE(progressLines(r.err), f.grFrames.size() / 10) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Record, RecordFrames,
    testing::Values(
        RecordCase{"ForSecondsAtASize", {"-t", "1.5", "-s", "640x400"}, 640, 400, -1, ""},
        RecordCase{"Frames", {"-n", "12"}, kW, kH, 12, ""},
        RecordCase{"NearestSize",
                   {"--frames", "5", "--size", "1000x700"},
                   1280,
                   720,
                   5,
                   "tavrec: /dev/video0 gives 1280x720 frames, not 1000x700\n"}),
    tavrel::test::caseName());

TEST(Record, SigintEndsWithAFinishedFile) {
    TempDir dir;
    Child c(command(TAVREC_ON_VCAM, {"-s", "320x200", "-o", dir / "rec.y4m"}), baseEnv({}));
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.waitErr(" lost\n")) << c.transcript();  // the first progress line
    c.signal(SIGINT);
    auto st = c.wait();
    ASSERT_TRUE(st) << c.transcript();
    EXPECT_EQ(exitCode(*st), 0);
    const auto end = closing(c.lines());
    ASSERT_TRUE(end) << c.transcript();
    const y4mFile f = y4mRead(dir / "rec.y4m");
    ASSERT_EQ(f.strError, "");
    EXPECT_EQ(end->frames, static_cast<long>(f.grFrames.size()));
    EXPECT_GE(f.grFrames.size(), 30u);  // a second's progress came first
    // The rate is in place, measured or the device's, not the placeholder.
    EXPECT_GT(f.dFps(), 0);
}

// A camera that goes quiet never sends the frame a stop waits for: a second
// SIGINT ends the recorder at once, and the file still holds whole frames.
TEST(Record, SecondSigintLeavesAQuietCamera) {
    TempDir dir;
    Child c(command(TAVREC_ON_VCAM, {"-s", "320x200", "-o", dir / "rec.y4m"}),
            baseEnv({{"TAVREL_VCAM_STALL_AFTER", "10"}}));
    ASSERT_TRUE(c.started());
    // Quiet after its tenth frame: wait until the file holds it.
    const auto until = Clock::now() + kTimeout;
    while (y4mRead(dir / "rec.y4m").grFrames.size() < 10 && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(y4mRead(dir / "rec.y4m").grFrames.size(), 10u) << c.transcript();
    // Signals sent together arrive as one: send them until it has gone.
    std::optional<int> st;
    for (int i = 0; i < 100 && !st; ++i) {
        c.signal(SIGINT);
        st = c.wait(100ms);
    }
    ASSERT_TRUE(st) << c.transcript();
    // Killed by the second signal, or stopped by the first where the driver
    // lets a signal cut its dequeue short, as the kernel's does.
    EXPECT_TRUE(exitCode(*st) == -SIGINT || exitCode(*st) == 0) << exitCode(*st);
    const y4mFile f = y4mRead(dir / "rec.y4m");
    EXPECT_EQ(f.strError, "");
    EXPECT_EQ(f.grFrames.size(), 10u);
}

TEST(Record, RateFromTheDeviceElseAsGiven) {
    TempDir dir;
    const Outcome r = record({"-n", "3", "--fps", "25", "-o", dir / "rec.y4m"});
    ASSERT_EQ(r.nExit, 0) << r.transcript;
    const auto end = closing(r.out);
    ASSERT_TRUE(end) << r.transcript;
    const y4mFile f = y4mRead(dir / "rec.y4m");
    if (end->source == "from the device") {
        EXPECT_EQ(f.u64RateNum, 60u);
        EXPECT_EQ(f.u64RateDen, 1u);
    } else {
        EXPECT_EQ(end->source, "as given");
        EXPECT_EQ(f.u64RateNum, 25u);
        EXPECT_EQ(f.u64RateDen, 1u);
    }
}

struct RefusalCase : tavrel::test::NamedCase {
    std::vector<std::string> args;
    Env env;
    int exit;
    std::string line;  // on stderr
    long frames;       // left in the file; -1: no file
};

class RecordRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(RecordRefusal, SaysWhy) {
    const RefusalCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"-o", dir / "rec.y4m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = record(args, c.env);
    EXPECT_EQ(r.nExit, c.exit) << r.transcript;
    EXPECT_NE(r.err.find(c.line + "\n"), std::string::npos) << r.transcript;
    struct stat st {};
    if (c.frames < 0) {
        EXPECT_NE(::stat((dir / "rec.y4m").c_str(), &st), 0) << "a file was left";
    } else {
        const y4mFile f = y4mRead(dir / "rec.y4m");
        EXPECT_EQ(f.strError, "");
        EXPECT_EQ(static_cast<long>(f.grFrames.size()), c.frames);
        EXPECT_GT(f.dFps(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Record, RecordRefusal,
    testing::Values(
        RefusalCase{"UnknownOption", {"--colour"}, {}, 2, "tavrec: unknown option --colour", -1},
        RefusalCase{
            "BadSize", {"-s", "1280"}, {}, 2, "tavrec: bad size \"1280\" (WIDTHxHEIGHT)", -1},
        RefusalCase{"NoFrames", {"-n", "0"}, {}, 2, "tavrec: bad frame count \"0\"", -1},
        RefusalCase{"MissingValue", {"-t"}, {}, 2, "tavrec: option -t needs a value", -1},
        RefusalCase{
            "StrayArgument", {"out.y4m"}, {}, 2, "tavrec: unexpected argument \"out.y4m\"", -1},
        RefusalCase{"NoCamera",
                    {},
                    {{"TAVREL_VCAM_ABSENT", "1"}},
                    1,
                    "tavrec: /dev/video0: invalid file",
                    -1},
        RefusalCase{"OtherDevice",
                    {"-d", "/dev/tavrec-no-such-camera"},
                    {},
                    1,
                    "tavrec: /dev/tavrec-no-such-camera: invalid file",
                    -1},
        RefusalCase{"StreamingRefused",
                    {},
                    {{"TAVREL_VCAM_FAULTS", "STREAMON:EIO"}},
                    1,
                    "tavrec: /dev/video0: failed to start streaming",
                    -1},
        RefusalCase{"CameraFailsMidway",
                    {},
                    {{"TAVREL_VCAM_FAULTS", "DQBUF:EIO:after=3"}},
                    1,
                    "tavrec: /dev/video0: failed to get buffer (5): Input/output error",
                    3}),
    tavrel::test::caseName());

TEST(Record, OutputThatCannotBeCreated) {
    const Outcome r = record({"-n", "1", "-o", "/nonexistent-tavrec-dir/rec.y4m"});
    EXPECT_EQ(r.nExit, 1) << r.transcript;
    EXPECT_NE(r.err.find("tavrec: cannot create /nonexistent-tavrec-dir/rec.y4m: No such file or "
                         "directory\n"),
              std::string::npos)
        << r.transcript;
}

// ---------------------------------------------------------------------------
// Round trips: a recording of the camera's scene, played back by the camera.

constexpr size_t kLoop = 16;  // frames in the recording

// Records kLoop frames of the scene at 30 fps into `path`.
y4mFile recordScene(const std::string& path) {
    const Outcome r =
        record({"-n", std::to_string(kLoop), "-o", path}, {{"TAVREL_VCAM_FPS", "30"}});
    EXPECT_EQ(r.nExit, 0) << r.transcript;
    return y4mRead(path);
}

// A frame seen through the replaying camera matches the recorded frame of
// its sequence number, modulo the recording's length, byte for byte past
// the model's header.
// `loop`: the frames played, the recording's first ones (0: all of them).
void expectReplayed(const y4mFile& rec, const uint8_t* frame, size_t n, const std::string& what,
                    size_t loop = 0) {
    const uint32_t seq = u32HeaderSeq(frame);
    const size_t at = seq % (loop != 0 ? loop : rec.grFrames.size());
    const auto& want = rec.grFrames[at].gru8Pixels;
    ASSERT_EQ(n, want.size()) << what;
    EXPECT_EQ(optFirstDifference(frame, want.data(), n), std::nullopt)
        << what << ": sequence " << seq << " against recorded frame " << at;
}

// The rate on the camera's load line: "... GREY WxH at R fps, replaying ...".
double replayRate(const std::string& err) {
    const size_t at = err.find("vcam: virtual camera on /dev/video0: GREY ");
    double fps = 0;
    int w = 0, h = 0;
    if (at == std::string::npos ||
        std::sscanf(err.c_str() + at, "vcam: virtual camera on /dev/video0: GREY %dx%d at %lf fps",
                    &w, &h, &fps) != 3)
        return -1;
    return err.find(", replaying \"", at) == std::string::npos ? -1 : fps;
}

std::string pgmOf(const std::vector<uint8_t>& pixels, int w, int h) {
    return "P5\n# tavrec test\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
           std::string(pixels.begin(), pixels.end());
}

struct KindCase : tavrel::test::NamedCase {
    // Writes the recording in this kind into `dir`; the source to name.
    std::function<std::string(const y4mFile&, const TempDir&)> make;
    const char* fps;  // TAVREL_VCAM_FPS, or nullptr
    double wantFps;   // 0: the recording's own
    size_t loop = 0;  // frames of the recording in the source; 0: all
};

class RoundTrip : public testing::TestWithParam<KindCase> {};

// Recorded again through the recorder, the capture library's plain loop.
TEST_P(RoundTrip, PlaysBackTheRecordedFramesLooping) {
    const KindCase& c = GetParam();
    TempDir dir;
    const y4mFile rec = recordScene(dir / "scene.y4m");
    ASSERT_EQ(rec.strError, "");
    ASSERT_EQ(rec.grFrames.size(), kLoop);
    Env env = {{"TAVREL_VCAM_SOURCE", c.make(rec, dir)}};
    if (c.fps != nullptr) env["TAVREL_VCAM_FPS"] = c.fps;
    const Outcome r = record({"-n", std::to_string(2 * kLoop + 4), "-o", dir / "again.y4m"}, env);
    ASSERT_EQ(r.nExit, 0) << r.transcript;
    EXPECT_NEAR(replayRate(r.err), c.wantFps > 0 ? c.wantFps : rec.dFps(), 1e-3) << r.err;

    const y4mFile again = y4mRead(dir / "again.y4m");
    ASSERT_EQ(again.strError, "");
    ASSERT_EQ(again.grFrames.size(), 2 * kLoop + 4);
    for (const y4mFrame& fr : again.grFrames) {
        EXPECT_EQ(u32HeaderSeq(fr.gru8Pixels.data()), fr.nSeq);
        expectReplayed(rec, fr.gru8Pixels.data(), fr.gru8Pixels.size(), "recorded again", c.loop);
    }
    EXPECT_GE(again.grFrames.back().nSeq, static_cast<int64_t>(2 * kLoop));
}

INSTANTIATE_TEST_SUITE_P(
    Record, RoundTrip,
    testing::Values(
        KindCase{"Y4mAtItsOwnRate",
                 [](const y4mFile&, const TempDir& d) { return d / "scene.y4m"; }, nullptr, 0},
        KindCase{"Y4mAtTheRequestedRate",
                 [](const y4mFile&, const TempDir& d) { return d / "scene.y4m"; }, "45", 45},
        KindCase{"RawGrey",
                 [](const y4mFile& rec, const TempDir& d) {
                     std::string raw;
                     for (const y4mFrame& fr : rec.grFrames)
                         raw.append(fr.gru8Pixels.begin(), fr.gru8Pixels.end());
                     vWriteFile(d / "scene.raw", raw);
                     return "raw:1280x800:" + (d / "scene.raw");
                 },
                 nullptr, 60},
        KindCase{"PgmDirectory",
                 [](const y4mFile& rec, const TempDir& d) {
                     std::filesystem::create_directory(d / "pgm");
                     for (size_t i = 0; i < rec.grFrames.size(); ++i) {
                         char name[48];
                         std::snprintf(name, sizeof name, "pgm/frame-%03zu.pgm", i);
                         vWriteFile(d / name, pgmOf(rec.grFrames[i].gru8Pixels, kW, kH));
                     }
                     vWriteFile(d / "pgm/notes.txt", "not a frame");
                     return d / "pgm";
                 },
                 "45", 45},
        KindCase{"PgmStill",
                 [](const y4mFile& rec, const TempDir& d) {
                     vWriteFile(d / "still.pgm", pgmOf(rec.grFrames[0].gru8Pixels, kW, kH));
                     return d / "still.pgm";
                 },
                 nullptr, 60, 1}),
    tavrel::test::caseName());

long childrenMaxRssKb() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_maxrss;
}

// A long recording is mapped, not read in: playing all of it leaves about a
// frame resident, not the file. Measured against the same program on the
// scene in the same run (the children's peak is the larger of the two).
TEST(RoundTripMemory, PlayingALongRecordingKeepsLittleOfItResident) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps shadow memory for every byte the camera reads";
#endif
    TempDir dir;
    constexpr size_t kFrames = 100;
    {
        std::ofstream raw(dir / "long.raw", std::ios::binary);
        for (size_t i = 0; i < kFrames; ++i) raw << std::string(kFrame, static_cast<char>(i));
    }
    const std::vector<std::string> args = {"-n", std::to_string(kFrames + 4), "-o", "/dev/null"};
    const Outcome scene = record(args, {{"TAVREL_VCAM_FPS", "0"}});
    ASSERT_EQ(scene.nExit, 0) << scene.transcript;
    const long baseKb = childrenMaxRssKb();
    const Outcome replay = record(
        args,
        {{"TAVREL_VCAM_FPS", "0"}, {"TAVREL_VCAM_SOURCE", "raw:1280x800:" + (dir / "long.raw")}});
    ASSERT_EQ(replay.nExit, 0) << replay.transcript;
    const long peakKb = childrenMaxRssKb();
    const long fileKb = static_cast<long>(kFrames * kFrame / 1024);
    std::printf("[ measured ] peak resident: %ld KB on the scene, %ld KB replaying %ld KB\n",
                baseKb, peakKb, fileKb);
    EXPECT_LT(peakKb - baseKb, fileKb / 4);
}

// Mean absolute difference over every fourth row below the header's: plenty
// to tell frames apart, and cheap under the sanitizers.
double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    uint64_t sum = 0, n = 0;
    for (size_t y = 4; y < static_cast<size_t>(kH); y += 4)
        for (size_t i = y * kW; i < (y + 1) * kW; ++i, ++n)
            sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return static_cast<double>(sum) / static_cast<double>(n);
}

// JPEG is lossy: a snapshot is identified as the recorded frame it is
// nearest to, and must be near it and clearly nearer than to any other.
TEST(RoundTripService, SnapshotsAreRecordedFrames) {
    TempDir dir;
    const y4mFile rec = recordScene(dir / "scene.y4m");
    ASSERT_EQ(rec.strError, "");
    Child app(command(APP_ON_VCAM, {}), baseEnv({{"TAVREL_VCAM_SOURCE", dir / "scene.y4m"}}));
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitPrefix("Have Frame from 0:")) << app.transcript();
    const int port = streamPort(app);
    ASSERT_GT(port, 0) << app.transcript();
    for (int shot = 0; shot < 3; ++shot) {
        // A worker prints its line before it puts the frame: until the first
        // one is put the snapshot answers 503, so ask again a frame later.
        std::optional<streamtest::Response> got;
        for (int tries = 0; tries < 100; ++tries) {
            ASSERT_TRUE(app.waitPrefix("Have Frame from 0:", app.lines().size()));
            got = streamtest::optGet(port, "/snapshot.jpg");
            if (!got || got->nStatus != 503) break;
        }
        ASSERT_TRUE(got);
        ASSERT_EQ(got->nStatus, 200);
        auto jpeg = streamtest::optDecode(got->strBody);
        ASSERT_TRUE(jpeg);
        ASSERT_EQ(jpeg->nWidth, kW);
        ASSERT_EQ(jpeg->nHeight, kH);
        std::vector<double> d;
        for (const y4mFrame& fr : rec.grFrames)
            d.push_back(meanDifference(jpeg->grPixels, fr.gru8Pixels));
        std::vector<double> sorted = d;
        std::sort(sorted.begin(), sorted.end());
        std::printf("[ measured ] snapshot %d: nearest recorded frame %zd at %.2f, next %.2f\n",
                    shot, std::min_element(d.begin(), d.end()) - d.begin(), sorted[0], sorted[1]);
        EXPECT_LT(sorted[0], 3.0);
        EXPECT_GT(sorted[1], sorted[0] + 2.5);
    }
    ASSERT_TRUE(stopBySignal(app));
}

// v4l2-ctl's own capture, with the camera preloaded into it.
TEST(RoundTripV4l2Ctl, StreamedFramesAreRecordedFrames) {
    if (std::string(V4L2_CTL).empty()) GTEST_SKIP() << "v4l2-ctl is not installed (v4l-utils)";
    if (!std::string(APP_EMULATOR).empty())
        GTEST_SKIP() << "v4l2-ctl is a host program: it cannot load the emulated camera";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the preloaded camera of a sanitizer build needs its runtime in v4l2-ctl";
#endif
    TempDir dir;
    const y4mFile rec = recordScene(dir / "scene.y4m");
    ASSERT_EQ(rec.strError, "");
    const Outcome r = run(V4L2_CTL,
                          {"-d", "/dev/video0", "--stream-mmap", "--stream-count=20",
                           "--stream-to=" + (dir / "v4l2-ctl.raw")},
                          // A device of its own, not one shared with other tests running now.
                          {{"LD_PRELOAD", VCAM_LIBRARY},
                           {"TAVREL_VCAM_STATE", "private"},
                           {"TAVREL_VCAM_SOURCE", dir / "scene.y4m"}});
    const std::string said = r.err + "\n" + [&] {
        std::string s;
        for (const std::string& l : r.out) s += l + "\n";
        return s;
    }();
    if (r.nExit != 0 && (said.find("Cannot open device") != std::string::npos ||
                         said.find("not a V4L2 device") != std::string::npos))
        GTEST_SKIP() << "v4l2-ctl does not take the preloaded camera as a V4L2 device yet:\n"
                     << said;
    ASSERT_EQ(r.nExit, 0) << r.transcript;
    const auto frames = grRawFrames(dir / "v4l2-ctl.raw", size_t{kW} * kH);
    ASSERT_EQ(frames.size(), 20u) << r.transcript;
    for (const auto& f : frames) expectReplayed(rec, f.data(), f.size(), "v4l2-ctl");
}

// ---------------------------------------------------------------------------
// Recordings the camera cannot play: one line that names what was found, and
// a device that does not open, so the service ends with its one line.

std::string y4mOf(const std::string& header, size_t frames, size_t frameBytes, size_t cut = 0) {
    std::string s = header + "\n";
    for (size_t i = 0; i < frames; ++i) s += "FRAME\n" + std::string(frameBytes, '\x40');
    return s.substr(0, s.size() - cut);
}

struct BadCase : tavrel::test::NamedCase {
    std::function<std::string(const TempDir&)> make;  // the source to name
    std::string why;
};

class BadRecording : public testing::TestWithParam<BadCase> {};

TEST_P(BadRecording, IsOneLineAndNoDevice) {
    const BadCase& c = GetParam();
    TempDir dir;
    const std::string source = c.make(dir);
    Child app(command(APP_ON_VCAM, {}), baseEnv({{"TAVREL_VCAM_SOURCE", source}}));
    ASSERT_TRUE(app.started());
    auto st = app.wait();
    ASSERT_TRUE(st) << app.transcript();
    EXPECT_EQ(exitCode(*st), 0);
    EXPECT_EQ(app.lines(), std::vector<std::string>{"Exception: invalid file"}) << app.transcript();
    const std::string want =
        "vcam: cannot replay \"" + source + "\": " + c.why + "; open() of /dev/video0 fails\n";
    EXPECT_NE(app.errText().find(want), std::string::npos) << "want: " << want << app.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Vcam, BadRecording,
    testing::Values(
        BadCase{"TruncatedY4m",
                [](const TempDir& d) {
                    vWriteFile(d / "r.y4m",
                               y4mOf("YUV4MPEG2 W1280 H800 F30:1 Cmono", 2, kFrame, kFrame - 1000));
                    return d / "r.y4m";
                },
                "truncated: frame 1 has 1000 of its 1024000 bytes"},
        BadCase{"SizeTheCameraCannotGive",
                [](const TempDir& d) {
                    vWriteFile(d / "r.y4m", y4mOf("YUV4MPEG2 W1000 H700 F30:1 Cmono", 1, 700000));
                    return d / "r.y4m";
                },
                "Y4M frames of 1000x700: not a size this camera offers (1280x800, 1280x720, "
                "640x400, 320x200)"},
        BadCase{"ColourY4m",
                [](const TempDir& d) {
                    vWriteFile(d / "r.y4m",
                               y4mOf("YUV4MPEG2 W320 H200 F30:1 Ip C420jpeg", 1, 96000));
                    return d / "r.y4m";
                },
                "colour space C420jpeg: only Cmono (8-bit grey) can be replayed"},
        BadCase{"Y4mWithoutColourSpace",
                [](const TempDir& d) {
                    vWriteFile(d / "r.y4m", y4mOf("YUV4MPEG2 W320 H200 F30:1", 1, 96000));
                    return d / "r.y4m";
                },
                "colour space none (4:2:0 by default): only Cmono (8-bit grey) can be replayed"},
        BadCase{"GarbageY4mHeader",
                [](const TempDir& d) {
                    vWriteFile(d / "r.y4m", y4mOf("YUV4MPEG2 W1280 H800 %%junk Cmono", 1, kFrame));
                    return d / "r.y4m";
                },
                "bad Y4M header field %%junk"},
        BadCase{"Y4mWithoutFrames",
                [](const TempDir& d) {
                    vWriteFile(d / "r.y4m", "YUV4MPEG2 W1280 H800 F30:1 Cmono\n");
                    return d / "r.y4m";
                },
                "no frames after the Y4M header"},
        BadCase{
            "NotARecording",
            [](const TempDir& d) {
                vWriteFile(d / "r.y4m", "\x89PNG\r\n\x1a\n and so on");
                return d / "r.y4m";
            },
            "not a Y4M or PGM file (it starts with \"\\x89PNG\\x0d\\x0a\\x1a\\x0a and so ...\"); "
            "a raw GREY file is given as raw:WIDTHxHEIGHT:FILE"},
        BadCase{"MissingFile", [](const TempDir& d) { return d / "none.y4m"; },
                "No such file or directory"},
        BadCase{"EmptyDirectory",
                [](const TempDir& d) {
                    std::filesystem::create_directory(d / "pgm");
                    return d / "pgm";
                },
                "no .pgm files in the directory"},
        BadCase{"PgmFilesOfTwoSizes",
                [](const TempDir& d) {
                    std::filesystem::create_directory(d / "pgm");
                    vWriteFile(d / "pgm/a.pgm", pgmOf(std::vector<uint8_t>(kFrame), kW, kH));
                    vWriteFile(d / "pgm/b.pgm", pgmOf(std::vector<uint8_t>(640 * 400), 640, 400));
                    return d / "pgm";
                },
                "b.pgm: is 640x400 but the first file is 1280x800"},
        BadCase{"SixteenBitPgm",
                [](const TempDir& d) {
                    vWriteFile(d / "still.pgm",
                               "P5 1280 800 65535\n" + std::string(2 * kFrame, '\0'));
                    return d / "still.pgm";
                },
                "a 16-bit PGM (maxval 65535): only 8-bit grey can be replayed"},
        BadCase{"RawOfTheWrongLength",
                [](const TempDir& d) {
                    vWriteFile(d / "r.raw", std::string(kFrame + 5, '\x40'));
                    return "raw:1280x800:" + (d / "r.raw");
                },
                "truncated: 1024005 bytes are 1 whole 1280x800 frames and 5 bytes over"},
        BadCase{"RawWithoutItsSize",
                [](const TempDir& d) {
                    vWriteFile(d / "r.raw", std::string(kFrame, '\x40'));
                    return "raw:" + (d / "r.raw");
                },
                "raw needs its size: raw:WIDTHxHEIGHT:FILE"}),
    tavrel::test::caseName());

}  // namespace
