// The threaded camera: one capture thread hands frames to four workers
// through a slot that holds one frame; a full slot drops the newer frame.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    bool bFailed() const { return m_bFailed.load(); }

    // nullptr restores the plain std::thread start.
    static void vSetThreadStarter(pfnThreadStarter pfn);

    static constexpr uint32_t kExposureCtrl = 0x009A200A;

private:
    static constexpr int kWorkers = 4;

    void vFail(const char* pszWhat);
    void vFailWorker(const char* pszWhat);
    void vReleaseCapture();
    void vReleaseWorkers();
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
    std::atomic<bool> m_bShutdown;
    int m_nCam;
    std::atomic<int> m_nWorkersRunning;
    int m_nWorkersWaiting;
    nvFrame* m_pNextFrame;
    uint32_t m_u32Frames;
    std::chrono::steady_clock::time_point m_tpStart;

    // Stopping without frames: waiting workers leave empty-handed once set
    // (guarded by m_queueMutex); a dequeue that fails after m_bStreamOff was
    // set is the end of capture, not an error.
    bool m_bReleased = false;
    std::atomic<bool> m_bStreamOff{false};
    std::atomic<bool> m_bCaptureDone{false};
    std::atomic<bool> m_bFailed{false};

    static std::atomic<pfnThreadStarter> s_pfnStarter;
};
