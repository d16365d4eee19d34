// tavrel: captures /dev/video0 through the threaded camera and publishes
// every frame it can as the video stream "Vision".
#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <linux/videodev2.h>
#include <nvcam.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>

#include "camera_controls.h"
#include "stdout_relay.h"

// Xlib last: its macros (None, Status, Bool) collide with C++ names.
#include <X11/Xlib.h>

// The stream publisher: one line per frame, and the frame itself on
// "Vision" unless another worker is publishing right now.
class imgProc : public nvFrmProcessor {
public:
    imgProc() = default;
    imgProc(const imgProc&) = delete;
    imgProc& operator=(const imgProc&) = delete;
    ~imgProc() override = default;

    void ProcessFrame(int nCam, const nvFrame* pcf) override {
        printf("Have Frame from %d:%d - %d/%d\n", nCam, static_cast<int>(pcf->u32Sequence()),
               pcf->nCols(), pcf->nRows());

        // Only ever tried: a worker never waits for the stream.
        std::unique_lock<std::mutex> lock(m_mtxCS, std::try_to_lock);
        if (!lock.owns_lock()) return;

        // Wraps the capture buffer in place; valid only during this call.
        cv::Mat image(pcf->nRows(), pcf->nCols(), CV_8UC1, const_cast<uint8_t*>(pcf->pu8Image()),
                      cv::Mat::AUTO_STEP);
        if (m_bFirstVid) {
            m_outputStream = frc::CameraServer::PutVideo("Vision", pcf->nCols(), pcf->nRows());
            m_bFirstVid = false;
            if (m_pControls != nullptr) m_pControls->vPublish(m_outputStream);
        }
        m_outputStream.PutFrame(image);
    }

    // The camera's controls go on the source as soon as both exist; nullptr detaches them.
    void vAttachControls(camControls* pControls) {
        std::lock_guard<std::mutex> lock(m_mtxCS);
        m_pControls = pControls;
        if (m_pControls != nullptr && !m_bFirstVid) m_pControls->vPublish(m_outputStream);
    }

private:
    std::mutex m_mtxCS;
    bool m_bFirstVid = true;
    cs::CvSource m_outputStream;
    camControls* m_pControls = nullptr;  // borrowed; detached before it goes
};

// The controls bound to the stream for one scope: attached at construction, detached (and
// their threads stopped) before the camera they use is destroyed.
class controlsBinding {
public:
    controlsBinding(imgProc& proc, v4lcam& cam) : m_proc(proc), m_controls(cam, strControlsFile()) {
        m_proc.vAttachControls(&m_controls);
    }
    ~controlsBinding() { m_proc.vAttachControls(nullptr); }
    controlsBinding(const controlsBinding&) = delete;
    controlsBinding& operator=(const controlsBinding&) = delete;

private:
    imgProc& m_proc;
    camControls m_controls;
};

std::atomic<bool> bStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Async-signal-safe: digits by hand, the line handed to the output relay
// (lock-free), one atomic store.
void sighandler(int nSig) {
    char line[48] = "Received Signal ";
    size_t n = sizeof("Received Signal ") - 1;
    char digits[12];
    size_t nd = 0;
    unsigned int u =
        nSig < 0 ? 0u - static_cast<unsigned int>(nSig) : static_cast<unsigned int>(nSig);
    do {
        digits[nd++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (nSig < 0) line[n++] = '-';
    while (nd > 0) line[n++] = digits[--nd];
    line[n++] = '\n';
    stdoutRelay::vSignalLine(line, n);
    bStop.store(true);
}

void printinfo(v4lcam& cam) {
    cam.printCaps();
    cam.printStandards();
    cam.printControls();
    puts("---------------");
}

#ifndef TAVREL_NO_MAIN
int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // Before anything opens a descriptor: a closed standard output must not
    // be taken over by the next one opened.
    stdoutRelay::vOpenStandardDescriptors();
    XInitThreads();
    // A closed standard output shows as EPIPE to the relay instead.
    signal(SIGPIPE, SIG_IGN);
    // Standard output through the relay: a reader that stalls loses lines
    // (counted and reported) instead of stopping capture. A reader that has
    // gone for good (EPIPE) stops the service in order. The benchmark of the
    // relay sets TAVREL_STDOUT_DIRECT=1 for its baseline: plain printing.
    std::unique_ptr<stdoutRelay> pRelay;
    const char* pszDirect = getenv("TAVREL_STDOUT_DIRECT");
    if (pszDirect == nullptr || strcmp(pszDirect, "1") != 0)
        pRelay = std::make_unique<stdoutRelay>([] { bStop.store(true); });
    // Line-buffered (the relay's own stream is too), so a log viewer sees
    // each line as it happens.
    if (!pRelay) setvbuf(stdout, nullptr, _IOLBF, 0);
    // A service manager's stop (SIGTERM, SIGHUP) is an orderly stop too.
    for (int nSig : {SIGINT, SIGTERM, SIGHUP}) signal(nSig, sighandler);

    try {
        imgProc proc;
        // Saved settings go to the device before it streams.
        vRestoreControls("/dev/video0", strControlsFile());
        nvCamera mycam0("/dev/video0", 0, 1280, 800, V4L2_PIX_FMT_GREY, proc);
        printinfo(mycam0);
        const controlsBinding controls(proc, mycam0);
        // A camera that failed on its own threads ends the run as a stop does.
        while (!bStop.load() && !mycam0.bFailed()) {
            // sleep_for resumes after a signal, so each wait is a full 200 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The last lines wait for a stalled reader within the stop's budget.
        if (pRelay) pRelay->vStopBegan();
    } catch (const std::exception& e) {
        printf("Exception: %s\n", e.what());
    }
    // A writer stuck on an output that does not move stays with the process.
    if (pRelay && !pRelay->bFinish()) (void)pRelay.release();
    return 0;
}
#endif
