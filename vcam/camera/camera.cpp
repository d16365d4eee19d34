// The virtual camera: a driver model device at /dev/video0 (or
// TAVREL_VCAM_PATH) dressed as a 1280x800 greyscale sensor, with its frames
// paced by the clock and drawn from the sensor's controls. Registered when
// the library loads, before main. The driver model's interposer routes the
// libc calls; every ioctl on our descriptors passes our handler, for the
// bookkeeping after it.
#include <linux/videodev2.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "replay.h"
#include "scene.h"
#include "settings.h"
#include "v4l2model/v4l2model.h"

namespace tavrel::vcam {

namespace {

constexpr uint32_t kSensorExposure = 0x009A200A;  // the sensor's own exposure, in lines
constexpr int64_t kSensorExposureDefault = 98304;
constexpr int64_t kExposureDefault = 10000;
constexpr int64_t kGainDefault = 16;

v4l2model::Config cfgSensor() {
    v4l2model::Config cfg;
    cfg.driver = "tavrel-vcam";
    cfg.card = "Virtual GREY camera";
    cfg.busInfo = "platform:tavrel-vcam";
    cfg.version = 0x00060100;  // the kernel the driver ships with
    // YUYV for the programs that speak only colour: the same picture, neutral chroma.
    cfg.formats = {{V4L2_PIX_FMT_GREY, 8, "8-bit Greyscale"},
                   {V4L2_PIX_FMT_Y16, 16, "16-bit Greyscale"},
                   {V4L2_PIX_FMT_YUYV, 16, "YUYV 4:2:2"}};
    // Full frame, the 720p window, and the 2x and 4x binned modes; S_FMT
    // takes the nearest of them.
    cfg.sizes = {{1280, 800}, {1280, 720}, {640, 400}, {320, 200}};
    cfg.initialSize = {1280, 800};
    cfg.inputName = "Camera 0";
    cfg.inputStd = 0;
    cfg.standards.clear();
    cfg.controls = v4l2model::defaultControls();
    // A sensor's ISO comes in steps of 100: a value between is rounded, as its driver does.
    for (v4l2model::Control& c : cfg.controls) {
        if (c.id == V4L2_CID_ISO_SENSITIVITY) c.step = 100;
    }
    const v4l2model::Control cls =
        v4l2model::classControl(V4L2_CID_IMAGE_PROC_CLASS, "Image Processing Controls");
    cfg.controls.push_back(cls);
    v4l2model::Control tp;
    tp.id = V4L2_CID_TEST_PATTERN;
    tp.type = V4L2_CTRL_TYPE_MENU;
    tp.name = "Test Pattern";
    tp.minimum = 0;
    tp.maximum = 2;
    tp.menu = {{0, "Disabled"}, {1, "Vertical Bars"}, {2, "Checkerboard"}};
    cfg.controls.push_back(tp);
    // The sensor's pixel clock, read-only, in the 64-bit type sensor drivers give it.
    v4l2model::Control rate;
    rate.id = V4L2_CID_PIXEL_RATE;
    rate.type = V4L2_CTRL_TYPE_INTEGER64;
    rate.name = "Pixel Rate";
    rate.minimum = rate.maximum = rate.defaultValue = rate.value = 74250000;
    rate.flags = V4L2_CTRL_FLAG_READ_ONLY;
    cfg.controls.push_back(rate);
    return cfg;
}

class VirtualCamera {
public:
    explicit VirtualCamera(Settings s) : m_settings(std::move(s)) {
        v4l2model::Config cfg = cfgSensor();
        // A recording that cannot be played leaves no device to open, rather
        // than a scene the user did not ask for.
        if (!m_settings.m_strSource.empty() && !bOpenRecording(cfg)) m_settings.m_bAbsent = true;
        // Runs on the frame generator with the device locked: only our own
        // lock is taken here, never the device's.
        cfg.drawFrame = [this](uint8_t* data, size_t bytes, uint32_t sequence, uint32_t) {
            std::lock_guard lk(m_mtx);
            drawScene(data, bytes, sequence, m_scene, m_gru8Scratch, m_fnLive);
        };
        cfg.absent = m_settings.m_bAbsent;
        cfg.sharedState = m_settings.m_strState;
        m_pDev = v4l2model::addDevice(m_settings.m_strPath, std::move(cfg));
        m_pDev->setLogging(false);  // runs for hours: keep no request log
        vRefreshFormat();
        vRefreshControls();
        for (const v4l2model::Fault& f : m_settings.m_grFaults) m_pDev->addFault(f);
        // Paced at the rate the device holds (another process may have set
        // it), unless the environment names one: that one then becomes the
        // device's, for every process that shares it. The generator runs in
        // the process that streams, from its STREAMON (a forked child's too).
        const v4l2_fract iv = m_pDev->frameInterval();
        m_dFps = m_settings.m_dFps ? *m_settings.m_dFps
                                   : static_cast<double>(iv.denominator) / iv.numerator;
        m_pDev->startFrames(m_dFps);
    }

    void vStop() { m_pDev->stopFrames(); }
    // What the device holds: "GREY 1280x800 at 60 fps" (0 fps: a frame as
    // soon as a buffer is queued).
    std::string strMode() const {
        const v4l2_pix_format f = m_pDev->format();
        const v4l2_fract iv = m_pDev->frameInterval();
        std::string fourcc;
        for (int i = 0; i < 4; ++i) fourcc += static_cast<char>((f.pixelformat >> (8 * i)) & 0xff);
        fourcc.erase(fourcc.find_last_not_of(' ') + 1);
        const double fps = m_dFps > 0 && iv.numerator != 0
                               ? static_cast<double>(iv.denominator) / iv.numerator
                               : 0;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", fps);
        return fourcc + " " + std::to_string(f.width) + "x" + std::to_string(f.height) + " at " +
               rate + " fps";
    }
    // Around fork(), after the device's own lock (the generator draws with
    // it held): the child gets the picture's state whole and its lock free.
    void vLockScene() { m_mtx.lock(); }
    void vUnlockScene() { m_mtx.unlock(); }

    const Settings& settings() const { return m_settings; }
    const recording* pReplaying() const { return m_pRec.get(); }

    // After every request on the device, outside its lock.
    void vAfter(uint32_t req, int result) {
        for (const Delay& d : m_settings.m_grDelays)
            if (d.m_u32Request == req) vSleepMs(d.m_u32Ms);
        // Settings another process changed show in our picture.
        const uint64_t settings = m_pDev->settingsChanges();
        if (m_u64SettingsSeen.exchange(settings) != settings) {
            vRefreshFormat();
            vRefreshControls();
        }
        if (result != 0) return;
        switch (req) {
            case v4l2model::code(VIDIOC_S_FMT):
                vRefreshFormat();
                break;
            case v4l2model::code(VIDIOC_S_CTRL):
            case v4l2model::code(VIDIOC_S_EXT_CTRLS):
                vRefreshControls();
                break;
            case v4l2model::code(VIDIOC_DQBUF): {
                const uint64_t n = ++m_u64Dequeued;
                if (m_settings.m_u64StallAfter != 0 && n == m_settings.m_u64StallAfter)
                    m_pDev->setStalled(true);
                if (m_settings.m_u64DisconnectAfter != 0 && n == m_settings.m_u64DisconnectAfter)
                    m_pDev->disconnect();
                break;
            }
            default:
                break;
        }
    }

private:
    // Plays the recording at the sensor mode of its size, as the only mode
    // offered; false, with one line on stderr, when that cannot be done.
    bool bOpenRecording(v4l2model::Config& cfg) {
        std::string why;
        try {
            m_pRec = recording::pOpen(m_settings.m_strSource);
        } catch (const badRecording& e) {
            why = e.what();
        }
        if (m_pRec) {
            const uint32_t w = m_pRec->u32Cols(), h = m_pRec->u32Rows();
            std::string modes;
            bool offered = false;
            for (const v4l2model::Size& z : cfg.sizes) {
                offered = offered || (z.width == w && z.height == h);
                modes += (modes.empty() ? "" : ", ") + std::to_string(z.width) + "x" +
                         std::to_string(z.height);
            }
            if (offered) {
                cfg.sizes = {{w, h}};
                cfg.initialSize = {w, h};
                cfg.cropBounds = cfg.cropDefault = {0, 0, w, h};
                if (!m_settings.m_dFps && m_pRec->dFps() > 0)
                    m_settings.m_dFps = std::min(m_pRec->dFps(), 1000.0);
                const recording* rec = m_pRec.get();
                m_fnLive = [rec](uint8_t* plane, uint32_t, uint32_t rows, size_t stride,
                                 uint32_t seq) { rec->vReadFrame(seq, plane, rows, stride); };
                return true;
            }
            why = m_pRec->strKind() + " frames of " + std::to_string(w) + "x" + std::to_string(h) +
                  ": not a size this camera offers (" + modes + ")";
            m_pRec.reset();
        }
        std::fprintf(stderr, "vcam: cannot replay \"%s\": %s; open() of %s fails\n",
                     m_settings.m_strSource.c_str(), why.c_str(), m_settings.m_strPath.c_str());
        return false;
    }

    static void vSleepMs(uint32_t ms) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        // A signal does not cut a slow driver short.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }

    void vRefreshFormat() {
        const v4l2_pix_format f = m_pDev->format();
        std::lock_guard lk(m_mtx);
        m_scene.m_u32Width = f.width;
        m_scene.m_u32Height = f.height;
        m_scene.m_u32BytesPerLine = f.bytesperline;
        m_scene.m_u32PixelFormat = f.pixelformat;
    }

    void vRefreshControls() {
        const bool hflip = m_pDev->controlValue(V4L2_CID_HFLIP) != 0;
        const bool vflip = m_pDev->controlValue(V4L2_CID_VFLIP) != 0;
        const int64_t pattern = m_pDev->controlValue(V4L2_CID_TEST_PATTERN);
        // Brightness follows exposure times gain, each against its default.
        double k = 256.0;
        k *= static_cast<double>(m_pDev->controlValue(V4L2_CID_EXPOSURE)) / kExposureDefault;
        k *= static_cast<double>(m_pDev->controlValue(kSensorExposure)) / kSensorExposureDefault;
        k *= static_cast<double>(m_pDev->controlValue(V4L2_CID_GAIN)) / kGainDefault;
        const uint32_t gain = k > 65535 ? 65535u : static_cast<uint32_t>(k + 0.5);
        std::lock_guard lk(m_mtx);
        m_scene.m_bHflip = hflip;
        m_scene.m_bVflip = vflip;
        m_scene.m_ePattern = static_cast<Pattern>(pattern);
        m_scene.m_u32GainQ8 = gain;
    }

    Settings m_settings;
    std::unique_ptr<recording> m_pRec;  // played instead of the scene when set
    PlaneFill m_fnLive;                 // reads m_pRec; empty: the scene
    double m_dFps = 0;
    std::shared_ptr<v4l2model::Device> m_pDev;
    std::mutex m_mtx;  // guards the two below: the generator draws, requests change them
    SceneParams m_scene;
    std::vector<uint8_t> m_gru8Scratch;
    std::atomic<uint64_t> m_u64Dequeued{0};
    std::atomic<uint64_t> m_u64SettingsSeen{0};
};

// Never destroyed: descriptors and mappings may be used late in exit.
VirtualCamera* g_pCamera = nullptr;

// An ioctl on a descriptor: false when it is not the camera's. Otherwise the
// model answers it, the camera's own bookkeeping follows, and `result` and
// errno are what the caller sees.
bool bRequest(int fd, unsigned long req, void* arg, int& result) {
    int r = 0;
    if (!v4l2model::sys::ioctl(fd, req, arg, r)) return false;
    const int err = errno;
    if (g_pCamera != nullptr) g_pCamera->vAfter(v4l2model::code(req), r);
    errno = err;
    result = r;
    return true;
}

void vForkPrepare() {
    if (g_pCamera != nullptr) g_pCamera->vLockScene();
}

void vForkDone() {
    if (g_pCamera != nullptr) g_pCamera->vUnlockScene();
}

__attribute__((constructor)) void vLoad() {
    // Nothing reaches the device until it is whole; if setting it up fails,
    // every call goes to libc for good.
    v4l2model::sys::holdCalls(true);
    // Registered before the device is (which registers the model's own):
    // fork's prepare handlers run in the reverse order, so the device's
    // lock is taken first, as the generator takes the two.
    pthread_atfork(vForkPrepare, vForkDone, vForkDone);
    try {
        g_pCamera = new VirtualCamera(settingsFromEnvironment());
        v4l2model::sys::setIoctlHandler(bRequest);
        v4l2model::sys::holdCalls(false);
        const Settings& s = g_pCamera->settings();
        std::string what;
        if (const recording* r = g_pCamera->pReplaying())
            what = ", replaying \"" + s.m_strSource + "\" (" + r->strKind() + ", " +
                   std::to_string(r->nFrames()) + " frames, looping)";
        std::fprintf(stderr, "vcam: virtual camera on %s: %s%s%s\n", s.m_strPath.c_str(),
                     g_pCamera->strMode().c_str(), what.c_str(), s.m_bAbsent ? " (absent)" : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vcam: no virtual camera: %s\n", e.what());
    }
}

// The frame generator is joined before the process's statics go.
__attribute__((destructor)) void vUnload() {
    if (g_pCamera != nullptr) g_pCamera->vStop();
}

}  // namespace

}  // namespace tavrel::vcam
