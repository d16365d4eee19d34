// tavrec: records frames of a V4L2 greyscale camera into a Y4M file (Cmono),
// each frame with its capture timestamp and sequence number, for replaying
// through the virtual camera elsewhere.
//
// A plain capture loop on v4lcam, not the threaded camera: a recording wants
// every frame in order, and the threaded camera drops a frame whenever its
// workers are busy. Memory-mapped buffers: nothing to allocate, any driver.
#include <linux/videodev2.h>
#include <poll.h>
#include <unistd.h>
#include <v4lcam.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>

#include "options.h"
#include "rate.h"
#include "y4m_writer.h"

namespace tavrec {
namespace {

std::atomic<bool> g_bStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The first signal asks for a stop after the frame in hand; a second one,
// for a camera that never sends that frame, ends the program at once (every
// frame in the file is whole all the same). Async-signal-safe calls only.
void vOnSignal(int nSig) {
    if (!g_bStop.exchange(true)) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigaction(nSig, &sa, nullptr);
    raise(nSig);
}

std::string strFourcc(uint32_t u32) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((u32 >> (8 * i)) & 0xff);
        s += (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    return s;
}

// The capture device with what a recorder needs beyond v4lcam: the format
// as negotiated (stride, fourcc), the frame interval, and a dequeue that a
// stop request can interrupt.
class recCam : public v4lcam {
public:
    explicit recCam(const char* psz) : v4lcam(psz, eMTmmap) {}

    v4l2_pix_format pixFormat() {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(v4lreq(VIDIOC_G_FMT), &fmt) < 0)
            throw std::invalid_argument("failed requesting video format");
        return fmt.fmt.pix;
    }

    // The driver's frame interval; empty when it does not say.
    frameRate rateOfDevice() {
        const v4l2_fract tpf = fractTimePerFrame();
        if (tpf.denominator == 0) return {};
        const uint32_t g = std::gcd(tpf.numerator, tpf.denominator);
        return {tpf.denominator / g, tpf.numerator / g};
    }

    // The next filled buffer; false when no frame came within `nWaitMs` or a
    // signal came first (the caller checks for a stop and tries again).
    bool bDequeue(v4l2_buffer& buf, int nWaitMs) {
        pollfd pfd{m_fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, nWaitMs);
        if (r < 0 && errno == EINTR) return false;
        if (r == 0) return false;
        buf = v4l2_buffer{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // Not xioctl: a signal must get back to the stop flag.
        if (::ioctl(m_fd, VIDIOC_DQBUF, &buf) == 0) return true;
        const int err = errno;
        if (err == EINTR || err == EAGAIN) return false;
        vThrowDequeue(err);
    }

    using v4lcam::vRequeue;

    const uint8_t* pu8Buffer(uint32_t u32Index) const { return m_grBuffers[u32Index].buf(); }
};

double dSeconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// What the frames recorded so far say: the frames lost between them (gaps in
// the sequence), and the span and rate by the driver's clock.
struct recTally {
    uint64_t m_u64Lost = 0;
    uint64_t m_u64Taken = 0;
    uint32_t m_u32FirstSeq = 0;
    uint32_t m_u32LastSeq = 0;
    timeval m_tvFirst{};
    timeval m_tvLast{};

    // Seconds from the first frame to `tv`; 0 before the first.
    double dSpanTo(const timeval& tv) const {
        return m_u64Taken == 0 ? 0 : dSeconds(tv) - dSeconds(m_tvFirst);
    }

    void vTake(const v4l2_buffer& buf) {
        if (m_u64Taken == 0) {
            m_u32FirstSeq = buf.sequence;
            m_tvFirst = buf.timestamp;
        } else if (buf.sequence > m_u32LastSeq + 1) {
            m_u64Lost += buf.sequence - m_u32LastSeq - 1;
        }
        m_u32LastSeq = buf.sequence;
        m_tvLast = buf.timestamp;
        ++m_u64Taken;
    }

    // The sensor's rate by its sequence numbers, so lost frames do not count
    // against it; 0 while it cannot be told.
    double dFps() const {
        const double dSpan = dSpanTo(m_tvLast);
        if (m_u64Taken < 2 || dSpan <= 0) return 0;
        return static_cast<double>(m_u32LastSeq - m_u32FirstSeq) / dSpan;
    }
};

int nRecord(const recOptions& opt) {
    recCam cam(opt.m_strDevice.c_str());
    cam.bSetRes(opt.m_nCols, opt.m_nRows, V4L2_PIX_FMT_GREY);
    const v4l2_pix_format pix = cam.pixFormat();
    if (pix.pixelformat != V4L2_PIX_FMT_GREY)
        throw std::invalid_argument("the device gives " + strFourcc(pix.pixelformat) +
                                    " frames, not GREY");
    const int nCols = static_cast<int>(pix.width), nRows = static_cast<int>(pix.height);
    if (nCols != opt.m_nCols || nRows != opt.m_nRows)
        std::fprintf(stderr, "tavrec: %s gives %dx%d frames, not %dx%d\n", opt.m_strDevice.c_str(),
                     nCols, nRows, opt.m_nCols, opt.m_nRows);
    const size_t nStride = pix.bytesperline != 0 ? pix.bytesperline : pix.width;

    // The device's word first, then the user's, then what the timestamps say.
    frameRate rate = cam.rateOfDevice();
    const char* pszRate = "from the device";
    if (rate.m_u32Den == 0 && opt.m_dFps > 0) {
        rate = rateFromFps(opt.m_dFps);
        pszRate = "as given";
    }
    const bool bMeasure = rate.m_u32Den == 0;
    if (bMeasure) pszRate = "measured";

    // Streaming first: a camera that cannot start leaves no file behind.
    cam.bStart();
    y4mWriter out(opt.m_strOut, nCols, nRows, rate);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point tpStart = Clock::now();
    Clock::time_point tpReport = tpStart + std::chrono::seconds(1);

    recTally tally;
    auto vProgress = [&](Clock::time_point now) {
        const double s = std::chrono::duration<double>(now - tpStart).count();
        std::fprintf(stderr, "tavrec: %llu frames, %.1f s, %.1f fps, %.1f MB, %llu lost\n",
                     static_cast<unsigned long long>(out.u64Frames()), s,
                     s > 0 ? static_cast<double>(out.u64Frames()) / s : 0.0,
                     static_cast<double>(out.u64Bytes()) / 1e6,
                     static_cast<unsigned long long>(tally.m_u64Lost));
    };
    // A device that fails midway still leaves a finished file of what came.
    std::string strFailure;
    try {
        while (!g_bStop.load()) {
            if (opt.m_u64Frames != 0 && out.u64Frames() >= opt.m_u64Frames) break;
            v4l2_buffer buf{};
            const bool bFrame = cam.bDequeue(buf, 250);
            const Clock::time_point now = Clock::now();
            if (bFrame) {
                // Seconds count from the first frame's capture, by the driver's clock.
                if (opt.m_dSeconds > 0 && tally.dSpanTo(buf.timestamp) >= opt.m_dSeconds) {
                    cam.vRequeue(buf);
                    break;
                }
                out.vWriteFrame(cam.pu8Buffer(buf.index), nStride, buf.timestamp, buf.sequence);
                tally.vTake(buf);
                cam.vRequeue(buf);
            } else if (opt.m_dSeconds > 0 &&
                       std::chrono::duration<double>(now - tpStart).count() >= opt.m_dSeconds) {
                break;  // a silent camera: the time is up all the same
            }
            if (now >= tpReport) {
                vProgress(now);
                tpReport += std::chrono::seconds(1);
                if (tpReport < now) tpReport = now + std::chrono::seconds(1);
            }
        }
    } catch (const fileError&) {
        throw;
    } catch (const std::exception& e) {
        strFailure = e.what();
    }
    if (strFailure.empty()) cam.bStop();

    if (bMeasure && tally.dFps() > 0) rate = rateMeasured(tally.dFps());
    out.vFinish(rate);
    const double s = std::chrono::duration<double>(Clock::now() - tpStart).count();
    std::printf("tavrec: wrote %llu frames (%dx%d, %g fps %s) to %s in %.1f s, %llu lost\n",
                static_cast<unsigned long long>(out.u64Frames()), nCols, nRows, rate.dFps(),
                pszRate, opt.m_strOut.c_str(), s, static_cast<unsigned long long>(tally.m_u64Lost));
    if (strFailure.empty()) return 0;
    std::fprintf(stderr, "tavrec: %s: %s\n", opt.m_strDevice.c_str(), strFailure.c_str());
    return 1;
}

}  // namespace
}  // namespace tavrec

int main(int argc, char** argv) {
    using namespace tavrec;
    recOptions opt;
    const std::string strComplaint = strParseOptions(argc, argv, opt);
    if (strComplaint == "help") {
        vUsage(stdout);
        return 0;
    }
    if (!strComplaint.empty()) {
        std::fprintf(stderr, "tavrec: %s\n", strComplaint.c_str());
        vUsage(stderr);
        return 2;
    }
    // No SA_RESTART: a blocked wait for a frame returns to see the stop.
    struct sigaction sa {};
    sa.sa_handler = vOnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        return nRecord(opt);
    } catch (const fileError& e) {
        std::fprintf(stderr, "tavrec: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrec: %s: %s\n", opt.m_strDevice.c_str(), e.what());
        return 1;
    }
}
