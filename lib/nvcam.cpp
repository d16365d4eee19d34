#include "nvcam.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kPoll{10};
constexpr uint64_t kMaxExposure = 98304;  // 0x18000

// A shutdown normally completes on arriving frames. These bound it when
// none arrive: waiting workers are let go after the first, a capture thread
// still blocked in the dequeue is released by turning the stream off after
// the second, both counted from the start of the destructor.
constexpr milliseconds kWorkerGrace{500};
constexpr milliseconds kCaptureGrace{750};

}  // namespace

std::atomic<nvCamera::pfnThreadStarter> nvCamera::s_pfnStarter{nullptr};

void nvCamera::vSetThreadStarter(pfnThreadStarter pfn) { s_pfnStarter.store(pfn); }

std::thread nvCamera::thStart(void (nvCamera::*pfnBody)(), nvCamera* pCam) {
    if (pfnThreadStarter pfn = s_pfnStarter.load()) return pfn(pfnBody, pCam);
    return std::thread(pfnBody, pCam);
}

nvCamera::nvCamera(const char* pszVid, int nCam, int nWidth, int nHeight, uint32_t u32PixFmt,
                   nvFrmProcessor& nfp)
    : v4lcam(pszVid, eMTUserptr),
      m_u64MaxExp(0),
      m_u64NextExp(0),
      m_nfp(nfp),
      m_bShutdown(false),
      m_nCam(nCam),
      m_nWorkersRunning(0),
      m_nWorkersWaiting(0),
      m_pNextFrame(nullptr),
      m_u32Frames(0) {
    bSetRes(nWidth, nHeight, u32PixFmt);
    m_u64MaxExp = kMaxExposure;
    m_u64NextExp = kMaxExposure;

    // If a thread cannot be started, stop and join the ones that run before
    // the exception leaves: a joinable std::thread member must never be
    // destroyed, and no thread may outlive the object it works on.
    int nStarted = 0;
    try {
        for (; nStarted < kWorkers; ++nStarted)
            m_grthWorkers[nStarted] = thStart(&nvCamera::workerThreadFn, this);
        while (m_nWorkersRunning.load() < kWorkers) std::this_thread::sleep_for(kPoll);
        m_thCamera = thStart(&nvCamera::cameraThreadFn, this);
    } catch (...) {
        // Registration cannot fail; waiting for it keeps each worker's start
        // and stop lines in their usual order.
        while (m_nWorkersRunning.load() < nStarted) std::this_thread::sleep_for(kPoll);
        m_bShutdown = true;
        vReleaseWorkers();
        vJoinWorkers();
        throw;
    }
}

nvCamera::~nvCamera() {
    const auto tpStart = steady_clock::now();
    const auto elapsed = [&] { return steady_clock::now() - tpStart; };

    m_bShutdown = true;
    // With frames flowing each worker leaves after one more frame; a failed
    // camera or a silent device gets no such wait.
    while (m_nWorkersRunning.load() != 0 && !m_bFailed.load() && elapsed() < kWorkerGrace)
        std::this_thread::sleep_for(kPoll);
    vReleaseWorkers();
    // A worker inside ProcessFrame finishes that frame first.
    while (m_nWorkersRunning.load() != 0) std::this_thread::sleep_for(kPoll);

    // The capture loop now ends at the next dropped frame. If none comes,
    // turning the stream off fails the blocked dequeue, which the capture
    // thread takes as the end of capture; it then reports and stops as usual.
    while (!m_bCaptureDone.load() && !m_bFailed.load() && elapsed() < kCaptureGrace)
        std::this_thread::sleep_for(kPoll);
    vReleaseCapture();

    vJoinWorkers();
    if (m_thCamera.joinable()) m_thCamera.join();
    m_pFrames.reset();
}

void nvCamera::vReleaseWorkers() {
    std::lock_guard<std::mutex> lk(m_queueMutex);
    m_bReleased = true;
    m_queueCV.notify_all();
}

void nvCamera::vJoinWorkers() {
    for (std::thread& th : m_grthWorkers)
        if (th.joinable()) th.join();
}

void nvCamera::vReleaseCapture() {
    if (m_bCaptureDone.load() || m_bStreamOff.exchange(true)) return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The capture thread's own bStop reports a device that refuses this.
    xioctl(v4lreq(VIDIOC_STREAMOFF), &type);
}

void nvCamera::vFail(const char* pszWhat) {
    // One cause, one line: an unplugged device fails the capture thread and
    // the workers at once, and the first to see it speaks for the camera.
    if (!m_bFailed.exchange(true)) printf("Exception: %s\n", pszWhat);
    m_bShutdown = true;
    vReleaseWorkers();
}

// A worker's failure also frees a capture thread waiting for a frame that
// may never come; workers still busy queue their buffers back to the
// stopped stream, which V4L2 allows.
void nvCamera::vFailWorker(const char* pszWhat) {
    vFail(pszWhat);
    vReleaseCapture();
}

void nvCamera::cameraThreadFn() {
    printf("Nice: %d\n", nice(-5));
    m_u32Frames = 0;

    try {
        bStart();
    } catch (const std::exception& e) {
        vFail(e.what());
        m_bCaptureDone = true;
        return;
    } catch (...) {
        vFail("unknown exception");
        m_bCaptureDone = true;
        return;
    }
    m_tpStart = steady_clock::now();

    try {
        while (m_nWorkersRunning.load() != 0) WaitForFrame();
    } catch (const std::exception& e) {
        if (!m_bStreamOff.load()) vFail(e.what());
    } catch (...) {
        if (!m_bStreamOff.load()) vFail("unknown exception");
    }

    const float fSec = static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              steady_clock::now() - m_tpStart)
                                              .count()) /
                       1e9f;
    const float fFps = static_cast<float>(m_u32Frames) / fSec;
    printf("Captured %d Frames in %f seconds -- %f fps\n", static_cast<int>(m_u32Frames),
           static_cast<double>(fSec), static_cast<double>(fFps));

    try {
        bStop();
    } catch (const std::exception& e) {
        vFail(e.what());
    }
    m_bCaptureDone = true;
}

bool nvCamera::bStart() {
    const int n = nBuffers();
    m_pFrames = std::make_unique<nvFrame[]>(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        nvFrame& f = m_pFrames[i];
        f.m_nBuffer = i;
        f.m_nRows = m_nRows;
        f.m_nCols = m_nCols;
        f.m_pu8Img = static_cast<uint8_t*>(m_grBuffers[i].m_pMem);
    }
    return v4lcam::bStart();
}

bool nvCamera::bStop() { return v4lcam::bStop(); }

bool nvCamera::bProcessFrame(v4l2_buffer& buf) {
    printf("Process Frame: %d/%d\n", static_cast<int>(buf.index), static_cast<int>(buf.sequence));
    // The driver granted exactly nBuffers(); an index beyond would write
    // outside the records.
    if (buf.index >= static_cast<uint32_t>(nBuffers()))
        throw std::runtime_error("buffer index out of range");
    nvFrame& f = m_pFrames[buf.index];
    f.m_u32Seq = buf.sequence;
    f.m_u32Exp = m_u64NextExp.load(std::memory_order_relaxed);
    f.m_ts = buf.timestamp;
    f.m_pu8Img = static_cast<uint8_t*>(m_grBuffers[buf.index].m_pMem);
    ++m_u32Frames;
    return QueueWork(buf);
}

bool nvCamera::QueueWork(const v4l2_buffer& buff) {
    {
        std::lock_guard<std::mutex> lk(m_queueMutex);
        if (m_pNextFrame == nullptr) {
            m_pNextFrame = &m_pFrames[buff.index];
            if (m_nWorkersWaiting > 0) m_queueCV.notify_one();
            return false;
        }
    }
    // The frame in the slot stays; the newer one goes back to the driver.
    printf("Discarding %u\n", buff.sequence);
    return true;
}

nvFrame* nvCamera::waitForWork() {
    std::unique_lock<std::mutex> lk(m_queueMutex);
    ++m_nWorkersWaiting;
    m_queueCV.wait(lk, [this] { return m_pNextFrame != nullptr || m_bReleased; });
    --m_nWorkersWaiting;
    nvFrame* pFrame = m_pNextFrame;
    m_pNextFrame = nullptr;
    return pFrame;  // null only when released without a frame
}

void nvCamera::workerThreadFn() {
    {
        std::lock_guard<std::mutex> lk(m_queueMutex);
        printf("Worker %d started\n", ++m_nWorkersRunning);
        printf("sch: %d\n", sched_getscheduler(0));
        printf("pri: %d\n", getpriority(PRIO_PROCESS, 0));
    }

    try {
        while (!m_bShutdown.load()) {
            nvFrame* pFrame = waitForWork();
            if (pFrame == nullptr) break;
            // A consumer that throws still gives its buffer back.
            try {
                m_nfp.ProcessFrame(m_nCam, pFrame);
            } catch (const std::exception& e) {
                vFailWorker(e.what());
            } catch (...) {
                vFailWorker("unknown exception");
            }
            FrameComplete(pFrame);
        }
    } catch (const std::exception& e) {
        vFailWorker(e.what());
    } catch (...) {
        vFailWorker("unknown exception");
    }

    std::lock_guard<std::mutex> lk(m_queueMutex);
    printf("Worker %d stopping\n", m_nWorkersRunning.load());
    --m_nWorkersRunning;
}

void nvCamera::FrameComplete(nvFrame* pFrame) {
    v4l2_buffer buf;
    vFillQueueBuffer(buf, pFrame->m_nBuffer);
    if (xioctl(v4lreq(VIDIOC_QBUF), &buf) == -1)
        throw std::runtime_error("Failed queuing video buffer");
}

bool nvCamera::bSetExposure(uint64_t uExp) {
    vSetControl(kExposureCtrl, static_cast<int32_t>(static_cast<uint32_t>(uExp)),
                "bSetExposure() failed");
    return true;
}

int nvCamera::nGetExposure() {
    return nGetControl(kExposureCtrl, "nvCamera::get V4L2_CID_EXPOSURE");
}

void nvCamera::UpdateExposure(uint32_t u32Frame, uint64_t u64Exposure) {
    (void)u32Frame;
    uint64_t u64 = u64Exposure;
    if (u64 > m_u64MaxExp)
        u64 = m_u64MaxExp;
    else if (u64 == 0)
        u64 = 1;
    m_u64NextExp = u64;
}
