// The stream server seen from real HTTP clients on loopback.
#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tavrel/stream.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "stream_fixture.h"

// Counts the allocations of the thread that asks for it: PutFrame must make none.
namespace {
// Thread-local because the server's own threads allocate in the same process while a test
// measures. Only allocations made by the thread that raised the flag reach the count, and no lock
// or atomic is needed.
thread_local bool t_bCountAllocs = false;
thread_local std::size_t t_nAllocs = 0;
}  // namespace

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // Runs for scalar new on every thread. Array new is counted too, as its default form forwards
    // here; direct calls to malloc are not.
    if (t_bCountAllocs) ++t_nAllocs;
    // malloc(0) may return null, which would look like a failure here, while new of zero bytes
    // must give a non-null pointer. Asking for one byte settles that.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The nothrow form is replaced as well, so that code using it is counted and its memory also comes
// from malloc. Failure is a null return, as noexcept rules out throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (t_bCountAllocs) ++t_nAllocs;
    return std::malloc(n == 0 ? 1 : n);
}
// Memory from the operators above is malloc's, so both forms of delete must hand it to free; the
// sized form has no use for the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace streamtest;

// ---- lifetime of the source and its server

TEST_F(Stream, EmptySourceReleasesNothingAndIgnoresFrames) {
    // A default-constructed source has no server, which nServerPort reports as -1. Putting a frame
    // into it must simply return.
    cs::CvSource empty;
    EXPECT_EQ(tavrel::stream::nServerPort(empty), -1);
    cv::Mat m = matFrame(32, 24, 0);
    empty.PutFrame(m);
    cs::CvSource other;
    // Moving an empty source over another empty one must not try to release a server on either
    // side; the target stays without port and without video mode.
    other = std::move(empty);
    EXPECT_EQ(tavrel::stream::nServerPort(other), -1);
    EXPECT_EQ(other.GetVideoMode().pixelFormat, cs::VideoMode::kUnknown);
}

// The server belongs to the handle that holds the source: it has to survive a move and the end of
// the old handle, and stop once the last holder is overwritten.
TEST_F(Stream, MoveHandsOverAndReleaseStopsTheServer) {
    // Declared outside the lambda so that it outlives tmp, whose destructor runs before the checks
    // that follow.
    cs::CvSource held;
    const int nPort = [&] {
        cs::CvSource tmp = source(64, 48);
        const int n = tavrel::stream::nServerPort(tmp);
        held = std::move(tmp);
        // The moved-from handle must forget the port at once, or its destructor could stop a
        // server that held now owns.
        EXPECT_EQ(tavrel::stream::nServerPort(tmp), -1);
        return n;
    }();  // the moved-from temporary is gone: the server must still answer
    EXPECT_EQ(tavrel::stream::nServerPort(held), nPort);
    EXPECT_EQ(held.GetVideoMode().pixelFormat, cs::VideoMode::kGray);
    EXPECT_EQ(held.GetVideoMode().width, 64);
    auto stats = jStats(nPort);
    ASSERT_TRUE(stats.is_object());
    EXPECT_EQ(stats["name"], "Vision");

    // A viewer that is connected and has already received a frame gives the release below a live
    // stream to cut, not just an idle listener.
    StreamViewer viewer(nPort, "/stream.mjpg");
    ASSERT_TRUE(viewer.bOpen());
    cv::Mat m = matFrame(64, 48, 1);
    held.PutFrame(m);
    ASSERT_TRUE(viewer.optNext());

    held = cs::CvSource();  // releases the source
    EXPECT_TRUE(viewer.conn().bReadToEof()) << "viewers are closed on release";
    Conn refused(nPort);
    EXPECT_FALSE(refused.bConnected()) << "the port is no longer served";

    // And the port is free: a new source can take exactly that port.
    ::setenv(tavrel::stream::kPortVariable, std::to_string(nPort).c_str(), 1);
    // PutVideo has to bind the port that was served a moment ago, although connections on it have
    // only just closed. The variable needs no restoring, because SetUp resets it for the next
    // test.
    cs::CvSource again = frc::CameraServer::PutVideo("Vision", 64, 48);
    EXPECT_EQ(tavrel::stream::nServerPort(again), nPort);
}

TEST_F(Stream, BusyPortLeavesASourceWithoutServer) {
    // A port held by someone else: the capture pipeline must go on, only unwatched.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port and address stay zero, so the kernel picks a free port on all local addresses. Only the
    // getsockname call after the bind tells which one it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::setenv(tavrel::stream::kPortVariable, std::to_string(ntohs(sa.sin_port)).c_str(), 1);
    cs::CvSource s = frc::CameraServer::PutVideo("Vision", 32, 24);
    // The failed bind shows only as -1. The source itself still exists, so the PutFrame that
    // follows must return normally with nobody serving it.
    EXPECT_EQ(tavrel::stream::nServerPort(s), -1);
    cv::Mat m = matFrame(32, 24, 1);
    s.PutFrame(m);
    ::close(fd);
}

TEST_F(Stream, SecondSourceTakesTheNextPort) {
    // Two neighbouring free ports as the base; another process could take one in between,
    // which this test would report as a failure to bind.
    int nBase = 0;
    // Each try lets the kernel choose p and then probes p + 1 with a second socket. If it gives
    // 41000 and 41001 can be bound, nBase becomes 41000 and the loop ends; otherwise both sockets
    // are closed and another p is tried, up to 20 times.
    for (int attempt = 0; attempt < 20 && nBase == 0; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        socklen_t len = sizeof sa;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        const int p = ntohs(sa.sin_port);
        int fd2 = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sb{};
        sb.sin_family = AF_INET;
        sb.sin_port = htons(static_cast<std::uint16_t>(p + 1));
        // The limit on p keeps p + 1 within 16 bits. For 65535 the cast would wrap to 0, and a
        // bind to port 0 succeeds on some other port, so the probe would prove nothing.
        if (p < 65000 && ::bind(fd2, reinterpret_cast<sockaddr*>(&sb), sizeof sb) == 0) nBase = p;
        ::close(fd2);
        ::close(fd);
    }
    ASSERT_NE(nBase, 0);
    ::setenv(tavrel::stream::kPortVariable, std::to_string(nBase).c_str(), 1);
    // Both sources must be alive together: b moves on to the next port only because a occupies the
    // base.
    auto a = frc::CameraServer::PutVideo("A", 32, 24);
    auto b = frc::CameraServer::PutVideo("B", 32, 24);
    EXPECT_EQ(tavrel::stream::nServerPort(a), nBase);
    EXPECT_EQ(tavrel::stream::nServerPort(b), nBase + 1);
    // The name in the figures shows that the second port answers for the second source, not for
    // the first one under another number.
    EXPECT_EQ(jStats(nBase + 1)["name"], "B");
    // Frees the first port while b keeps the second, so c has to find the gap at the base instead
    // of going on to nBase + 2.
    a = cs::CvSource();
    auto c = frc::CameraServer::PutVideo("C", 32, 24);
    EXPECT_EQ(tavrel::stream::nServerPort(c), nBase) << "a released slot is reused";
}

// ---- endpoints

class Snapshot : public Stream, public ::testing::WithParamInterface<const char*> {};

TEST_P(Snapshot, IsTheLatestFrameAsOneComponentGreyJpeg) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    // A frame with a row stride wider than its width, as a region of a larger image has.
    cv::Mat big(200, 300, CV_8UC1, cv::Scalar(0));
    // The region shares big's memory: rows are 160 bytes of pixels but start 300 bytes apart. Code
    // that copied width times height bytes in one go would pick up black margins and shear the
    // picture.
    cv::Mat frame = big(cv::Rect(17, 9, 160, 120));
    matFrame(160, 120, 3).copyTo(frame);
    ASSERT_FALSE(frame.isContinuous());
    cv::Mat older = matFrame(160, 120, 2);
    s.PutFrame(older);
    s.PutFrame(frame);

    auto r = optGet(nPort, GetParam());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
    EXPECT_EQ(r->strHeader("content-type"), "image/jpeg");
    // Sequence numbers count the put frames from 1, so the second frame put carries 2.
    EXPECT_EQ(r->strHeader("x-frame-sequence"), "2");
    EXPECT_FALSE(r->strHeader("x-timestamp").empty());
    auto d = optDecode(r->strBody);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->nSubsamp, TJSAMP_GRAY);
    EXPECT_EQ(d->nColorspace, TJCS_GRAY);
    // The first limit leaves room for JPEG loss. The second separates the two frames: their bright
    // squares of 30 by 30 start at x 111 and x 74, so they do not overlap, and the 1800 differing
    // pixels of 19200 give a mean difference of about 9.
    EXPECT_LT(dMeanAbsDiff(frame, *d), 2.0);
    EXPECT_GT(dMeanAbsDiff(older, *d), 5.0) << "not the older frame";
}

INSTANTIATE_TEST_SUITE_P(Paths, Snapshot, ::testing::Values("/snapshot.jpg", "/?action=snapshot"));

class StreamPath : public Stream, public ::testing::WithParamInterface<const char*> {};

// Puts one frame and reads one part in turn. A server may skip frames for a viewer that falls
// behind, so only this lockstep makes the k-th part carry sequence k.
TEST_P(StreamPath, SendsEveryFrameAsAPartWithItsHeaders) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    StreamViewer viewer(nPort, GetParam());
    ASSERT_TRUE(viewer.bOpen());
    EXPECT_EQ(viewer.response().nStatus, 200);
    // Only the start of the header is compared, as the boundary parameter follows the semicolon.
    EXPECT_EQ(viewer.response().strHeader("content-type").rfind("multipart/x-mixed-replace;", 0),
              0u);
    double dLastTime = 0.0;
    for (int k = 1; k <= 5; ++k) {
        cv::Mat m = matFrame(160, 120, k);
        // Read from the system clock just before the put, as x-timestamp is compared with it in
        // seconds since the epoch.
        const double dBefore =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        s.PutFrame(m);
        auto part = viewer.optNext();
        ASSERT_TRUE(part) << "frame " << k;
        EXPECT_EQ(part->u64Seq, static_cast<std::uint64_t>(k));
        EXPECT_EQ(part->grHeaders["content-type"], "image/jpeg");
        EXPECT_EQ(part->grHeaders["content-length"], std::to_string(part->strJpeg.size()));
        const double dTime = std::stod(part->grHeaders["x-timestamp"]);
        // The extra millisecond allows for a header that prints fewer digits than the double
        // holds; without it, a time rounded down could fall just before dBefore.
        EXPECT_GE(dTime + 1e-3, dBefore) << "capture time is taken when the frame is put";
        // Strictly greater, so two frames put one after the other must not share a timestamp.
        EXPECT_GT(dTime, dLastTime);
        dLastTime = dTime;
        auto d = optDecode(part->strJpeg);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->nSubsamp, TJSAMP_GRAY);
        EXPECT_LT(dMeanAbsDiff(m, *d), 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamPath, ::testing::Values("/stream.mjpg", "/?action=stream"));

TEST_F(Stream, PageShowsNameSizeStreamAndFigures) {
    auto s = source(1280, 800, "Vision <&>");
    // The page gets the viewer's parameters and has to pass them on unchanged to the picture's
    // address, which is checked below.
    auto r = optGet(tavrel::stream::nServerPort(s), "/?fps=5&resolution=640x400");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
    EXPECT_EQ(r->strHeader("content-type").rfind("text/html", 0), 0u);
    const std::string& html = r->strBody;
    EXPECT_NE(html.find("<title>Vision &lt;&amp;&gt;</title>"), std::string::npos) << html;
    // No frame has been put, so the size on the page can come only from the width and height given
    // to PutVideo.
    EXPECT_NE(html.find("1280&times;800"), std::string::npos);
    EXPECT_NE(html.find("src=\"stream.mjpg?fps=5&resolution=640x400\""), std::string::npos);
    EXPECT_NE(html.find("stats.json"), std::string::npos);
}

// The name also goes into attributes (the picture's alt text, the script's data).
TEST_F(Stream, PageNeverCarriesTheNameUnescaped) {
    // Holds the five characters that matter in HTML text and attributes: double quote, apostrophe,
    // less-than, greater-than and ampersand.
    const std::string strName = "Vision\" onload=\"x'<b>&";
    auto s = source(160, 120, strName);
    auto r = optGet(tavrel::stream::nServerPort(s), "/");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->nStatus, 200);
    const std::string& html = r->strBody;
    EXPECT_EQ(html.find(strName), std::string::npos);
    // An unescaped quote would end the attribute the name sits in and turn the rest into an
    // attribute of its own. The escaped form reads onload=&quot; and so does not match this
    // search.
    EXPECT_EQ(html.find("onload=\""), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("alt=\"Vision&quot; onload=&quot;x&#39;&lt;b&gt;&amp;\""),
              std::string::npos)
        << html;
}

TEST_F(Stream, ViewerParametersScaleCompressAndCap) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    cv::Mat noise = matNoise(160, 120, 1);
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 1.0);  // detail that quality can keep or lose
    s.PutFrame(noise);

    // The same frame at three qualities, so the differences in size and error come from the
    // parameter alone. Zero is the lowest accepted value and must still give a JPEG that decodes.
    auto rLow = optGet(nPort, "/snapshot.jpg?compression=10");
    auto rHigh = optGet(nPort, "/snapshot.jpg?compression=95");
    auto rZero = optGet(nPort, "/snapshot.jpg?compression=0");
    ASSERT_TRUE(rLow && rHigh && rZero);
    ASSERT_EQ(rLow->nStatus, 200);
    ASSERT_EQ(rZero->nStatus, 200);
    EXPECT_LT(rLow->strBody.size() * 2, rHigh->strBody.size());
    auto dLow = optDecode(rLow->strBody);
    auto dHigh = optDecode(rHigh->strBody);
    ASSERT_TRUE(dLow && dHigh && optDecode(rZero->strBody));
    // Higher quality has to mean a picture closer to the source as well as a larger file; size
    // alone would not show that detail was kept.
    EXPECT_LT(dMeanAbsDiff(noise, *dHigh), dMeanAbsDiff(noise, *dLow));

    cv::Mat smooth = matFrame(160, 120, 5);
    s.PutFrame(smooth);
    auto rSmall = optGet(nPort, "/snapshot.jpg?resolution=80x60");
    ASSERT_TRUE(rSmall);
    auto dSmall = optDecode(rSmall->strBody);
    ASSERT_TRUE(dSmall);
    cv::Mat expected;
    // The expected picture is made with area averaging, each output pixel being the mean of a 2 by
    // 2 block when 160x120 becomes 80x60. The limit of 3 allows for JPEG loss and rounding.
    cv::resize(smooth, expected, cv::Size(80, 60), 0, 0, cv::INTER_AREA);
    EXPECT_LT(dMeanAbsDiff(expected, *dSmall), 3.0);
    // The separator may be a capital X too, and another size asked for the same frame must not be
    // answered with the 80x60 picture made before.
    auto rOther = optGet(nPort, "/snapshot.jpg?resolution=40X30");
    ASSERT_TRUE(rOther);
    auto dOther = optDecode(rOther->strBody);
    ASSERT_TRUE(dOther);
    EXPECT_EQ(dOther->nWidth, 40);
    EXPECT_EQ(dOther->nHeight, 30);
    // Larger than the frame in either direction holds nothing more and costs far more.
    for (const char* psz : {"320x240", "160x121", "161x120", "4096x4096"}) {
        // A refused stream is an ordinary response with an end, so optGet can read it. 160x121 and
        // 161x120 exceed the frame by one pixel in one direction, which tests each side of the
        // limit by itself.
        auto rBig = optGet(nPort, std::string("/stream.mjpg?resolution=") + psz);
        ASSERT_TRUE(rBig);
        EXPECT_EQ(rBig->nStatus, 400) << psz;
        EXPECT_NE(rBig->strBody.find("160x120"), std::string::npos) << rBig->strBody;
    }

    // A capped viewer gets about fps frames a second while an uncapped one gets them all.
    StreamViewer capped(nPort, "/stream.mjpg?fps=4");
    StreamViewer free(nPort, "/stream.mjpg");
    ASSERT_TRUE(capped.bOpen() && free.bOpen());
    // Both viewers first get the frame that is already there. Reading it here keeps it out of both
    // counts.
    ASSERT_TRUE(capped.optNext() && free.optNext());  // the current frame
    std::atomic<bool> bDone{false};
    std::atomic<int> nCapped{0};
    // The capped viewer is drained on its own thread, as waiting for its rare frames in the put
    // loop would slow the loop down. The 50 ms timeout lets the thread notice bDone when no frame
    // comes.
    std::thread reader([&] {
        while (!bDone) {
            if (capped.optNext(50ms)) ++nCapped;
        }
    });
    const auto tpStart = Clock::now();
    int nFree = 0;
    for (int k = 0; k < 40; ++k) {
        cv::Mat m = matFrame(160, 120, k);
        s.PutFrame(m);
        // Waiting for each frame before the next put means the uncapped viewer cannot fall behind,
        // so all 40 must arrive.
        if (free.optNext()) ++nFree;
        std::this_thread::sleep_for(10ms);
    }
    const double dSeconds = std::chrono::duration<double>(Clock::now() - tpStart).count();
    bDone = true;
    reader.join();
    EXPECT_EQ(nFree, 40);
    // The bound follows the time really taken, so a slow machine does not fail it. A run of 0.45 s
    // gives 2 + ceil(1.8) = 4 frames at most, far below the 40 put; the extra 2 cover frames at
    // either edge of the measured time.
    EXPECT_LE(nCapped, 2 + static_cast<int>(std::ceil(dSeconds * 4)));
    EXPECT_GE(nCapped, 1);
}

TEST_F(Stream, StatsReportTheFigures) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    StreamViewer viewer(nPort, "/stream.mjpg?compression=50");
    ASSERT_TRUE(viewer.bOpen());
    for (int k = 1; k <= 3; ++k) {
        cv::Mat m = matFrame(160, 120, k);
        s.PutFrame(m);
        // Reading each part before the next put rules out skipped frames, so put, encoded and sent
        // must all reach exactly 3.
        ASSERT_TRUE(viewer.optNext());
    }
    auto j = jStatsOnce(nPort, [](const auto& jSeen) { return jSeen["frames_sent"] == 3; });
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["name"], "Vision");
    EXPECT_EQ(j["width"], 160);
    EXPECT_EQ(j["height"], 120);
    EXPECT_EQ(j["frames_put"], 3);
    EXPECT_EQ(j["frames_encoded"], 3);
    EXPECT_EQ(j["frames_sent"], 3);
    EXPECT_TRUE(j["fps_in"].is_number());
    EXPECT_TRUE(j["fps_out"].is_number());
    // The request for the figures uses a connection of its own but must not appear as a viewer;
    // only the open stream is listed.
    ASSERT_EQ(j["viewers"].size(), 1u);
    const auto& v = j["viewers"][0];
    EXPECT_EQ(v["kind"], "stream");
    EXPECT_EQ(v["quality"], 50);
    EXPECT_EQ(v["frames_sent"], 3);
    EXPECT_EQ(v["last_sequence"], 3);
    EXPECT_TRUE(v["fps"].is_number());
    // The client's port follows the colon and changes from run to run, so only the start is
    // compared.
    EXPECT_EQ(v["address"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(Stream, WithoutAFrameSnapshotAndStreamAnswerAtOnce) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    auto r = optGet(nPort, "/snapshot.jpg");
    ASSERT_TRUE(r);
    // With no frame to send, a snapshot is refused at once, while a stream is accepted and stays
    // open until a frame arrives.
    EXPECT_EQ(r->nStatus, 503);
    StreamViewer viewer(nPort, "/stream.mjpg");
    ASSERT_TRUE(viewer.bOpen());
    EXPECT_EQ(viewer.response().nStatus, 200);
    EXPECT_FALSE(viewer.optNext(100ms)) << "no part before the first frame";
    cv::Mat m = matFrame(160, 120, 1);
    s.PutFrame(m);
    auto part = viewer.optNext();
    // The same connection has to deliver the first frame after the empty wait, so the timeout
    // above must not have ended the stream.
    ASSERT_TRUE(part);
    EXPECT_EQ(part->u64Seq, 1u);
}

// ---- encoding

TEST_F(Stream, PutFrameAllocatesNothingOnceWarm) {
    auto s = source(320, 240);
    const int nPort = tavrel::stream::nServerPort(s);
    // The frames are built ahead, outside the counted stretch, and used in turn. The strided
    // region is among them because a frame that is not continuous may need a different copy path.
    std::vector<cv::Mat> grFrames = {matFrame(320, 240, 1), matFrame(320, 240, 2)};
    cv::Mat big(300, 400, CV_8UC1, cv::Scalar(9));
    grFrames.push_back(big(cv::Rect(5, 5, 320, 240)));  // strided
    // First without a viewer, then with one, as handing frames to a waiting encoder could add
    // allocations that an unwatched source does not show.
    for (int nViewers : {0, 1}) {
        SCOPED_TRACE(std::to_string(nViewers) + " viewers");
        std::unique_ptr<StreamViewer> viewer;
        if (nViewers > 0) {
            viewer = std::make_unique<StreamViewer>(nPort, "/stream.mjpg");
            ASSERT_TRUE(viewer->bOpen());
        }
        for (int k = 0; k < 60; ++k) {
            cv::Mat& m = grFrames[static_cast<std::size_t>(k) % grFrames.size()];
            // Reset and counted around the single PutFrame call, since the test's own messages and
            // the viewer allocate on this thread too. The very first put counts as well; there is
            // no warm-up round.
            t_nAllocs = 0;
            t_bCountAllocs = true;
            s.PutFrame(m);
            t_bCountAllocs = false;
            EXPECT_EQ(t_nAllocs, 0u) << "frame " << k;
            if (viewer) {
                ASSERT_TRUE(viewer->optNext());  // the encoder works meanwhile
            }
        }
    }
}

TEST_F(Stream, EncodesOncePerQualityAndSizeAndOnlyWhenWatched) {
    auto s = source(160, 120);
    const int nPort = tavrel::stream::nServerPort(s);
    for (int k = 1; k <= 3; ++k) {
        cv::Mat m = matFrame(160, 120, k);
        s.PutFrame(m);
    }
    EXPECT_EQ(
        jStatsOnce(nPort, [](const auto& j) { return j["frames_put"] == 3; })["frames_encoded"], 0)
        << "nobody watches: nothing is encoded";

    // Nine viewers in two groups; "resolution" naming the frame's own size is the same encoding.
    std::vector<std::unique_ptr<StreamViewer>> grViewers;
    for (int i = 0; i < 9; ++i) {
        const char* target = i < 3   ? "/stream.mjpg?compression=30"
                             : i < 6 ? "/stream.mjpg"
                                     : "/stream.mjpg?resolution=160x120&compression=80";
        grViewers.push_back(std::make_unique<StreamViewer>(nPort, target));
        ASSERT_TRUE(grViewers.back()->bOpen());
        // Each viewer reads frame 3 before the next one connects, so later viewers of a group find
        // that frame already encoded and must share it.
        auto part = grViewers.back()->optNext();
        ASSERT_TRUE(part);
        EXPECT_EQ(part->u64Seq, 3u) << "a new viewer starts with the latest frame";
    }
    // No frame is put until all nine viewers have the previous one. Without that, a late viewer
    // could skip a frame and the exact totals below would not hold.
    for (int k = 4; k <= 8; ++k) {
        cv::Mat m = matFrame(160, 120, k);
        s.PutFrame(m);
        for (auto& v : grViewers) {
            auto part = v->optNext();
            ASSERT_TRUE(part);
            EXPECT_EQ(part->u64Seq, static_cast<std::uint64_t>(k));
        }
    }
    auto r = optGet(nPort, "/snapshot.jpg");  // the latest frame is already encoded at 80
    ASSERT_TRUE(r);
    EXPECT_EQ(r->strHeader("x-frame-sequence"), "8");
    // Nine viewers each get frame 3 and frames 4 to 8, which makes 54, and the snapshot adds one:
    // 55.
    auto j = jStatsOnce(nPort, [](const auto& jSeen) { return jSeen["frames_sent"] == 9 * 6 + 1; });
    // Two encodings of six frames make 12. Frames 1 and 2 had no viewer and add nothing, and
    // neither does the snapshot, which reuses the JPEG made for the streams at quality 80.
    EXPECT_EQ(j["frames_encoded"], 2 * 6) << j.dump();
    EXPECT_EQ(j["frames_sent"], 9 * 6 + 1);
    EXPECT_EQ(j["encodings"].size(), 2u);
}

// Each case is one flat colour, so any decoded pixel can stand for the whole picture. The colour
// is in blue, green, red order and is not looked at for rejected cases.
struct ConversionCase {
    const char* pszName;
    cv::Mat mat;
    int nComponents;         // 0: rejected
    cv::Scalar expectedBgr;  // decoded colour
};

TEST_F(Stream, OtherPixelTypesAreConvertedToEightBits) {
    // Values are scaled by the range of their type: 0x8000 of 16 bits is half, so 128; 0.25 of a
    // float range 0 to 1 is about 64; a signed -28 is shifted by 128 to 100. The four-channel case
    // has alpha 0, so blending with it instead of dropping it would lose the colour.
    const std::vector<ConversionCase> grCases = {
        {"8UC1", cv::Mat(48, 64, CV_8UC1, cv::Scalar(77)), 1, {77, 77, 77}},
        {"16UC1", cv::Mat(48, 64, CV_16UC1, cv::Scalar(0x8000)), 1, {128, 128, 128}},
        {"32FC1", cv::Mat(48, 64, CV_32FC1, cv::Scalar(0.25)), 1, {64, 64, 64}},
        {"8SC1", cv::Mat(48, 64, CV_8SC1, cv::Scalar(-28)), 1, {100, 100, 100}},
        {"8UC3", cv::Mat(48, 64, CV_8UC3, cv::Scalar(200, 60, 20)), 3, {200, 60, 20}},
        {"8UC4", cv::Mat(48, 64, CV_8UC4, cv::Scalar(30, 160, 220, 0)), 3, {30, 160, 220}},
        {"8UC2", cv::Mat(48, 64, CV_8UC2, cv::Scalar(1, 2)), 0, {}},
        {"empty", cv::Mat(), 0, {}},
    };
    auto s = source(64, 48);
    const int nPort = tavrel::stream::nServerPort(s);
    int nAccepted = 0;
    int nRejected = 0;
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        cv::Mat m = c.mat;
        s.PutFrame(m);
        (c.nComponents == 0 ? nRejected : nAccepted)++;
        // Waits on both counters, as a rejected frame must raise only its own and leave the number
        // of put frames alone.
        auto j = jStatsOnce(nPort, [&](const auto& jSeen) {
            return jSeen["frames_rejected"] == nRejected && jSeen["frames_put"] == nAccepted;
        });
        EXPECT_EQ(j["frames_rejected"], nRejected);
        EXPECT_EQ(j["frames_put"], nAccepted);
        if (c.nComponents == 0) continue;
        auto r = optGet(nPort, "/snapshot.jpg?compression=95");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->strHeader("x-frame-sequence"), std::to_string(nAccepted));
        auto d = optDecode(r->strBody);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->nColorspace == TJCS_GRAY ? 1 : 3, c.nComponents);
        // The byte offset of row 24, column 32 in rows of 64 pixels with 3 bytes each: (24 * 64 +
        // 32) * 3 = 4704. Grey pictures are expected to decode to three equal channels, so one
        // check serves both kinds.
        const std::size_t nMid = (24 * 64 + 32) * 3;
        for (int ch = 0; ch < 3; ++ch) {
            // The margin of 6 covers JPEG's colour conversion and rounding.
            EXPECT_NEAR(d->grBgr[nMid + ch], c.expectedBgr[ch], 6) << "channel " << ch;
        }
    }
}

// ---- bad clients

struct BadRequest {
    const char* pszName;
    std::string strRequest;
    int nStatus;
    bool bClosed;  // the server closes after answering
};

TEST_F(Stream, BadRequestsGetA4xxAnswer) {
    // Malformed or oversized requests, bodies and unsupported methods end the connection, since
    // what follows could not be trusted to start a new request. A well-formed request with a wrong
    // path or parameter gets its error and is not expected to close.
    const std::vector<BadRequest> grCases = {
        {"garbage", "HELLO WORLD\r\n\r\n", 400, true},
        {"no version", "GET /\r\n\r\n", 400, true},
        {"header too large",
         "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431,
         true},
        {"body", "POST /stats.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello",
         413, true},
        {"method", "DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, true},
        {"unknown path", "GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, false},
        {"unknown action", "GET /?action=dance HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, false},
        {"quality", "GET /stream.mjpg?compression=101 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
         false},
        {"fps", "GET /stream.mjpg?fps=-1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, false},
        {"resolution", "GET /snapshot.jpg?resolution=0x10 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
         false},
        {"resolution text", "GET /snapshot.jpg?resolution=big HTTP/1.1\r\nHost: localhost\r\n\r\n",
         400, false},
    };
    auto s = source(64, 48);
    const int nPort = tavrel::stream::nServerPort(s);
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        Conn conn(nPort);
        ASSERT_TRUE(conn.bConnected());
        // The result is ignored on purpose: the server may answer and close before it has taken
        // the whole 20000-byte header, and the answer is what counts.
        conn.bSend(c.strRequest);
        auto r = optReadResponse(conn);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->nStatus, c.nStatus);
        // Only the closing is asserted. For the other cases nothing is checked about how long the
        // connection stays open.
        if (c.bClosed) {
            EXPECT_TRUE(conn.bReadToEof());
        }
    }
    // Still serving.
    auto r = optGet(nPort, "/stats.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
}

TEST_F(Stream, SlowDripRequestIsClosed) {
    ::setenv("TAVREL_STREAM_TIMEOUT_MS", "300", 1);
    // Made after the timeout variable is set, so that the server can pick up the 300 ms.
    auto s = source(64, 48);
    const int nPort = tavrel::stream::nServerPort(s);
    Conn conn(nPort);
    ASSERT_TRUE(conn.bConnected());
    // The request is 250 bytes long. At one byte about every 20 ms it would take some 5 seconds,
    // far beyond the 300 ms limit.
    const std::string request =
        "GET /stats.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(200, 'X') + ": y\r\n\r\n";
    std::size_t nSent = 0;
    bool bClosed = false;
    while (nSent < request.size() && !bClosed) {
        if (!conn.bSend(request.substr(nSent, 1))) break;
        ++nSent;
        // This wait both paces the drip and notices the close. The gaps of 20 ms are far shorter
        // than the limit, so a timer restarted by every byte would not fire; only a limit on the
        // whole request ends it.
        const auto r = conn.eReadSome(20ms);
        bClosed = r == Conn::Read::kEof || r == Conn::Read::kError;
    }
    EXPECT_LT(nSent, request.size()) << "the server waited for the whole drip";
    // The loop can also end on a failed send, which leaves bClosed false; reading to the end then
    // confirms the close.
    EXPECT_TRUE(bClosed || conn.bReadToEof());
    EXPECT_TRUE(conn.in().empty()) << "no answer to a request that never completed";
    auto r = optGet(nPort, "/stats.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
}

TEST_F(Stream, AbandonedStreamsNeitherKillTheProcessNorPinSessions) {
    // The application installs no handler: a SIGPIPE would end this process.
    ::signal(SIGPIPE, SIG_DFL);
    auto s = source(640, 480);
    const int nPort = tavrel::stream::nServerPort(s);
    std::vector<cv::Mat> grFrames;
    for (int i = 0; i < 4; ++i) grFrames.push_back(matNoise(640, 480, i));
    // The gap after each put keeps frames coming throughout the rounds, so connections break while
    // the server has data to write to them.
    Putter putter(s, grFrames, 8ms, Pace::kGap);
    for (int round = 0; round < 30; ++round) {
        StreamViewer v(nPort, "/stream.mjpg?compression=100", 4096);
        // Thirty rounds go through the three ways of leaving ten times each.
        switch (round % 3) {
            case 0:  // mid-frame, then a reset
                ASSERT_TRUE(v.bOpen());
                // The target is counted from what is already buffered, so at least 1000 new bytes
                // arrive. A noise JPEG of this size at full quality is far larger, so the break
                // falls in the middle of a frame.
                v.conn().bReadAtLeast(v.conn().in().size() + 1000);
                v.conn().vAbort();
                break;
            case 1:  // mid-frame, then a plain close
                ASSERT_TRUE(v.bOpen());
                v.conn().bReadAtLeast(v.conn().in().size() + 3000);
                v.conn().vClose();
                break;
            default:  // gone before reading anything
                v.conn().vAbort();
        }
    }
    // The one remaining connection is the request for the figures itself.
    EXPECT_TRUE(bStatsUntil(nPort, [](const auto& j) { return j["connections"] == 1; }))
        << "abandoned viewers are closed and forgotten";
    putter.nStop();
    auto r = optGet(nPort, "/snapshot.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200);
}

// ---- many viewers, one of them slow

TEST_F(Stream, SlowViewerDelaysNeitherPutFrameNorFastViewers) {
    constexpr int kFrames = 240;  // two seconds at 120 fps
    constexpr int kFast = 64;
    constexpr int kFullSize = 4;  // fast viewers on the slow viewer's own encoding
    auto s = source(640, 480);
    const int nPort = tavrel::stream::nServerPort(s);
    std::vector<cv::Mat> grFrames;
    for (int i = 0; i < 6; ++i) grFrames.push_back(matNoise(640, 480, i));

    // The slow viewer reads its header and then nothing while the frames are put.
    StreamViewer slow(nPort, "/stream.mjpg", 4096);
    ASSERT_TRUE(slow.bOpen());
    // Sized before any thread starts, and each thread appends only to its own entry, so no lock is
    // needed. The entries are read after the joins.
    std::vector<std::vector<std::uint64_t>> grSeqs(kFast);
    std::vector<std::thread> grThreads;
    std::atomic<int> nOpen{0};
    for (int i = 0; i < kFast; ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives them through the joins below.
        grThreads.emplace_back([&, i] {
            // From eight addresses: one client may hold only a share of the server.
            const std::string strFrom = "127.0.0." + std::to_string(10 + i % 8);
            StreamViewer v(nPort,
                           i < kFullSize ? "/stream.mjpg" : "/stream.mjpg?resolution=160x120", 0,
                           "127.0.0.1", strFrom.c_str());
            // A viewer that cannot connect just leaves. The comparison of nOpen with kFast after
            // the joins reports it.
            if (!v.bOpen()) return;
            ++nOpen;
            // Ends at the last frame's number, or when no part arrives in time, so a stalled
            // stream cannot hang the join.
            while (auto part = v.optNext()) {
                grSeqs[static_cast<std::size_t>(i)].push_back(part->u64Seq);
                if (part->u64Seq == kFrames) break;
            }
        });
    }
    // All 64 fast viewers and the slow one must be listed before the first put, or some would miss
    // early frames for a reason unrelated to the slow viewer.
    ASSERT_TRUE(bStatsUntil(nPort, [&](const auto& j) { return nStreamViewers(j) == kFast + 1; }));

    const auto tpStart = Clock::now();
    for (int k = 0; k < kFrames; ++k) {
        // Times are counted from the start, so one late put does not shift the later ones; 240
        // periods of 8333 us make just under two seconds.
        std::this_thread::sleep_until(tpStart + k * 8333us);
        s.PutFrame(grFrames[static_cast<std::size_t>(k) % grFrames.size()]);
    }
    // Every frame was put while the slow viewer read nothing at all.
    EXPECT_TRUE(slow.conn().in().empty());
    for (auto& t : grThreads) t.join();
    EXPECT_EQ(nOpen, kFast);

    for (int i = 0; i < kFast; ++i) {
        const auto& seqs = grSeqs[static_cast<std::size_t>(i)];
        SCOPED_TRACE("fast viewer " + std::to_string(i));
        ASSERT_FALSE(seqs.empty());
        EXPECT_EQ(seqs.back(), static_cast<std::uint64_t>(kFrames)) << "up to date at the end";
        // Sorted with no equal neighbours means strictly increasing: no frame comes twice and none
        // comes after a newer one.
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()) &&
                    std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end());
        // Loose, as sanitizer builds on a loaded two-core machine serve 64 viewers much slower;
        // an idle machine delivers every frame to every fast viewer. A viewer held up behind the
        // slow one would get a frame or two.
        EXPECT_GE(seqs.size(), static_cast<std::size_t>(kFrames / 24));
    }

    // The slow viewer now catches up: a few frames that were under way, then the latest one,
    // with the frames in between skipped rather than queued.
    std::vector<std::uint64_t> slowSeqs;
    while (auto part = slow.optNext()) {
        slowSeqs.push_back(part->u64Seq);
        if (part->u64Seq == kFrames) break;
    }
    ASSERT_FALSE(slowSeqs.empty());
    EXPECT_EQ(slowSeqs.back(), static_cast<std::uint64_t>(kFrames));
    // Fewer than 60 of the 240 frames. A server that queued everything for the slow viewer would
    // deliver nearly all of them here.
    EXPECT_LT(slowSeqs.size(), static_cast<std::size_t>(kFrames / 4));
    auto j = jStatsOnce(nPort, [](const auto& jSeen) { return jSeen["frames_put"] == kFrames; });
    EXPECT_EQ(j["frames_put"], kFrames);
    // Two encodings are in use, the full size and 160x120, so at most 480. It is an upper bound
    // because a frame may be overtaken before it is encoded.
    EXPECT_LE(j["frames_encoded"].get<int>(), 2 * kFrames);
}

// ---- a real browser

// Runs argv with output to logPath, in a process group of its own so that a browser and all
// its helpers can be killed together; returns the exit status, or -1 if it had to be killed.
int nRun(const std::vector<std::string>& argv, const std::filesystem::path& logPath,
         Clock::duration timeout) {
    // Holds pointers into argv's strings, so argv must stay unchanged until the spawn. The list
    // has to end with a null pointer.
    std::vector<char*> grArgs;
    for (const auto& a : argv) grArgs.push_back(const_cast<char*>(a.c_str()));
    grArgs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order they were added: output is opened on the log first, then
    // errors are made a copy of it, so both append to one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's own pid. That is what lets kill(-pid)
    // reach the child together with the helpers that stay in its group.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, grArgs[0], &actions, &attr, grArgs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // A program that could not be started gives -2, which keeps it apart from the -1 of a run that
    // was killed.
    if (rc != 0) return -2;
    const auto tpEnd = Clock::now() + timeout;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 50 ms until
    // it exits or the time is up. After a kill the second, blocking waitpid collects the child so
    // that no zombie stays.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > tpEnd) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid, SIGKILL);  // helpers left behind by the browser
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TempDir {
    TempDir() {
        // mkdtemp replaces the six X in place, so it needs a writable string. If it fails, path
        // stays empty, which callers must check.
        std::string t = (std::filesystem::temp_directory_path() / "stream-browser-XXXXXX").string();
        if (::mkdtemp(t.data()) != nullptr) path = t;
    }
    ~TempDir() {
        // The error_code form keeps remove_all from throwing out of a destructor when a file
        // cannot be removed.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// Binary greyscale PGM as ImageMagick writes it.
cv::Mat matReadPgm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace in
    // general would swallow leading pixels whose values happen to be whitespace codes.
    in.get();
    if (!in || magic != "P5" || maxval != 255 || w <= 0 || h <= 0) return {};
    cv::Mat m(h, w, CV_8UC1);
    // A newly made Mat has no gaps between rows, so one read fills it: one byte per pixel, width
    // times height in total. A short file sets the stream's fail state and the result is an empty
    // Mat.
    in.read(reinterpret_cast<char*>(m.data), static_cast<std::streamsize>(m.total()));
    return in ? m : cv::Mat();
}

TEST_F(Stream, BrowserDrawsTheStreamOnThePage) {
    const std::string chromium = "/usr/bin/chromium";
    std::string convert;
    // The first executable in the list is used; later ones are ignored once convert is set.
    for (const char* p : {"/usr/bin/convert-im6.q16", "/usr/bin/convert", "/usr/bin/magick"}) {
        if (::access(p, X_OK) == 0 && convert.empty()) convert = p;
    }
    // A missing tool fails the test instead of skipping it, so the browser check cannot silently
    // drop out.
    ASSERT_EQ(::access(chromium.c_str(), X_OK), 0)
        << "install the test tools: scripts/deps.sh test";
    ASSERT_FALSE(convert.empty()) << "install the test tools: scripts/deps.sh test";

    // A checkerboard of 80-pixel cells: white cells exist nowhere else on the page.
    constexpr int kW = 640, kH = 400, kCell = 80;
    cv::Mat board(kH, kW, CV_8UC1);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Cell (0,0) is black and its neighbours are white: x = 80, y = 0 gives (1 + 0) % 2 =
            // 1, so 255. The board has 8 by 5 cells.
            board.at<std::uint8_t>(y, x) = ((x / kCell + y / kCell) % 2) ? 255 : 0;
        }
    }
    auto s = source(kW, kH);
    const int nPort = tavrel::stream::nServerPort(s);
    // The same board is put again and again, so the screenshot shows it whatever frame the browser
    // has reached.
    Putter putter(s, {board}, 33ms, Pace::kGap);

    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const auto shot = dir.path / "shot.png";
    std::vector<std::string> argv = {
        chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--hide-scrollbars", "--force-device-scale-factor=1", "--window-size=800,600",
        "--user-data-dir=" + (dir.path / "profile").string(), "--screenshot=" + shot.string(),
        // the stream never ends loading; take the picture anyway
        "--timeout=3000"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");  // the sandbox refuses to run as root
    argv.push_back("http://127.0.0.1:" + std::to_string(nPort) + "/");
    const auto log = dir.path / "browser.log";
    const int rc = nRun(argv, log, 90s);
    putter.nStop();
    // Reads the log only when called, which the assertion below does just when it fails.
    auto logText = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(std::filesystem::exists(shot)) << "exit " << rc << "\n" << logText();

    const auto pgm = dir.path / "shot.pgm";
    // Converted to 8-bit grey because matReadPgm accepts only binary PGM with a maximum of 255.
    ASSERT_EQ(nRun({convert, shot.string(), "-colorspace", "Gray", "-depth", "8", pgm.string()},
                   dir.path / "convert.log", 60s),
              0);
    const cv::Mat page = matReadPgm(pgm);
    ASSERT_FALSE(page.empty());

    // Where the white cells are is where the image was drawn.
    cv::Mat white = page >= 230;
    // White cells touch all four edges of the board, for example (1,0), (0,1), (7,0) and (1,4), so
    // their bounding box is the whole picture although the top left cell is black.
    const cv::Rect box = cv::boundingRect(white);
    // A few pixels of tolerance allow for JPEG smoothing at the borders, where grey may fall below
    // 230.
    EXPECT_NEAR(box.width, kW, 3) << box;
    EXPECT_NEAR(box.height, kH, 3) << box;
    for (int cy = 0; cy < kH / kCell; ++cy) {
        for (int cx = 0; cx < kW / kCell; ++cx) {
            // Samples the centre of each cell, away from blurred edges. Cell (1,0) is read at 120
            // right and 40 down from the corner of the box.
            const int v = page.at<std::uint8_t>(box.y + cy * kCell + kCell / 2,
                                                box.x + cx * kCell + kCell / 2);
            // The same parity rule that drew the board, so a shifted, mirrored or wrongly scaled
            // picture puts black where white is due.
            const bool bWhite = (cx + cy) % 2 == 1;
            EXPECT_EQ(v > 128, bWhite) << "cell " << cx << "," << cy << " = " << v;
        }
    }
}

}  // namespace
