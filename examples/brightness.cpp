// brightness: a frame consumer of the capture library. Each frame is read
// where the camera put it (no copy) and folded into a histogram; once a
// second the main thread prints the frames seen, their mean brightness and
// the histogram in 16 bands.
//
//   brightness [--seconds N] [DEVICE]     (default /dev/video0, until Ctrl-C)
#include <linux/videodev2.h>
#include <nvcam.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "histogram.h"

namespace {

// What the workers gathered since the main thread last looked.
struct window {
    uint64_t u64Frames = 0;
    uint64_t u64Failed = 0;
    histogram hist{};
};

class brightnessProc : public nvFrmProcessor {
public:
    // Up to four workers at once, each with its own frame. The pixels are
    // the camera's and valid only until this returns: read them, keep none.
    void ProcessFrame(int nCam, const nvFrame* pnf) override {
        (void)nCam;
        histogram hist;
        const size_t nPixels =
            static_cast<size_t>(pnf->nRows()) * static_cast<size_t>(pnf->nCols());
        const bool bOk = bHistogram(pnf->pu8Image(), nPixels, hist);
        // Short and never blocking on anything slow: a worker held up here is
        // a frame the camera drops.
        std::lock_guard<std::mutex> lock(m_mtx);
        if (!bOk) {
            ++m_window.u64Failed;
            return;
        }
        ++m_window.u64Frames;
        for (size_t i = 0; i < hist.size(); ++i) m_window.hist[i] += hist[i];
    }

    window wTake() {
        std::lock_guard<std::mutex> lock(m_mtx);
        window w = m_window;
        m_window = window{};
        return w;
    }

private:
    std::mutex m_mtx;
    window m_window;
};

void vPrint(const window& w) {
    uint64_t u64Pixels = 0;
    uint64_t u64Sum = 0;
    for (size_t i = 0; i < w.hist.size(); ++i) {
        u64Pixels += w.hist[i];
        u64Sum += w.hist[i] * i;
    }
    if (u64Pixels == 0) {
        printf("brightness: no frames in the last second (%llu failed)\n",
               static_cast<unsigned long long>(w.u64Failed));
        return;
    }
    char line[256];
    int n = snprintf(line, sizeof line, "brightness: %llu frames, mean %.1f, histogram %%:",
                     static_cast<unsigned long long>(w.u64Frames),
                     static_cast<double>(u64Sum) / static_cast<double>(u64Pixels));
    for (size_t band = 0; band < 16; ++band) {
        uint64_t u64Band = 0;
        for (size_t i = band * 16; i < band * 16 + 16; ++i) u64Band += w.hist[i];
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %.0f",
                      100.0 * static_cast<double>(u64Band) / static_cast<double>(u64Pixels));
    }
    puts(line);
}

std::atomic<bool> bStopRequested{false};
void vOnSignal(int) { bStopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
    const char* pszDevice = "/dev/video0";
    long nSeconds = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            nSeconds = strtol(argv[++i], nullptr, 10);
        } else if (argv[i][0] != '-') {
            pszDevice = argv[i];
        } else {
            fprintf(stderr, "usage: %s [--seconds N] [DEVICE]\n", argv[0]);
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = vOnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    try {
        // The processor outlives the camera: the camera joins its workers
        // when it is destroyed, before the processor goes.
        brightnessProc proc;
        nvCamera cam(pszDevice, 0, 1280, 800, V4L2_PIX_FMT_GREY, proc);
        auto tpNext = std::chrono::steady_clock::now();
        for (long nDone = 0; nSeconds < 0 || nDone < nSeconds; ++nDone) {
            tpNext += std::chrono::seconds(1);
            while (!bStopRequested.load() && !cam.bFailed() &&
                   std::chrono::steady_clock::now() < tpNext)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (bStopRequested.load() || cam.bFailed()) break;
            vPrint(proc.wTake());
        }
        if (cam.bFailed()) {
            fprintf(stderr, "brightness: the camera failed\n");
            return 1;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "brightness: %s\n", e.what());
        return 1;
    }
    return 0;
}
