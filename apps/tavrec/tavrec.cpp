// tavrec: records frames of a V4L2 greyscale camera into a Y4M file (Cmono),
// each frame with its capture timestamp and sequence number, for replaying
// through the virtual camera elsewhere.
//
// A plain capture loop on v4lcam, not the threaded camera: a recording wants
// every frame in order, and the threaded camera drops a frame whenever its
// workers are busy. Memory-mapped buffers: nothing to allocate, any driver.
#include <fcntl.h>
#include <getopt.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>
#include <v4lcam.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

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

// A failure of the output file rather than of the device.
class fileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct recOptions {
    std::string m_strDevice = "/dev/video0";
    int m_nCols = 1280;
    int m_nRows = 800;
    uint64_t m_u64Frames = 0;  // 0: no limit
    double m_dSeconds = 0;     // 0: no limit
    double m_dFps = 0;         // the rate to write when the device does not say; 0: measure it
    std::string m_strOut = "recording.y4m";
};

// A frame rate as Y4M writes it, numerator:denominator.
struct frameRate {
    uint32_t m_u32Num = 0;
    uint32_t m_u32Den = 0;
    double dFps() const { return m_u32Den == 0 ? 0 : static_cast<double>(m_u32Num) / m_u32Den; }
};

// To a thousandth of a frame per second, as given.
frameRate rateFromFps(double dFps) {
    if (dFps <= 0) return {};
    const uint64_t num = static_cast<uint64_t>(dFps * 1000 + 0.5);
    const uint64_t g = std::gcd(num, uint64_t{1000});
    return {static_cast<uint32_t>(num / g), static_cast<uint32_t>(1000 / g)};
}

// A rate taken from timestamps carries their jitter: a whole number when it
// is that within half a percent, else to a hundredth.
frameRate rateMeasured(double dFps) {
    const double dWhole = std::round(dFps);
    if (dWhole >= 1 && std::fabs(dFps - dWhole) <= 0.005 * dWhole) return rateFromFps(dWhole);
    return rateFromFps(std::round(dFps * 100) / 100);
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
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(v4lreq(VIDIOC_G_PARM), &parm) < 0) return {};
        const v4l2_fract& tpf = parm.parm.capture.timeperframe;
        if (tpf.numerator == 0 || tpf.denominator == 0) return {};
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
        char msg[256];
        std::snprintf(msg, sizeof msg, "failed to get buffer (%d): %s", err, std::strerror(err));
        throw std::runtime_error(msg);
    }

    void vRequeue(v4l2_buffer& buf) {
        if (xioctl(v4lreq(VIDIOC_QBUF), &buf) < 0)
            throw std::runtime_error("failed to queue buffer");
    }

    const uint8_t* pu8Buffer(uint32_t u32Index) const { return m_grBuffers[u32Index].buf(); }
};

// The Y4M file being written; its descriptor is closed by the destructor.
// Every frame is written whole or not at all, so the file stays playable
// whenever the recording ends.
class y4mWriter {
public:
    // `rate` empty: measured while recording, its place in the header
    // reserved and written by vFinish.
    y4mWriter(const std::string& strPath, int nCols, int nRows, frameRate rate)
        : m_strPath(strPath), m_nCols(nCols), m_nRows(nRows), m_bRatePending(rate.m_u32Den == 0) {
        m_fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) vFail("cannot create");
        const std::string strHeader =
            "YUV4MPEG2 W" + std::to_string(nCols) + " H" + std::to_string(nRows) + " F";
        m_nRateAt = strHeader.size();
        const std::string strRate = m_bRatePending ? strRateField({}) : strRateText(rate);
        vWrite(strHeader + strRate + " Ip A1:1 Cmono\n");
    }

    ~y4mWriter() {
        if (m_fd >= 0) ::close(m_fd);
    }

    y4mWriter(const y4mWriter&) = delete;
    y4mWriter& operator=(const y4mWriter&) = delete;

    void vWriteFrame(const uint8_t* pu8, size_t nStride, const timeval& tv, uint32_t u32Seq) {
        char line[80];
        const int n =
            std::snprintf(line, sizeof line, "FRAME Xts=%lld.%06ld Xseq=%u\n",
                          static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec), u32Seq);
        const size_t nCols = static_cast<size_t>(m_nCols);
        const size_t nPixels = nCols * static_cast<size_t>(m_nRows);
        const uint8_t* pu8Pixels = pu8;
        if (nStride != nCols) {
            m_gru8Rows.resize(nPixels);
            for (int y = 0; y < m_nRows; ++y)
                std::memcpy(m_gru8Rows.data() + y * nCols, pu8 + y * nStride, nCols);
            pu8Pixels = m_gru8Rows.data();
        }
        iovec iov[2] = {{line, static_cast<size_t>(n)}, {const_cast<uint8_t*>(pu8Pixels), nPixels}};
        vWriteAll(iov, 2);
        ++m_u64Frames;
    }

    // Writes the measured rate into its reserved place.
    void vFinish(frameRate rate) {
        if (!m_bRatePending) return;
        const std::string s = strRateField(rate);
        if (::pwrite(m_fd, s.data(), s.size(), static_cast<off_t>(m_nRateAt)) !=
            static_cast<ssize_t>(s.size()))
            vFail("cannot write");
    }

    uint64_t u64Frames() const { return m_u64Frames; }
    uint64_t u64Bytes() const { return m_u64Bytes; }

private:
    static std::string strRateText(frameRate rate) {
        return std::to_string(rate.m_u32Num) + ":" + std::to_string(rate.m_u32Den);
    }
    // Fixed width, so the measured rate can replace the placeholder (0:0,
    // unknown) in place; leading zeros read as the same decimal number.
    static std::string strRateField(frameRate rate) {
        char s[32];
        std::snprintf(s, sizeof s, "%010u:%010u", rate.m_u32Num, rate.m_u32Den);
        return s;
    }

    [[noreturn]] void vFail(const char* pszWhat) const {
        throw fileError(std::string(pszWhat) + " " + m_strPath + ": " + std::strerror(errno));
    }

    void vWrite(const std::string& s) {
        iovec iov{const_cast<char*>(s.data()), s.size()};
        vWriteAll(&iov, 1);
    }

    // All of it, or the file is cut back to where it was and we fail.
    void vWriteAll(iovec* iov, int nIov) {
        size_t nLeft = 0;
        for (int i = 0; i < nIov; ++i) nLeft += iov[i].iov_len;
        const uint64_t u64Start = m_u64Bytes;
        while (nLeft > 0) {
            const ssize_t n = ::writev(m_fd, iov, nIov);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int err = n < 0 ? errno : ENOSPC;
                if (::ftruncate(m_fd, static_cast<off_t>(u64Start)) != 0) {
                }
                errno = err;
                vFail("cannot write");
            }
            m_u64Bytes += static_cast<uint64_t>(n);
            nLeft -= static_cast<size_t>(n);
            for (size_t k = static_cast<size_t>(n); k > 0 && nIov > 0;) {
                const size_t take = std::min(k, iov->iov_len);
                iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + take;
                iov->iov_len -= take;
                k -= take;
                if (iov->iov_len == 0) {
                    ++iov;
                    --nIov;
                }
            }
        }
    }

    std::string m_strPath;
    int m_fd = -1;
    int m_nCols;
    int m_nRows;
    bool m_bRatePending;
    size_t m_nRateAt = 0;
    uint64_t m_u64Frames = 0;
    uint64_t m_u64Bytes = 0;
    std::vector<uint8_t> m_gru8Rows;  // a padded frame, packed
};

void vUsage(FILE* f) {
    std::fputs(
        "usage: tavrec [-d DEVICE] [-s WIDTHxHEIGHT] [-n FRAMES] [-t SECONDS] [--fps RATE]\n"
        "              [-o FILE]\n"
        "Records 8-bit grey frames from a V4L2 camera into a Y4M file, until FRAMES\n"
        "frames or SECONDS seconds are recorded, or until Ctrl-C (a second Ctrl-C\n"
        "ends it at once, for a camera that has gone quiet).\n"
        "  -d, --device DEVICE   the camera (default /dev/video0)\n"
        "  -s, --size WxH        the frame size to ask for (default 1280x800)\n"
        "  -n, --frames N        stop after N frames\n"
        "  -t, --seconds S       stop after S seconds of capture\n"
        "      --fps RATE        the rate to write when the device does not report one\n"
        "                        (otherwise it is measured)\n"
        "  -o, --output FILE     the Y4M file (default recording.y4m)\n",
        f);
}

bool bParseNumber(const char* psz, double dMax, double& d) {
    char* end = nullptr;
    errno = 0;
    d = std::strtod(psz, &end);
    return errno == 0 && end != psz && *end == '\0' && d > 0 && d <= dMax;
}

// Options into `opt`; an empty string, or the complaint.
std::string strParseOptions(int argc, char** argv, recOptions& opt) {
    enum { eOptFps = 1000 };
    static const option kOptions[] = {
        {"device", required_argument, nullptr, 'd'},  {"size", required_argument, nullptr, 's'},
        {"frames", required_argument, nullptr, 'n'},  {"seconds", required_argument, nullptr, 't'},
        {"fps", required_argument, nullptr, eOptFps}, {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, ":d:s:n:t:o:h", kOptions, nullptr);
        if (c == -1) break;
        double d = 0;
        switch (c) {
            case 'd':
                opt.m_strDevice = optarg;
                break;
            case 's': {
                unsigned w = 0, h = 0;
                char tail = 0;
                if (std::sscanf(optarg, "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 ||
                    w > 16384 || h > 16384)
                    return std::string("bad size \"") + optarg + "\" (WIDTHxHEIGHT)";
                opt.m_nCols = static_cast<int>(w);
                opt.m_nRows = static_cast<int>(h);
                break;
            }
            case 'n':
                if (!bParseNumber(optarg, 1e12, d) ||
                    d != static_cast<double>(static_cast<uint64_t>(d)))
                    return std::string("bad frame count \"") + optarg + "\"";
                opt.m_u64Frames = static_cast<uint64_t>(d);
                break;
            case 't':
                if (!bParseNumber(optarg, 1e9, d))
                    return std::string("bad seconds \"") + optarg + "\"";
                opt.m_dSeconds = d;
                break;
            case eOptFps:
                if (!bParseNumber(optarg, 1000, d))
                    return std::string("bad frame rate \"") + optarg + "\"";
                opt.m_dFps = d;
                break;
            case 'o':
                opt.m_strOut = optarg;
                break;
            case 'h':
                return "help";
            case ':':
                return std::string("option ") + argv[optind - 1] + " needs a value";
            default:
                return std::string("unknown option ") + argv[optind - 1];
        }
    }
    if (optind < argc) return std::string("unexpected argument \"") + argv[optind] + "\"";
    return {};
}

double dSeconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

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

    uint64_t u64Lost = 0;
    uint32_t u32FirstSeq = 0, u32LastSeq = 0;
    timeval tvFirst{}, tvLast{};
    auto vProgress = [&](Clock::time_point now) {
        const double s = std::chrono::duration<double>(now - tpStart).count();
        std::fprintf(stderr, "tavrec: %llu frames, %.1f s, %.1f fps, %.1f MB, %llu lost\n",
                     static_cast<unsigned long long>(out.u64Frames()), s,
                     s > 0 ? static_cast<double>(out.u64Frames()) / s : 0.0,
                     static_cast<double>(out.u64Bytes()) / 1e6,
                     static_cast<unsigned long long>(u64Lost));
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
                const bool bFirst = out.u64Frames() == 0;
                // Seconds count from the first frame's capture, by the driver's clock.
                if (!bFirst && opt.m_dSeconds > 0 &&
                    dSeconds(buf.timestamp) - dSeconds(tvFirst) >= opt.m_dSeconds) {
                    cam.vRequeue(buf);
                    break;
                }
                if (!bFirst && buf.sequence > u32LastSeq + 1)
                    u64Lost += buf.sequence - u32LastSeq - 1;
                out.vWriteFrame(cam.pu8Buffer(buf.index), nStride, buf.timestamp, buf.sequence);
                if (bFirst) {
                    u32FirstSeq = buf.sequence;
                    tvFirst = buf.timestamp;
                }
                u32LastSeq = buf.sequence;
                tvLast = buf.timestamp;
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

    // The sensor's rate by its sequence numbers, so lost frames do not count against it.
    const double dSpan = dSeconds(tvLast) - dSeconds(tvFirst);
    if (bMeasure && out.u64Frames() > 1 && dSpan > 0)
        rate = rateMeasured(static_cast<double>(u32LastSeq - u32FirstSeq) / dSpan);
    out.vFinish(rate);
    const double s = std::chrono::duration<double>(Clock::now() - tpStart).count();
    std::printf("tavrec: wrote %llu frames (%dx%d, %g fps %s) to %s in %.1f s, %llu lost\n",
                static_cast<unsigned long long>(out.u64Frames()), nCols, nRows, rate.dFps(),
                pszRate, opt.m_strOut.c_str(), s, static_cast<unsigned long long>(u64Lost));
    if (strFailure.empty()) return 0;
    std::fprintf(stderr, "tavrec: %s: %s\n", opt.m_strDevice.c_str(), strFailure.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
