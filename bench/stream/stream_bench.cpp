// Speed of the stream server on 1280x800 greyscale frames, each figure a ratio against a baseline
// measured in the same run. Viewers that only count CPU run in a child process (this program
// started again with --viewers), so that their reading is not charged to the server.
//
//   stream_bench [--quick]                       all figures
//   stream_bench --viewers N PORT                child: N stream viewers that read and discard
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bench_util.h"
#include "jpeg.h"

namespace {

using namespace streambench;
using namespace std::chrono_literals;

// Frame geometry shared by all the figures. A grey frame is 1280 * 800 = 1,024,000 bytes, read in
// one block by memcpy and with a row pitch of kW by the raw encoder, so the rows must lie without
// padding. Some printed headings spell out 1280x800 and have to change along with these constants.
constexpr int kW = 1280;
constexpr int kH = 800;

// Frames like a camera's (see bench_util.h).
std::vector<cv::Mat> grMakeFrames(int n) { return grCameraFrames(n, kW, kH, 23, 3); }

// Takes the vector by value because it sorts it; the caller's samples keep their order. The index
// is p * size rounded down, so three samples at 0.5 give 1.5, then index 1, the middle one. The
// min keeps p = 1 inside the vector. At least one sample is required.
double dPercentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double dMean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Counts the calling thread alone, so it suits work done synchronously on that thread, such as the
// tjCompress2 loop in dRawRate. Work handed to other threads needs dCpuOfThread or dCpuSelf.
double dCpuThread() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The empty asm statement tells the compiler that the memory behind p may be read. Without it the
// memcpy being timed could be removed, because nothing else looks at its destination.
void vKeep(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// ---- figures

struct Figures {
    double dPutRatio = 0, dPutRatioWatched = 0;
    double dPutP99Ratio = 0, dPutP99RatioWatched = 0;
    // Zero in dFfmpegCpuPerFrame means "not measured": vFfmpeg leaves it so when ffmpeg is absent,
    // and main then omits the lines that would divide by it.
    double dEncodeRatio = 0, dEncoderCpuPerFrame = 0, dLibCpuPerFrame1 = 0, dFfmpegCpuPerFrame = 0;
    double dCpuRatio32 = 0;
};

void vPutFrameVsMemcpy(const std::vector<cv::Mat>& grFrames, int nIter, Figures& fig) {
    std::printf("\n1. PutFrame against memcpy of the same frame (%d calls each, interleaved)\n",
                nIter);
    for (int nViewers : {0, 1}) {
        cs::CvSource s = frc::CameraServer::PutVideo("Vision", kW, kH);
        const int nPort = tavrel::stream::nServerPort(s);
        std::unique_ptr<ViewerProcess> viewers;
        if (nViewers > 0) {
            viewers = std::make_unique<ViewerProcess>(nViewers, nPort);
            bWaitViewers(nPort, 1);
        }
        std::vector<std::uint8_t> dst(static_cast<std::size_t>(kW) * kH);
        std::vector<double> grPut, grCopy;
        const std::size_t nF = grFrames.size();
        // The first 50 rounds are run but not recorded, so exactly nIter samples of each kind
        // remain: 2000 asked for means 2050 rounds. With 30 frames the copy is half a set away
        // from the put, so round 0 puts frame 0 and copies frame 15.
        for (int i = 0; i < nIter + 50; ++i) {
            // Different frames, in alternating order: neither call finds its source in the cache
            // because the other one just read it.
            cv::Mat& fPut = const_cast<cv::Mat&>(grFrames[static_cast<std::size_t>(i) % nF]);
            const cv::Mat& fCopy = grFrames[(static_cast<std::size_t>(i) + nF / 2) % nF];
            double dPut = 0, dCopy = 0;
            auto vTimePut = [&] {
                auto t0 = Clock::now();
                s.PutFrame(fPut);
                dPut = dSeconds(Clock::now() - t0) * 1e6;
            };
            auto vTimeCopy = [&] {
                auto t0 = Clock::now();
                std::memcpy(dst.data(), fCopy.data, dst.size());
                vKeep(dst.data());
                dCopy = dSeconds(Clock::now() - t0) * 1e6;
            };
            if (i % 2 == 0) {
                vTimePut();
                vTimeCopy();
            } else {
                vTimeCopy();
                vTimePut();
            }
            if (i >= 50) {  // warm-up first
                grPut.push_back(dPut);
                grCopy.push_back(dCopy);
            }
            if (nViewers > 0) std::this_thread::sleep_for(2ms);  // let the encoder run alongside
        }
        // Median over median, so a few calls interrupted by the scheduler hardly move the ratio.
        // Such outliers show up in the p99 figures instead, which get a ratio of their own.
        const double dRatio = dPercentile(grPut, 0.5) / dPercentile(grCopy, 0.5);
        std::printf(
            "   %s: PutFrame p50 %.1f us mean %.1f us p99 %.1f us | memcpy p50 %.1f us mean "
            "%.1f us p99 %.1f us | ratio p50 %.2fx mean %.2fx\n",
            nViewers ? "1 viewer " : "unwatched", dPercentile(grPut, 0.5), dMean(grPut),
            dPercentile(grPut, 0.99), dPercentile(grCopy, 0.5), dMean(grCopy),
            dPercentile(grCopy, 0.99), dRatio, dMean(grPut) / dMean(grCopy));
        (nViewers ? fig.dPutRatioWatched : fig.dPutRatio) = dRatio;
        (nViewers ? fig.dPutP99RatioWatched : fig.dPutP99Ratio) =
            dPercentile(grPut, 0.99) / dPercentile(grCopy, 0.99);
    }
}

// Frames per CPU second of raw libjpeg-turbo: one compressor, one worst-case buffer, the same
// call our encoder makes.
double dRawRate(const std::vector<cv::Mat>& grFrames, double dRunSeconds, double& dBytes) {
    tjhandle h = tjInitCompress();
    // The worst-case size is needed because TJFLAG_NOREALLOC forbids the library to enlarge the
    // buffer. It also keeps allocation out of the timed loop.
    unsigned long nCap = tjBufSize(kW, kH, TJSAMP_GRAY);
    unsigned char* pBuf = tjAlloc(static_cast<int>(nCap));
    std::size_t nBytes = 0;
    int n = 0;
    const double dCpu0 = dCpuThread();
    const auto tp0 = Clock::now();
    while (dSeconds(Clock::now() - tp0) < dRunSeconds) {
        const cv::Mat& f = grFrames[static_cast<std::size_t>(n) % grFrames.size()];
        // tjCompress2 reads the capacity from nSize and writes the JPEG's length back into it. It
        // must be set again for each frame, or the next call would take the last picture's size
        // for the capacity.
        unsigned long nSize = nCap;
        tjCompress2(h, f.data, kW, kW, kH, TJPF_GRAY, &pBuf, &nSize, TJSAMP_GRAY, 80,
                    TJFLAG_NOREALLOC);
        nBytes += nSize;
        ++n;
    }
    const double dCpu = dCpuThread() - dCpu0;
    tjFree(pBuf);
    tjDestroy(h);
    dBytes = static_cast<double>(nBytes) / n;
    // Wall time only decides when the loop stops; the rate divides by CPU time, so moments when
    // this thread was not scheduled do not count against the encoder.
    return n / dCpu;
}

// Frames per CPU second of the library's encoder thread, fed faster than it encodes, with a
// viewer watching.
double dOursRate(const std::vector<cv::Mat>& grFrames, double dRunSeconds) {
    cs::CvSource s = frc::CameraServer::PutVideo("Vision", kW, kH);
    const int nPort = tavrel::stream::nServerPort(s);
    ViewerProcess viewer(1, nPort);
    bWaitViewers(nPort, 1);
    for (int i = 0; i < 20; ++i) {  // warm-up
        s.PutFrame(const_cast<cv::Mat&>(grFrames[static_cast<std::size_t>(i) % grFrames.size()]));
        std::this_thread::sleep_for(5ms);
    }
    const std::uint64_t nEnc0 = jStats(nPort)["frames_encoded"];
    const double dEnc0 = dCpuOfThreads("stream-encode");
    const auto tp1 = Clock::now();
    for (int i = 0; dSeconds(Clock::now() - tp1) < dRunSeconds; ++i) {
        s.PutFrame(const_cast<cv::Mat&>(grFrames[static_cast<std::size_t>(i) % grFrames.size()]));
        std::this_thread::sleep_for(1ms);
    }
    const double dCpu = dCpuOfThreads("stream-encode") - dEnc0;
    const std::uint64_t n = jStats(nPort)["frames_encoded"].get<std::uint64_t>() - nEnc0;
    return static_cast<double>(n) / dCpu;
}

void vEncoderVsRaw(const std::vector<cv::Mat>& grFrames, double dRunSeconds, Figures& fig) {
    std::printf(
        "\n2a. Encoder throughput against raw libjpeg-turbo, one core, quality 80 "
        "(best of 3 alternating runs of %.1f s)\n",
        dRunSeconds);
    double dRaw = 0, dOurs = 0, dBytes = 0;
    // Raw and library runs alternate so that a change in clock speed or load touches both sides.
    // The best run of each is kept, since disturbance from outside mostly makes a run slower.
    for (int rep = 0; rep < 3; ++rep) {
        const double r = dRawRate(grFrames, dRunSeconds, dBytes);
        const double o = dOursRate(grFrames, dRunSeconds);
        std::printf("   run %d: raw %.0f, ours %.0f frames per CPU second\n", rep + 1, r, o);
        dRaw = std::max(dRaw, r);
        dOurs = std::max(dOurs, o);
    }
    std::printf(
        "   raw libjpeg-turbo %.0f, our encoder thread %.0f frames per CPU second, %.0f "
        "bytes per frame; ratio ours/raw %.2fx\n",
        dRaw, dOurs, dBytes, dOurs / dRaw);
    fig.dEncodeRatio = dOurs / dRaw;
    // The reciprocal turns a rate into a cost: 500 frames per CPU second would be 0.002 s, or 2
    // ms, per frame. This is the form compared with ffmpeg in the summary.
    fig.dEncoderCpuPerFrame = 1.0 / dOurs;
}

// CPU of one ffmpeg run on n frames piped in as raw grey video; output size per frame in nBytes.
double dFfmpegCpu(const std::vector<cv::Mat>& grFrames, int n, int nQscale, double& dBytes) {
    return dFfmpegEncodeCpu({"-c:v", "mjpeg", "-q:v", std::to_string(nQscale), "-f", "mjpeg"},
                            "mjpg", kW, kH, 30, grFrames, n, dBytes);
}

void vFfmpeg(const std::vector<cv::Mat>& grFrames, int nFrames, Figures& fig) {
    std::printf(
        "\n2b. CPU per frame against ffmpeg's MJPEG encoder (user+sys of the child; "
        "ffmpeg -f rawvideo -pix_fmt gray -s 1280x800 -i pipe:0 -c:v mjpeg -q:v Q)\n");
    if (access("/usr/bin/ffmpeg", X_OK) != 0) {
        std::printf("   ffmpeg not installed: scripts/deps.sh bench\n");
        return;
    }
    // Start-up costs cancel out in the difference of a short and a long run.
    for (int q : {2, 3}) {
        // With nFrames = 200 the runs encode 10 and 210 frames. Both pay the same start-up, so (c2
        // - c1) / 200 is left with the cost of the 200 extra frames. dB1 is needed only for the
        // call; the size printed comes from the long run.
        double dB1 = 0, dB2 = 0;
        const double c1 = dFfmpegCpu(grFrames, 10, q, dB1);
        const double c2 = dFfmpegCpu(grFrames, 10 + nFrames, q, dB2);
        const double dPer = (c2 - c1) / nFrames;
        std::printf(
            "   ffmpeg -q:v %d: %.2f ms CPU per frame (%.2f ms with start-up over %d "
            "frames), %.0f bytes per frame\n",
            q, dPer * 1e3, c2 / (10 + nFrames) * 1e3, 10 + nFrames, dB2);
        // The cheaper setting is the one to beat.
        if (fig.dFfmpegCpuPerFrame == 0 || dPer < fig.dFfmpegCpuPerFrame) {
            fig.dFfmpegCpuPerFrame = dPer;
        }
    }
}

double dCpuPerPublishedFrame(const std::vector<cv::Mat>& grFrames, int nViewers, double dSecondsRun,
                             int nFps) {
    cs::CvSource s = frc::CameraServer::PutVideo("Vision", kW, kH);
    const int nPort = tavrel::stream::nServerPort(s);
    ViewerProcess viewers(nViewers, nPort);
    bWaitViewers(nPort, static_cast<std::size_t>(nViewers));
    const auto period = std::chrono::duration_cast<Clock::duration>(1s) / nFps;
    int k = 0;
    vPutPaced(s, grFrames, period, 0.5, k);  // warm-up
    std::this_thread::sleep_for(100ms);
    auto j0 = jStats(nPort);
    const double dCpu0 = dCpuSelf();
    const double dEnc0 = dCpuOfThreads("stream-encode");
    const double dHttp0 = dCpuOfThreads("stream-http");
    vPutPaced(s, grFrames, period, dSecondsRun, k);
    std::this_thread::sleep_for(100ms);  // the last frame's sends
    const double dCpu = dCpuSelf() - dCpu0;
    const double dEnc = dCpuOfThreads("stream-encode") - dEnc0;
    const double dHttp = dCpuOfThreads("stream-http") - dHttp0;
    auto j1 = jStats(nPort);
    const double nPut = j1["frames_put"].get<double>() - j0["frames_put"].get<double>();
    const double nSent = j1["frames_sent"].get<double>() - j0["frames_sent"].get<double>();
    const double nEnc = j1["frames_encoded"].get<double>() - j0["frames_encoded"].get<double>();
    std::printf(
        "   %2d viewers: %.0f frames put at %d fps, %.0f encoded, %.1f%% of the frames "
        "reached every viewer, %.2f ms CPU per published frame (encoder thread %.2f, http "
        "thread %.2f)\n",
        nViewers, nPut, nFps, nEnc, 100.0 * nSent / (nPut * nViewers), dCpu / nPut * 1e3,
        dEnc / nPut * 1e3, dHttp / nPut * 1e3);
    return dCpu / nPut;
}

void vViewersCpu(const std::vector<cv::Mat>& grFrames, double dRun, Figures& fig) {
    std::printf(
        "\n3. Server CPU per published frame (whole process: PutFrame, encoder, HTTP; the "
        "viewers run in a child process; median of 3 alternating runs of %.1f s)\n",
        dRun);
    std::vector<double> grC1, grC32;
    for (int rep = 0; rep < 3; ++rep) {
        grC1.push_back(dCpuPerPublishedFrame(grFrames, 1, dRun, 30));
        grC32.push_back(dCpuPerPublishedFrame(grFrames, 32, dRun, 30));
    }
    // With three samples the 0.5 percentile is index 1, the true median, so one disturbed run on
    // either side does not reach the ratio.
    const double c1 = dPercentile(grC1, 0.5);
    const double c32 = dPercentile(grC32, 0.5);
    fig.dLibCpuPerFrame1 = c1;
    fig.dCpuRatio32 = c32 / c1;
    std::printf("   median: 1 viewer %.2f ms, 32 viewers %.2f ms; ratio 32/1: %.2fx\n", c1 * 1e3,
                c32 * 1e3, fig.dCpuRatio32);
}

void vLatency(const std::vector<cv::Mat>& grFrames, int nFrames) {
    std::printf(
        "\n4. Latency from PutFrame to the last byte of that frame at a loopback viewer "
        "(%d frames at 30 fps)\n",
        nFrames);
    // The measuring viewer below comes on top of these, so the cases are 1 and 32 viewers in
    // total.
    for (int nOthers : {0, 31}) {
        cs::CvSource s = frc::CameraServer::PutVideo("Vision", kW, kH);
        const int nPort = tavrel::stream::nServerPort(s);
        std::unique_ptr<ViewerProcess> others;
        if (nOthers > 0) {
            others = std::make_unique<ViewerProcess>(nOthers, nPort);
            bWaitViewers(nPort, static_cast<std::size_t>(nOthers));
        }
        StreamViewer viewer(nPort, "/stream.mjpg");
        if (!viewer.bOpen()) return;
        // Indexed directly by sequence number, hence one slot more than there are frames; slot 0
        // gets no put time. The pairing relies on the i-th PutFrame of this source arriving with
        // u64Seq equal to i.
        std::vector<Clock::time_point> grPut(static_cast<std::size_t>(nFrames) + 1);
        std::vector<Clock::time_point> grGot(static_cast<std::size_t>(nFrames) + 1);
        // Receives in parallel with the puts, since reading afterwards would add waiting time to
        // the ages. It ends at the last frame's number, or when optNext returns nothing. grGot is
        // written only here and read only after the join, so it needs no lock.
        std::thread reader([&] {
            while (auto part = viewer.optNext(5s)) {
                const auto tp = Clock::now();
                if (part->u64Seq <= static_cast<std::uint64_t>(nFrames)) grGot[part->u64Seq] = tp;
                if (part->u64Seq == static_cast<std::uint64_t>(nFrames)) break;
            }
        });
        const auto tp0 = Clock::now();
        for (int i = 1; i <= nFrames; ++i) {
            std::this_thread::sleep_until(tp0 + i * 33333us);
            // Taken before the call, so the time spent inside PutFrame is part of the latency.
            grPut[static_cast<std::size_t>(i)] = Clock::now();
            s.PutFrame(
                const_cast<cv::Mat&>(grFrames[static_cast<std::size_t>(i) % grFrames.size()]));
        }
        reader.join();
        std::vector<double> grMs;
        for (int i = 1; i <= nFrames; ++i) {
            // A slot still at its default value belongs to a frame that never reached this viewer.
            // It is left out of the percentiles, and the printed "measured" count shows how many
            // remain.
            if (grGot[static_cast<std::size_t>(i)] != Clock::time_point()) {
                grMs.push_back(dSeconds(grGot[static_cast<std::size_t>(i)] -
                                        grPut[static_cast<std::size_t>(i)]) *
                               1e3);
            }
        }
        if (grMs.empty()) continue;
        std::printf(
            "   %2d viewers: %zu of %d frames measured, p50 %.2f ms, p99 %.2f ms, max "
            "%.2f ms\n",
            nOthers + 1, grMs.size(), nFrames, dPercentile(grMs, 0.5), dPercentile(grMs, 0.99),
            *std::max_element(grMs.begin(), grMs.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before anything else, so the child neither prints the banner nor starts any
    // measurement of its own.
    if (argc == 4 && std::strcmp(argv[1], "--viewers") == 0) {
        return nViewerMain(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    const bool bQuick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    signal(SIGPIPE, SIG_IGN);  // our own viewers' sockets; the library needs no such help
    // Set before the first PutVideo, and the final 1 replaces a value inherited from the shell. No
    // port number is assumed anywhere: each figure asks nServerPort for the one in use.
    setenv(tavrel::stream::kPortVariable, "0", 1);
    std::printf("stream_bench: 1280x800 greyscale, quality 80, %u hardware threads\n",
                std::thread::hardware_concurrency());
    const auto grFrames = grMakeFrames(30);
    Figures fig;
    vPutFrameVsMemcpy(grFrames, bQuick ? 300 : 2000, fig);
    vEncoderVsRaw(grFrames, bQuick ? 0.5 : 2.0, fig);
    vFfmpeg(grFrames, bQuick ? 30 : 200, fig);
    vViewersCpu(grFrames, bQuick ? 1.0 : 5.0, fig);
    vLatency(grFrames, bQuick ? 60 : 300);

    // The goals in brackets are text for the reader. Nothing compares the figures with them, and
    // the exit status is 0 either way.
    std::printf("\nSummary (goal in brackets)\n");
    std::printf(
        "   PutFrame / memcpy, p50:              %.2fx unwatched, %.2fx watched  [<= 1.5x]\n",
        fig.dPutRatio, fig.dPutRatioWatched);
    std::printf("   PutFrame / memcpy, p99:              %.2fx unwatched, %.2fx watched\n",
                fig.dPutP99Ratio, fig.dPutP99RatioWatched);
    std::printf("   encoder / raw libjpeg-turbo:         %.2fx  [>= 0.9x]\n", fig.dEncodeRatio);
    if (fig.dFfmpegCpuPerFrame > 0) {
        std::printf(
            "   encoder CPU / ffmpeg CPU per frame:  %.2fx (%.2f ms vs %.2f ms)  [<= 0.5x]\n",
            fig.dEncoderCpuPerFrame / fig.dFfmpegCpuPerFrame, fig.dEncoderCpuPerFrame * 1e3,
            fig.dFfmpegCpuPerFrame * 1e3);
        std::printf("   whole server CPU (1 viewer) / ffmpeg: %.2fx (%.2f ms)\n",
                    fig.dLibCpuPerFrame1 / fig.dFfmpegCpuPerFrame, fig.dLibCpuPerFrame1 * 1e3);
    }
    std::printf("   CPU per frame, 32 viewers / 1:       %.2fx  [<= 1.3x]\n", fig.dCpuRatio32);
    return 0;
}
