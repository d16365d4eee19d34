#include "nvcam.h"

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr milliseconds kPoll{10};
constexpr uint64_t kMaxExposure = 98304;  // 0x18000

// The capture thread waits for a frame in slices of this, so that it sees
// a released stop soon even on a device that never becomes ready.
constexpr int kWaitSliceMs = 50;
// Released, the capture thread has this long to leave its wait by itself;
// after that it is taken to be blocked in a dequeue that its descriptor's
// readiness did not foresee, and the stream is turned off under it.
constexpr milliseconds kCaptureGrace{150};

int64_t i64NowNs() {
    return std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The stop's states and the moves between them, in one place.
struct nvCamera::stopTable {
    struct state {
        eStopState e;
        const char* pszName;
        bool bShutdown;  // workers leave after their frame (m_bShutdown)
        bool bReleases;  // waiting workers leave empty-handed, the capture thread stops waiting
    };
    static constexpr state kStates[] = {
        {eSSRunning, "running", false, false},
        {eSSStopping, "stopping", true, false},
        {eSSQuiet, "quiet", true, true},
        {eSSFailed, "failed", true, true},
    };

    struct move {
        eStopState eFrom;
        eStopState eTo;
    };
    static constexpr move kMoves[] = {
        {eSSRunning, eSSStopping},  // the owner starts the stop
        {eSSStopping, eSSQuiet},    // no frame within the window
        {eSSRunning, eSSFailed},    // the first exception on a thread
        {eSSStopping, eSSFailed},  {eSSQuiet, eSSFailed},
    };

    static constexpr bool bComplete() {
        if (std::size(kStates) != eSSCount) return false;
        for (size_t i = 0; i < std::size(kStates); ++i)
            if (kStates[i].e != static_cast<eStopState>(i)) return false;
        return true;
    }
    static const state& of(eStopState e) {
        static_assert(bComplete(), "one row per state, in the enumeration's order");
        return kStates[e];
    }
    static bool bAllowed(eStopState eFrom, eStopState eTo) {
        return std::any_of(std::begin(kMoves), std::end(kMoves),
                           [&](const move& m) { return m.eFrom == eFrom && m.eTo == eTo; });
    }
};

// The owner's view of its stop as time passes.
struct nvCamera::stopWatch {
    int64_t i64StopNs;          // when the owner began it
    int64_t i64ReleasedNs = 0;  // when the owner first saw the waiters released (0: not yet)
    bool bForced = false;       // the stream was turned off under the capture thread
};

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
        // Nothing will capture: release the workers at once.
        bAdvance(eSSStopping);
        bAdvance(eSSQuiet);
        vJoinWorkers();
        throw;
    }
}

nvCamera::~nvCamera() {
    bAdvance(eSSStopping);
    stopWatch sw{i64NowNs()};
    // With frames flowing the stop completes on them: each worker leaves
    // after one more frame and the capture loop at the next drop. Only a
    // camera that has gone quiet for the window is released, and only a
    // capture thread that does not leave its wait then has the stream
    // turned off under it.
    for (;;) {
        const bool bCaptureEnded =
            m_fuCaptureEnded.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (bCaptureEnded && m_nWorkersRunning.load() == 0) break;
        vWatchStop(sw, bCaptureEnded);
        std::this_thread::sleep_for(kPoll);
    }
    vJoinWorkers();
    if (m_thCamera.joinable()) m_thCamera.join();
    m_pFrames.reset();
}

// One look of the owner at its stop: no frame within the quiet window since
// the newest one (or since the stop began), or the stop past its limit,
// releases the waiters; from then on the capture thread has its grace.
void nvCamera::vWatchStop(stopWatch& sw, bool bCaptureEnded) {
    const int64_t i64Now = i64NowNs();
    if (m_eStop.load() == eSSStopping) {
        const int64_t i64Since = std::max(sw.i64StopNs, m_i64LastFrameNs.load());
        if (i64Now - i64Since > nsQuietWindow().count() ||
            i64Now - sw.i64StopNs > nanoseconds(kStopLimit).count())
            bAdvance(eSSQuiet);
    }
    if (!bReleased()) return;
    if (sw.i64ReleasedNs == 0) sw.i64ReleasedNs = i64Now;
    if (!bCaptureEnded) vForceStreamOffAfterGrace(sw, i64Now);
}

// A capture thread still waiting kCaptureGrace after the release is blocked
// in a dequeue: the stream is turned off under it, once.
void nvCamera::vForceStreamOffAfterGrace(stopWatch& sw, int64_t i64Now) {
    if (sw.bForced || i64Now - sw.i64ReleasedNs <= nanoseconds(kCaptureGrace).count()) return;
    sw.bForced = true;
    vForceStreamOff();
}

std::chrono::nanoseconds nvCamera::nsQuietWindow() const {
    const int64_t i64Measured = m_i64IntervalNs.load();
    const int64_t i64Interval = i64Measured != 0 ? i64Measured : m_i64DeviceIntervalNs.load();
    if (i64Interval == 0) return kQuietNoFrame;
    const nanoseconds ns = std::clamp(nanoseconds(i64Interval * kQuietIntervals),
                                      nanoseconds(kQuietFloor), nanoseconds(kQuietCeiling));
    // A first frame may take a whole interval, or longer on a device that
    // starts slowly.
    if (i64Measured == 0 && m_i64LastFrameNs.load() == 0)
        return std::max(ns, nanoseconds(kQuietNoFrame));
    return ns;
}

bool nvCamera::bAdvance(eStopState eTo) {
    std::lock_guard<std::mutex> lk(m_queueMutex);
    if (!stopTable::bAllowed(m_eStop.load(), eTo)) return false;
    const stopTable::state& st = stopTable::of(eTo);
    m_eStop = eTo;
    m_bShutdown = st.bShutdown;
    // Released: waiting workers leave without a frame; the capture thread
    // sees it at its next wait slice.
    if (st.bReleases) m_queueCV.notify_all();
    return true;
}

bool nvCamera::bReleased() const { return stopTable::of(m_eStop.load()).bReleases; }

const char* nvCamera::pszStopState() const { return stopTable::of(m_eStop.load()).pszName; }

void nvCamera::vJoinWorkers() {
    for (std::thread& th : m_grthWorkers)
        if (th.joinable()) th.join();
}

bool nvCamera::bStreamOn() {
    std::lock_guard<std::mutex> lk(m_streamMutex);
    return m_bStreaming;
}

// The one path that turns the stream off, from a thread other than the
// capture thread: it wakes a dequeue blocked on a camera that delivers
// nothing. A refusal here is reported by the capture thread's own stop.
void nvCamera::vForceStreamOff() {
    try {
        bStop();
    } catch (const std::exception&) {
    }
}

void nvCamera::vFail(const char* pszWhat) {
    // One cause, one line: an unplugged device fails the capture thread and
    // the workers at once, and the first to see it speaks for the camera.
    if (bAdvance(eSSFailed)) printf("Exception: %s\n", pszWhat);
}

// A worker's failure also frees a capture thread waiting for a frame that
// may never come; workers still busy queue their buffers back to the
// stopped stream, which V4L2 allows.
void nvCamera::vFailWorker(const char* pszWhat) {
    vFail(pszWhat);
    vForceStreamOff();
}

void nvCamera::cameraThreadFn() {
    // Whichever way this thread ends, the destructor learns of it.
    struct endSignal {
        std::promise<void>& m_pr;
        ~endSignal() { m_pr.set_value(); }
    } end{m_prCaptureEnded};

    printf("Nice: %d\n", nice(-5));
    m_u32Frames = 0;

    try {
        bStart();
    } catch (const std::exception& e) {
        vFail(e.what());
        return;
    } catch (...) {
        vFail("unknown exception");
        return;
    }
    m_tpStart = steady_clock::now();

    // A stream turned off under the loop ends it; what fails then is the
    // end of capture, not an error.
    try {
        while (m_nWorkersRunning.load() != 0 && !bReleased()) WaitForFrame();
    } catch (const std::exception& e) {
        if (bStreamOn()) vFail(e.what());
    } catch (...) {
        if (bStreamOn()) vFail("unknown exception");
    }

    vReportCapture();
    try {
        bStop();
    } catch (const std::exception& e) {
        vFail(e.what());
    }
}

void nvCamera::vReportCapture() {
    const float fSec = static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              steady_clock::now() - m_tpStart)
                                              .count()) /
                       1e9f;
    const float fFps = static_cast<float>(m_u32Frames) / fSec;
    printf("Captured %d Frames in %f seconds -- %f fps\n", static_cast<int>(m_u32Frames),
           static_cast<double>(fSec), static_cast<double>(fFps));
}

// Waits for the descriptor in slices, so that a released stop ends the wait
// without a frame; after dequeues that found nothing it backs off first, as
// the descriptor may report ready while the device has nothing to give.
bool nvCamera::bAwaitFrame(int nMisses) {
    if (nMisses > 0) std::this_thread::sleep_for(milliseconds(nBackOffMs(nMisses)));
    for (;;) {
        if (bReleased()) return false;
        pollfd pfd{m_fd, POLLIN, 0};
        const int r = poll(&pfd, 1, kWaitSliceMs);
        // Ready, or an error that the dequeue will name.
        if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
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
    std::lock_guard<std::mutex> lk(m_streamMutex);
    const bool bStarted = v4lcam::bStart();
    // Until frames give their own pace, the stop goes by the device's.
    m_i64DeviceIntervalNs = i64FrameIntervalNs();
    return bStarted;
}

// Once off, the stream stays off: a second stop sends no second request.
bool nvCamera::bStop() {
    std::lock_guard<std::mutex> lk(m_streamMutex);
    if (!m_bStreaming) return true;
    return v4lcam::bStop();
}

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
    const int64_t i64Now = i64NowNs();
    const int64_t i64Last = m_i64LastFrameNs.exchange(i64Now);
    if (i64Last != 0) {
        const int64_t i64Gap = i64Now - i64Last;
        const int64_t i64Avg = m_i64IntervalNs.load(std::memory_order_relaxed);
        m_i64IntervalNs = i64Avg == 0 ? i64Gap : i64Avg + (i64Gap - i64Avg) / 8;
    }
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
    m_queueCV.wait(lk, [this] { return m_pNextFrame != nullptr || bReleased(); });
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

void nvCamera::FrameComplete(nvFrame* pFrame) { vQueueSlot(pFrame->m_nBuffer); }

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
