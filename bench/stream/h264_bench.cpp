// The stream library's H.264 output at 1280x800 greyscale, 60 fps, 2 Mbit/s, each figure a ratio
// against a baseline measured in the same run:
//   1. the encoder's CPU per frame against ffmpeg -c:v libx264 with the same settings on the
//      same frames (raw grey piped in);
//   2. the bitrate a receiver gets against the setting, and the largest frame;
//   3. the whole library's CPU per frame with one MJPEG viewer, with the H.264 output on against
//      off.
// MJPEG viewers run in a child process (this program again with --viewers), so that their
// reading is not charged to the library.
//
//   stream_h264_bench [--quick]
//   stream_h264_bench --viewers N PORT        child: N stream viewers that read and discard
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "bench_util.h"
#include "h264_encoder.h"
#include "settings.h"

namespace {

using namespace streambench;
using namespace std::chrono_literals;

constexpr int kW = 1280;
constexpr int kH = 800;
constexpr int kFps = 60;
constexpr long kBitrate = 2000000;
constexpr int kKeyframeFrames = 2 * kFps;  // the library's IDR every 2 s

// Frames like a camera's (see bench_util.h).
std::vector<cv::Mat> grMakeFrames(int n) { return grCameraFrames(n, kW, kH, 7, 2); }

// ---- 1. the encoder against ffmpeg

struct EncoderFigures {
    double dCpuPerFrame = 0;
    double dBytesPerFrame = 0;
};

// The encoder is constructed once, outside the timed calls, so its construction is not charged to
// the frames. The frames are used in turn when n exceeds their number, as in the ffmpeg run, so
// both sides see the same pictures in the same order.
EncoderFigures ours(const std::vector<cv::Mat>& grFrames, int n) {
    tavrel::stream::H264Params params;
    params.strEncoder = "libx264";
    params.nWidth = kW;
    params.nHeight = kH;
    params.nFps = kFps;
    params.nBitrate = kBitrate;
    params.nKeyframeFrames = kKeyframeFrames;
    // The library's default thread count, also passed to ffmpeg, so that both sides run with the
    // same threading.
    params.nThreads = tavrel::stream::Settings().nH264EncoderThreads;
    tavrel::stream::H264Encoder encoder(params);
    std::vector<std::uint8_t> grAu;
    double dCpuSum = 0;
    double dBytes = 0;
    for (int i = 0; i < n; ++i) {
        const cv::Mat& f = grFrames[static_cast<std::size_t>(i) % grFrames.size()];
        // Every thread of the process: the encoder's own threads are idle between calls.
        const double d0 = dCpuSelf();
        encoder.vEncode(f.data, f.step, false, grAu);
        dCpuSum += dCpuSelf() - d0;
        dBytes += static_cast<double>(grAu.size());
    }
    return {dCpuSum / n, dBytes / n};
}

// ffmpeg with the same settings, fed the same frames as raw grey through a pipe.
double dFfmpegCpu(const std::vector<cv::Mat>& grFrames, int n, double& dBytes) {
    const std::vector<std::string> encode = {
        "-pix_fmt",    "yuv420p",
        "-c:v",        "libx264",
        "-preset",     "ultrafast",
        "-tune",       "zerolatency",
        "-profile:v",  "baseline",
        "-b:v",        std::to_string(kBitrate),
        "-maxrate",    std::to_string(kBitrate),
        "-bufsize",    std::to_string(kBitrate / 8),
        "-g",          std::to_string(kKeyframeFrames),
        "-bf",         "0",
        "-threads",    std::to_string(tavrel::stream::Settings().nH264EncoderThreads),
        "-forced-idr", "1",
        "-f",          "h264"};
    return dFfmpegEncodeCpu(encode, "h264", kW, kH, kFps, grFrames, n, dBytes);
}

// dRatio is written only after all three rounds succeed. If ffmpeg is absent or fails it keeps the
// caller's value, and main leaves the summary line out when that is 0.
void vEncoder(const std::vector<cv::Mat>& grFrames, int nFrames, double& dRatio) {
    std::printf(
        "\n1. Encoder CPU per frame against ffmpeg -pix_fmt yuv420p -c:v libx264 (-preset "
        "ultrafast -tune "
        "zerolatency -profile:v baseline -b:v 2M -maxrate 2M -bufsize 250k -g %d -bf 0 -threads "
        "%d), %d "
        "frames, 3 rounds, best of each\n",
        kKeyframeFrames, tavrel::stream::Settings().nH264EncoderThreads, nFrames);
    if (access("/usr/bin/ffmpeg", X_OK) != 0) {
        std::printf("   ffmpeg not installed: scripts/deps.sh bench\n");
        return;
    }
    double dOurs = 1e9, dTheirs = 1e9, dOurBytes = 0, dTheirBytes = 0;
    for (int nRound = 0; nRound < 3; ++nRound) {
        const EncoderFigures f = ours(grFrames, nFrames);
        // The minimum is kept because other load on the machine tends to add to a round's CPU
        // time. The byte counts are not minimised: the last round's values stand.
        dOurs = std::min(dOurs, f.dCpuPerFrame);
        dOurBytes = f.dBytesPerFrame;
        // Start-up costs cancel out in the difference of a short and a long run.
        double dB1 = 0, dB2 = 0;
        // With 600 frames the runs are 10 and 610 long, and (c2 - c1) / 600 leaves the cost of the
        // extra frames without process start and encoder set-up.
        const double c1 = dFfmpegCpu(grFrames, 10, dB1);
        const double c2 = dFfmpegCpu(grFrames, 10 + nFrames, dB2);
        if (c1 < 0 || c2 < 0) {
            std::printf("   ffmpeg failed\n");
            return;
        }
        dTheirs = std::min(dTheirs, (c2 - c1) / nFrames);
        dTheirBytes = dB2;
    }
    dRatio = dOurs / dTheirs;
    std::printf("   ours %.2f ms, ffmpeg %.2f ms CPU per frame: %.2fx  [goal <= 1.1x]\n",
                dOurs * 1e3, dTheirs * 1e3, dRatio);
    // Bytes per frame become a rate through 8 bits and 60 frames a second: about 4167 bytes a
    // frame is 2 Mbit/s.
    std::printf(
        "   bytes per frame: ours %.0f (%.2f Mbit/s at %d fps), ffmpeg %.0f (%.2f Mbit/s)\n",
        dOurBytes, dOurBytes * 8 * kFps / 1e6, kFps, dTheirBytes, dTheirBytes * 8 * kFps / 1e6);
}

// ---- 2 and 3: through the library

// Takes the RTP stream: bytes a second and the largest frame (by the marker bit).
class Sink {
public:
    // RTP goes to a port the kernel picks and RTCP to the next one up, by convention. If that
    // neighbour is taken, the RTP socket is dropped and a new pair is tried, up to 50 times. The
    // thread starts last, when both descriptors are set.
    Sink() {
        for (int nTry = 0; nTry < 50 && m_nRtcp < 0; ++nTry) {
            if (m_nRtp >= 0) close(m_nRtp);
            m_nRtp = nBind(0);
            m_nRtcp = nBind(nPortOf(m_nRtp) + 1);
        }
        m_th = std::thread([this] { vRun(); });
    }
    // The thread must be joined before the sockets are closed, as it polls them until it sees the
    // flag. Its 20 ms poll timeout keeps the wait short when no packets arrive.
    ~Sink() {
        m_bStop = true;
        m_th.join();
        close(m_nRtp);
        close(m_nRtcp);
    }
    int nPort() const { return nPortOf(m_nRtp); }
    // Runs while the receiver thread is counting. The size of the frame in progress is local to
    // that thread and is not cleared, so a frame that straddles the reset still counts in full
    // towards the maximum.
    void vReset() {
        m_u64Bytes = 0;
        m_u64MaxFrame = 0;
    }
    std::uint64_t u64Bytes() const { return m_u64Bytes.load(); }
    std::uint64_t u64MaxFrame() const { return m_u64MaxFrame.load(); }

private:
    static int nBind(int nPort) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(nPort));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Asks the kernel for the port in use, which is the only way to learn it after binding to port
    // 0.
    static int nPortOf(int fd) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    void vRun() {
        // Large enough for any UDP datagram, so no packet is cut short and undercounted.
        std::vector<std::uint8_t> gr(65536);
        std::uint64_t u64Frame = 0;
        while (!m_bStop) {
            pollfd grPoll[2] = {{m_nRtp, POLLIN, 0}, {m_nRtcp, POLLIN, 0}};
            if (poll(grPoll, 2, 20) <= 0) continue;
            // RTCP packets are read and thrown away; left in the socket they would make every poll
            // return at once.
            if (grPoll[1].revents & POLLIN) recv(m_nRtcp, gr.data(), gr.size(), 0);
            if ((grPoll[0].revents & POLLIN) == 0) continue;
            const ssize_t n = recv(m_nRtp, gr.data(), gr.size(), 0);
            // 12 bytes is the fixed RTP header. The test also drops a failed recv, which returns
            // -1, before the subtraction could wrap around.
            if (n <= 12) continue;
            const auto nPayload = static_cast<std::uint64_t>(n - 12);
            m_u64Bytes += nPayload;
            u64Frame += nPayload;
            // The top bit of the second header byte is the marker, set on the last packet of a
            // frame. Packets of 1212, 1212 and 512 bytes, the last one marked, make a frame of
            // 1200 + 1200 + 500 = 2900 bytes. If a marked packet is lost, two frames are counted
            // as one.
            if (gr[1] & 0x80) {
                if (u64Frame > m_u64MaxFrame) m_u64MaxFrame = u64Frame;
                u64Frame = 0;
            }
        }
    }
    int m_nRtp = -1;
    int m_nRtcp = -1;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_u64Bytes{0};
    std::atomic<std::uint64_t> m_u64MaxFrame{0};
    std::thread m_th;
};

// The CPU figures are divided by the frames put into the source, not by those a viewer got. The
// bitrate and largest frame stay 0 in a run without a sink.
struct RunFigures {
    double dCpuPerFrame = 0;      // the whole process, the putting loop's sleeps aside
    double dH264CpuPerFrame = 0;  // the output's threads (and the encoder's, named after them)
    double dBitrate = 0;          // what the sink received, RTP payload
    std::uint64_t u64MaxFrame = 0;
    double dFpsOut = 0;
};

RunFigures run(const std::vector<cv::Mat>& grFrames, double dFor, Sink* pSink) {
    if (pSink != nullptr) {
        setenv("TAVREL_H264_RTP", ("127.0.0.1:" + std::to_string(pSink->nPort())).c_str(), 1);
    } else {
        unsetenv("TAVREL_H264_RTP");
    }
    RunFigures fig;
    cs::CvSource s = frc::CameraServer::PutVideo("Vision", kW, kH);
    const int nPort = tavrel::stream::nServerPort(s);
    ViewerProcess viewers(1, nPort);
    bWaitViewers(nPort, 1);
    const auto period = std::chrono::duration_cast<Clock::duration>(1s) / kFps;
    int k = 0;
    vPutPaced(s, grFrames, period, 1.0, k);  // warm-up: the rate is measured, the encoder opened
    if (pSink != nullptr) pSink->vReset();
    const int k0 = k;
    const double dCpu0 = dCpuSelf();
    const double dH0 = dCpuOfThreads("stream-h264") + dCpuOfThreads("stream-rtp");
    const auto j0 = jStats(nPort);
    const auto tp0 = Clock::now();
    vPutPaced(s, grFrames, period, dFor, k);
    const double dElapsed = dSeconds(Clock::now() - tp0);
    const int nFrames = k - k0;
    fig.dCpuPerFrame = (dCpuSelf() - dCpu0) / nFrames;
    fig.dH264CpuPerFrame =
        (dCpuOfThreads("stream-h264") + dCpuOfThreads("stream-rtp") - dH0) / nFrames;
    const auto j1 = jStats(nPort);
    fig.dFpsOut = (j1["frames_sent"].get<double>() - j0["frames_sent"].get<double>()) / dElapsed;
    if (pSink != nullptr) {
        fig.dBitrate = static_cast<double>(pSink->u64Bytes()) * 8 / dElapsed;
        fig.u64MaxFrame = pSink->u64MaxFrame();
        std::printf("   h264 figures: %s\n", j1["h264"].dump().c_str());
    }
    return fig;
}

}  // namespace

int main(int argc, char** argv) {
    // The child role is settled before anything else, so a viewer process never starts
    // measurements of its own.
    if (argc == 4 && std::strcmp(argv[1], "--viewers") == 0) {
        return nViewerMain(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    const bool bQuick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // Without this, writing frames to an ffmpeg that has already exited would kill the bench; now
    // the write returns an error and the run is reported as failed.
    signal(SIGPIPE, SIG_IGN);
    setenv(tavrel::stream::kPortVariable, "0", 1);
    // Values left in the shell's environment would otherwise change the runs.
    unsetenv("TAVREL_H264_FPS");
    unsetenv("TAVREL_H264_BITRATE");
    unsetenv("TAVREL_H264_ENCODER");
    std::printf("stream_h264_bench: %dx%d greyscale, %d fps, %ld bit/s, %u hardware threads\n", kW,
                kH, kFps, kBitrate, std::thread::hardware_concurrency());
    // 60 frames are one second of motion. The object moves from x = 100 to 100 + 59 * 7 = 513,
    // then jumps back when the sequence repeats.
    const auto grFrames = grMakeFrames(60);
    double dEncoderRatio = 0;
    vEncoder(grFrames, bQuick ? 120 : 600, dEncoderRatio);

    const double dFor = bQuick ? 3.0 : 10.0;
    std::printf(
        "\n2-3. The library at %d fps with one MJPEG viewer, %.0f s a run, H.264 off and on\n",
        kFps, dFor);
    // Created before both runs and reused; in the first one it just idles, as no destination is
    // set.
    Sink sink;
    const RunFigures off = run(grFrames, dFor, nullptr);
    const RunFigures on = run(grFrames, dFor, &sink);
    std::printf("   off: %.2f ms CPU per frame, viewer %.1f fps\n", off.dCpuPerFrame * 1e3,
                off.dFpsOut);
    std::printf(
        "   on:  %.2f ms CPU per frame (H.264 threads %.2f ms), viewer %.1f fps, %.3f Mbit/s "
        "received, largest frame %llu bytes\n",
        on.dCpuPerFrame * 1e3, on.dH264CpuPerFrame * 1e3, on.dFpsOut, on.dBitrate / 1e6,
        static_cast<unsigned long long>(on.u64MaxFrame));

    std::printf("\nSummary (goal in brackets)\n");
    if (dEncoderRatio > 0) {
        std::printf("   encoder CPU / ffmpeg libx264 CPU per frame:  %.2fx  [<= 1.1x]\n",
                    dEncoderRatio);
    }
    // Counts RTP payload without the 12-byte headers: 2.1 Mbit/s received against 2 Mbit/s set
    // prints 1.05x.
    std::printf("   bitrate received / setting:                  %.2fx  [<= 1.3x]\n",
                on.dBitrate / static_cast<double>(kBitrate));
    std::printf("   library CPU per frame, H.264 on / off:       %.2fx\n",
                on.dCpuPerFrame / off.dCpuPerFrame);
    return 0;
}
