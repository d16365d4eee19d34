// The threaded camera: one capture thread hands frames to four workers
// through a slot that holds one frame; a full slot drops the newer frame.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "v4lcam.h"

// One captured frame. The pipeline keeps one per capture buffer and rewrites
// it each time that buffer delivers; it points into the buffer, never owns it.
class nvFrame {
    friend class nvCamera;

public:
    nvFrame() = default;
    ~nvFrame() = default;

    uint32_t u32Sequence() const { return static_cast<uint32_t>(m_u32Seq); }
    uint32_t u32Exposure() const { return static_cast<uint32_t>(m_u32Exp); }
    int nRows() const { return m_nRows; }
    int nCols() const { return m_nCols; }
    const uint8_t* pu8Image() const { return m_pu8Img; }
    uint8_t* pu8Image() { return m_pu8Img; }
    const timeval* ts() const { return &m_ts; }

private:
    int m_nBuffer = 0;
    int m_nRows = 0;
    int m_nCols = 0;
    // 64-bit, whatever the name says: the name is the one the interface has
    // always had; the accessors give the low 32 bits, which is all a driver
    // counts.
    uint64_t m_u32Seq = 0;
    uint64_t m_u32Exp = 0;
    uint8_t* m_pu8Img = nullptr;  // into capture buffer m_nBuffer; valid while a consumer holds it
    timeval m_ts{};
};

// The consumer of frames. Called on up to four workers at once, each with a
// different frame; the record and its pixels are valid only during the call.
class nvFrmProcessor {
public:
    nvFrmProcessor() = default;
    virtual ~nvFrmProcessor() = default;
    virtual void ProcessFrame(int nCam, const nvFrame* pnf) {
        (void)nCam;
        (void)pnf;
    }
};

class nvCamera : public v4lcam {
    friend struct nvCameraAccess;  // the tests' view of the stop state

public:
    // Starts one of the camera's threads running pfnBody on pCam. Tests swap it
    // to make a start fail the way std::thread does, with std::system_error.
    using pfnThreadStarter = std::thread (*)(void (nvCamera::*pfnBody)(), nvCamera* pCam);

    nvCamera(const char* pszVid, int nCam, int nWidth, int nHeight, uint32_t u32PixFmt,
             nvFrmProcessor& nfp);
    ~nvCamera() override;

    bool bProcessFrame(v4l2_buffer& buf) override;
    bool bStart() override;
    bool bStop() override;
    bool bSetExposure(uint64_t uExp) override;
    int nGetExposure() override;

    virtual void UpdateExposure(uint32_t u32Frame, uint64_t u64Exposure);
    virtual void FrameComplete(nvFrame* pFrame);
    virtual bool QueueWork(const v4l2_buffer& buff);

    nvFrame* waitForWork();
    void cameraThreadFn();
    void workerThreadFn();

    // True once a capture or worker thread has met an exception; the camera
    // is then stopping on its own and its owner should destroy it.
    bool bFailed() const { return m_eStop.load() == eSSFailed; }

    // The stop waits this long after the newest frame (or after its own
    // start, if later) before it takes the camera for quiet: a few frame
    // intervals, within a floor and a ceiling. The interval is measured from
    // the second frame on; before that it is the device's own (G_PARM), and
    // a fixed window where the device reports none. Before the first frame
    // the window is never shorter than the fixed one.
    static constexpr std::chrono::milliseconds kQuietFloor{300};
    static constexpr std::chrono::milliseconds kQuietCeiling{3000};
    static constexpr std::chrono::milliseconds kQuietNoFrame{500};
    static constexpr int kQuietIntervals = 3;
    // However slowly frames come, a stop that has lasted this long releases
    // the camera. With every worker waiting the stop takes six frames (one
    // per worker, one left in the slot, one dropped): 6 s at 1 fps.
    static constexpr std::chrono::milliseconds kStopLimit{8000};
    std::chrono::nanoseconds nsQuietWindow() const;

    // nullptr restores the plain std::thread start.
    static void vSetThreadStarter(pfnThreadStarter pfn);

    // The sensor driver's own exposure control: in the camera class
    // (V4L2_CTRL_CLASS_CAMERA) but not a standard id; the device class's
    // V4L2_CID_EXPOSURE is a different control.
    static constexpr uint32_t kExposureCtrl = 0x009A200A;

private:
    static constexpr int kWorkers = 4;

    // How far the camera's stop has come. stopTable (nvcam.cpp) gives each
    // state its name and what it means for the threads, and holds the moves
    // between them; it only moves forward, and only through bAdvance().
    enum eStopState : int {
        eSSRunning,   // frames flow to the workers
        eSSStopping,  // the owner is stopping it: each worker leaves after one
                      // more frame, the capture loop at the next drop once none runs
        eSSQuiet,     // the camera went quiet during the stop: waiting workers
                      // leave empty-handed, the capture thread stops waiting
        eSSFailed,    // a thread met an exception (its line is printed);
                      // released as when quiet
        eSSCount      // not a state: how many there are
    };
    struct stopTable;  // the states and the moves
    struct stopWatch;  // the owner's watch over its stop, kept by the destructor

    bool bAdvance(eStopState eTo);
    bool bReleased() const;
    const char* pszStopState() const;  // the state's name, for messages
    bool bAwaitFrame(int nMisses) override;
    void vWatchStop(stopWatch& sw, bool bCaptureEnded);
    void vForceStreamOffAfterGrace(stopWatch& sw, int64_t i64Now);
    bool bStreamOn();
    void vForceStreamOff();
    void vFail(const char* pszWhat);
    void vFailWorker(const char* pszWhat);
    void vReportCapture();
    void vJoinWorkers();
    static std::thread thStart(void (nvCamera::*pfnBody)(), nvCamera* pCam);

    uint64_t m_u64MaxExp;
    std::atomic<uint64_t> m_u64NextExp;
    nvFrmProcessor& m_nfp;                 // borrowed; outlives the camera
    std::unique_ptr<nvFrame[]> m_pFrames;  // one per buffer, by index; freed after the joins
    std::thread m_grthWorkers[kWorkers];
    std::thread m_thCamera;
    std::mutex m_queueMutex;
    std::condition_variable m_queueCV;
    // Workers leave after their frame once set: true in every state past
    // running, set with the state by bAdvance() and read without the lock.
    std::atomic<bool> m_bShutdown;
    int m_nCam;
    std::atomic<int> m_nWorkersRunning;
    int m_nWorkersWaiting;
    nvFrame* m_pNextFrame;
    uint32_t m_u32Frames;
    std::chrono::steady_clock::time_point m_tpStart;

    std::atomic<eStopState> m_eStop{eSSRunning};  // changed under m_queueMutex
    // Set by the capture thread as its last act, whichever way it ends.
    std::promise<void> m_prCaptureEnded;
    std::future<void> m_fuCaptureEnded = m_prCaptureEnded.get_future();
    // Turning the stream off happens once, from whichever thread gets there
    // first; the capture thread's start holds it too.
    std::mutex m_streamMutex;
    // Steady-clock nanoseconds of the newest frame (0: none yet) and the
    // smoothed interval between frames, for the stop's quiet window.
    std::atomic<int64_t> m_i64LastFrameNs{0};
    std::atomic<int64_t> m_i64IntervalNs{0};
    // The device's time per frame as it reported it at the start (0: none).
    std::atomic<int64_t> m_i64DeviceIntervalNs{0};

    static std::atomic<pfnThreadStarter> s_pfnStarter;
};
