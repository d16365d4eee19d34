// One open V4L2 video-capture device: its buffers, format, streaming,
// sensor controls and diagnostics. Header-only.
#pragma once

#include <cuda_runtime.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// Per-buffer hook: true hands the buffer straight back to the driver,
// false means the processor keeps it and queues it back itself later.
class v4lImageProcessor {
public:
    v4lImageProcessor() = default;
    virtual ~v4lImageProcessor() = default;
    virtual bool bProcessImage(v4l2_buffer& buf) {
        (void)buf;
        return true;
    }
};

// One control the device offers a user: what VIDIOC_QUERY_EXT_CTRL (or
// VIDIOC_QUERYCTRL) reports of it, with its menu's names by value.
struct v4lControl {
    uint32_t m_u32Id = 0;
    uint32_t m_u32Type = 0;  // V4L2_CTRL_TYPE_INTEGER, _BOOLEAN or _MENU
    std::string m_strName;
    int32_t m_nMin = 0;
    int32_t m_nMax = 0;
    int32_t m_nStep = 1;
    int32_t m_nDefault = 0;
    uint32_t m_u32Flags = 0;            // V4L2_CTRL_FLAG_*
    std::vector<std::string> m_grMenu;  // by value from m_nMin; empty: no such entry
    bool bReadOnly() const { return (m_u32Flags & V4L2_CTRL_FLAG_READ_ONLY) != 0; }
    bool bInactive() const { return (m_u32Flags & V4L2_CTRL_FLAG_INACTIVE) != 0; }
};

class v4lcam {
public:
    enum eMemType : uint32_t {
        eMTNone = 0,
        eMTUserptr = 1,
        eMTmmap = 2,
    };

protected:
    // One capture buffer slot; owns its memory until free().
    struct memBuff {
        eMemType m_eType = eMTNone;
        size_t m_nSize = 0;
        void* m_pMem = nullptr;

        memBuff() = default;
        ~memBuff() { free(); }
        memBuff(const memBuff&) = delete;
        memBuff& operator=(const memBuff&) = delete;

        bool mapm(int fd, off_t nOffset, size_t nLen) {
            free();  // never leak what the slot already held
            m_eType = eMTmmap;
            m_nSize = nLen;
            m_pMem = mmap(nullptr, nLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, nOffset);
            if (m_pMem == MAP_FAILED) {
                m_pMem = nullptr;
                m_nSize = 0;
                return false;
            }
            return true;
        }

        bool alloc(size_t nLen) {
            free();
            const size_t sPage = static_cast<size_t>(getpagesize());
            const size_t sBuffer = (nLen + sPage - 1) & ~(sPage - 1);
            void* p = nullptr;
            if (cudaMallocManaged(&p, sBuffer, cudaMemAttachGlobal) != cudaSuccess) return false;
            m_pMem = p;
            m_nSize = sBuffer;
            return true;
        }

        void free() {
            if (m_pMem != nullptr) {
                if (m_eType == eMTmmap) {
                    munmap(m_pMem, m_nSize);
                } else {
                    cudaFree(m_pMem);
                }
            }
            m_pMem = nullptr;
            m_nSize = 0;
        }

        size_t len() const { return m_nSize; }
        uint8_t* buf() const { return static_cast<uint8_t*>(m_pMem); }
    };

    static constexpr int kBuffers = 12;
    static constexpr int kMaxBackOffMs = 50;

    // V4L2 request codes are 32-bit values; xioctl takes them as int.
    static constexpr int v4lreq(unsigned long r) {
        return static_cast<int>(static_cast<uint32_t>(r));
    }

    eMemType m_eType;
    bool m_bStreaming = false;
    int m_fd = -1;
    int m_nPlanes = 0;
    timeval m_tvLast{};
    uint32_t m_u32PixFmt = 0;
    int m_nRows = 0;
    int m_nCols = 0;
    int m_nImgSize = 0;
    int m_nBuffers = 0;
    int m_nExposure = -1;
    v4lImageProcessor* m_pProc = nullptr;  // borrowed; installed before streaming starts
    memBuff m_grBuffers[kBuffers];

    virtual void initMem() {
        v4l2_requestbuffers req{};
        req.count = static_cast<uint32_t>(m_nBuffers);
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = m_eType == eMTmmap ? V4L2_MEMORY_MMAP : V4L2_MEMORY_USERPTR;
        if (xioctl(v4lreq(VIDIOC_REQBUFS), &req) < 0) {
            const int err = errno;
            if (err == EINVAL)
                throw std::invalid_argument("video device does not support requested memory type");
            puts("initMem()");
            throw std::invalid_argument(strerror(err));
        }
        // Every later loop relies on the driver's count being exactly ours.
        if (req.count != static_cast<uint32_t>(m_nBuffers))
            throw std::invalid_argument("insufficient buffers");

        if (m_eType == eMTmmap) {
            for (uint32_t i = 0; i < req.count; ++i) {
                v4l2_buffer buf{};
                buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                buf.memory = V4L2_MEMORY_MMAP;
                buf.index = i;
                if (xioctl(v4lreq(VIDIOC_QUERYBUF), &buf) < 0)
                    throw std::invalid_argument("Failed to query buffer");
                if (!m_grBuffers[i].mapm(m_fd, static_cast<off_t>(buf.m.offset), buf.length))
                    throw std::runtime_error("Failed mapping buffer");
            }
        } else {
            printf("Allocating %d byte buffers\n", m_nImgSize);
            for (uint32_t i = 0; i < req.count; ++i) {
                if (!m_grBuffers[i].alloc(static_cast<size_t>(m_nImgSize)))
                    throw std::runtime_error("Failed allocating vidoe buffer");
            }
        }
    }

    virtual void freeMem() {
        for (int i = 0; i < m_nBuffers; ++i) m_grBuffers[i].free();
    }

    // A buffer handed back to the driver is described the same way by
    // everyone who queues it.
    void vFillQueueBuffer(v4l2_buffer& buf, int i) const {
        buf = v4l2_buffer{};
        buf.index = static_cast<uint32_t>(i);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (m_eType == eMTmmap) {
            buf.memory = V4L2_MEMORY_MMAP;
        } else {
            buf.memory = V4L2_MEMORY_USERPTR;
            buf.m.userptr = reinterpret_cast<unsigned long>(m_grBuffers[i].m_pMem);
            buf.length = static_cast<uint32_t>(m_grBuffers[i].m_nSize);
        }
    }

    // Slot i to the driver, as streaming starts or a consumer hands it back.
    void vQueueSlot(int i) {
        v4l2_buffer buf;
        vFillQueueBuffer(buf, i);
        if (xioctl(v4lreq(VIDIOC_QBUF), &buf) < 0)
            throw std::runtime_error("Failed queuing video buffer");
    }

    // A dequeued buffer straight back to the driver.
    void vRequeue(v4l2_buffer& buf) {
        if (xioctl(v4lreq(VIDIOC_QBUF), &buf) < 0)
            throw std::runtime_error("failed to queue buffer");
    }

    // A dequeue that failed for good (not EAGAIN or EINTR).
    [[noreturn]] static void vThrowDequeue(int nErr) {
        char msg[256];
        snprintf(msg, sizeof msg, "failed to get buffer (%d): %s", nErr, strerror(nErr));
        throw std::runtime_error(msg);
    }

    // Controls are single plain requests: an interrupted one counts as failed.
    void vSetControl(uint32_t id, int32_t value, const char* pszErr) {
        v4l2_control ctrl{};
        ctrl.id = id;
        ctrl.value = value;
        if (ioctl(m_fd, VIDIOC_S_CTRL, &ctrl) != 0) throw std::invalid_argument(pszErr);
    }

    int nGetControl(uint32_t id, const char* pszErr) {
        v4l2_control ctrl{};
        ctrl.id = id;
        if (ioctl(m_fd, VIDIOC_G_CTRL, &ctrl) != 0) throw std::invalid_argument(pszErr);
        return ctrl.value;
    }

    // Pause after nMisses dequeues in a row that found nothing (EAGAIN): a
    // device that answers so for good must not spin a core, and one that
    // answers so once loses a millisecond.
    static int nBackOffMs(int nMisses) {
        if (nMisses <= 0) return 0;
        return nMisses > 6 ? kMaxBackOffMs : std::min(1 << (nMisses - 1), kMaxBackOffMs);
    }

    // Called by WaitForFrame before each dequeue; false ends WaitForFrame
    // without a frame. This one only backs off after a miss and then blocks
    // in the dequeue.
    virtual bool bAwaitFrame(int nMisses) {
        if (nMisses > 0) usleep(static_cast<useconds_t>(nBackOffMs(nMisses)) * 1000u);
        return true;
    }

    int xioctl(int req, void* pArg) {
        int r;
        do {
            r = ioctl(m_fd, static_cast<unsigned long>(static_cast<uint32_t>(req)), pArg);
        } while (r == -1 && errno == EINTR);
        return r;
    }

public:
    v4lcam(const char* psz, eMemType eType) : m_eType(eType) {
        m_fd = open(psz, O_RDWR);
        if (m_fd < 0) throw std::invalid_argument("invalid file");
        // No destructor runs for a half-built object: close before leaving.
        v4l2_capability cap{};
        if (xioctl(v4lreq(VIDIOC_QUERYCAP), &cap) < 0) vFailConstruction("invalid file");
        if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE))
            vFailConstruction("dev not capable of VIDEO Capture");
        if (!(cap.capabilities & V4L2_CAP_STREAMING))
            vFailConstruction("dev not capable of streaming");
        m_nBuffers = kBuffers;
    }

    v4lcam(const v4lcam&) = delete;
    v4lcam& operator=(const v4lcam&) = delete;

    virtual ~v4lcam() {
        if (m_bStreaming) {
            try {
                v4lcam::bStop();
            } catch (const std::exception& e) {
                printf("~v4lcam() %s\n", e.what());
            }
        }
        // A queue that would not stop still writes into our buffers: keep
        // them until closing the descriptor has released the queue.
        const bool bStillStreaming = m_bStreaming;
        if (!bStillStreaming) {
            for (int i = 0; i < m_nBuffers; ++i) m_grBuffers[i].free();
        }

        v4l2_requestbuffers req{};
        req.count = 0;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(v4lreq(VIDIOC_REQBUFS), &req) < 0) {
            if (errno == EINVAL) puts("~v4lcam() EINVAL!!");
            puts("~v4lcam() clearing buffers");
        }
        if (m_fd >= 0) close(m_fd);
        if (bStillStreaming) {
            for (int i = 0; i < m_nBuffers; ++i) m_grBuffers[i].free();
        }
    }

    virtual void vSetProcessor(v4lImageProcessor* pProc) { m_pProc = pProc; }

    virtual bool bProcessFrame(v4l2_buffer& buf) {
        if (m_pProc != nullptr) return m_pProc->bProcessImage(buf);
        printf("Frame %u Idx = %d\n", buf.sequence, static_cast<int>(buf.index));
        return true;
    }

    virtual bool flipVert(bool bFlip) {
        vSetControl(V4L2_CID_VFLIP, bFlip ? 1 : 0, "V4L2_CID_VFLIP");
        return true;
    }

    virtual bool flipHoriz(bool bFlip) {
        vSetControl(V4L2_CID_HFLIP, bFlip ? 1 : 0, "V4L2_CID_HFLIP");
        return true;
    }

    // Resets cropping to the driver's default; the arguments are not used.
    virtual bool bSetCrop(int nWidth, int nHeight) {
        (void)nWidth;
        (void)nHeight;
        v4l2_cropcap cropcap{};
        cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(v4lreq(VIDIOC_CROPCAP), &cropcap) == 0) {
            v4l2_crop crop{};
            crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            crop.c = cropcap.defrect;
            xioctl(v4lreq(VIDIOC_S_CROP), &crop);
        }
        return true;
    }

    // The device's time per frame (VIDIOC_G_PARM) as it gives it; {0, 0}
    // when the driver reports none.
    v4l2_fract fractTimePerFrame() {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(v4lreq(VIDIOC_G_PARM), &parm) < 0) return {};
        const v4l2_fract tpf = parm.parm.capture.timeperframe;
        if (tpf.numerator == 0 || tpf.denominator == 0) return {};
        return tpf;
    }

    // The same in nanoseconds; 0 when the driver reports none.
    int64_t i64FrameIntervalNs() {
        const v4l2_fract tpf = fractTimePerFrame();
        if (tpf.denominator == 0) return 0;
        return static_cast<int64_t>(tpf.numerator) * 1000000000 /
               static_cast<int64_t>(tpf.denominator);
    }

    virtual bool bSetRes(int nWidth, int nHeight, uint32_t u32PixFmt) {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = static_cast<uint32_t>(nWidth);
        fmt.fmt.pix.height = static_cast<uint32_t>(nHeight);
        fmt.fmt.pix.pixelformat = u32PixFmt;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(v4lreq(VIDIOC_S_FMT), &fmt) < 0) {
            const int err = errno;
            printf("Error = %s (%d)\n", strerror(err), err);
            throw std::invalid_argument("Invalid video format");
        }
        fmt = v4l2_format{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(v4lreq(VIDIOC_G_FMT), &fmt) < 0) {
            const int err = errno;
            printf("Error = %s (%d)\n", strerror(err), err);
            throw std::invalid_argument("failed requesting video format");
        }
        m_nRows = static_cast<int>(fmt.fmt.pix.height);
        m_nCols = static_cast<int>(fmt.fmt.pix.width);
        m_nImgSize = static_cast<int>(fmt.fmt.pix.sizeimage);
        m_u32PixFmt = u32PixFmt;
        return true;
    }

    virtual bool bStart() {
        m_tvLast = timeval{};
        // A restart gets new buffers: release the old memory first, so
        // nothing leaks and no mapping keeps the driver's queue busy.
        // While streaming the driver still writes into it, so keep it.
        if (!m_bStreaming) freeMem();
        initMem();
        for (int i = 0; i < m_nBuffers; ++i) vQueueSlot(i);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(v4lreq(VIDIOC_STREAMON), &type) < 0) {
            printf("STREAMON: %s\n", strerror(errno));
            throw std::runtime_error("failed to start streaming");
        }
        m_bStreaming = true;
        return true;
    }

    // Dequeues until a frame goes straight back to the driver (bProcessFrame
    // true), or until bAwaitFrame gives up waiting.
    virtual void WaitForFrame() {
        for (int nMisses = 0;;) {
            if (!bAwaitFrame(nMisses)) return;
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = m_eType == eMTmmap ? V4L2_MEMORY_MMAP : V4L2_MEMORY_USERPTR;
            if (xioctl(v4lreq(VIDIOC_DQBUF), &buf) < 0) {
                const int err = errno;
                if (err == EAGAIN) {
                    ++nMisses;
                    continue;
                }
                vThrowDequeue(err);
            }
            nMisses = 0;
            printf("Buf: %d\n", static_cast<int>(buf.index));
            if (bProcessFrame(buf)) {
                vRequeue(buf);
                return;
            }
        }
    }

    virtual bool bStop() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(v4lreq(VIDIOC_STREAMOFF), &type) < 0)
            throw std::runtime_error("failed to stop streaming");
        m_bStreaming = false;
        return true;
    }

    virtual bool bSetAutoExposure(bool bOn) {
        vSetControl(V4L2_CID_EXPOSURE_AUTO, bOn ? V4L2_EXPOSURE_AUTO : V4L2_EXPOSURE_MANUAL,
                    "V4L2_CID_EXPOSURE_AUTO");
        return true;
    }

    virtual bool bSetExposure(uint64_t uExp) {
        vSetControl(V4L2_CID_EXPOSURE, static_cast<int32_t>(static_cast<uint32_t>(uExp)),
                    "set V4L2_CID_EXPOSURE");
        return true;
    }

    virtual int nGetExposure() { return nGetControl(V4L2_CID_EXPOSURE, "get V4L2_CID_EXPOSURE"); }

    virtual bool bSetAutoGain(bool bOn) {
        vSetControl(V4L2_CID_AUTOGAIN, bOn ? 1 : 0, "V4L2_CID_AUTOGAIN");
        return true;
    }

    virtual bool bSetGain(uint32_t uGain) {
        vSetControl(V4L2_CID_GAIN, static_cast<int32_t>(uGain), "V4L2_CID_GAIN");
        return true;
    }

    virtual int nGetGain() { return nGetControl(V4L2_CID_GAIN, "V4L2_CID_GAIN"); }

    virtual bool bSetISO(uint32_t uISO) {
        if (uISO == 0) {
            vSetControl(V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_ISO_SENSITIVITY_AUTO,
                        "V4L2_CID_ISO_SENSITIVITY_AUTO");
            return true;
        }
        vSetControl(V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_ISO_SENSITIVITY_MANUAL,
                    "V4L2_CID_ISO_SENSITIVITY_AUTO");
        vSetControl(V4L2_CID_ISO_SENSITIVITY, static_cast<int32_t>(uISO),
                    "V4L2_CID_ISO_SENSITIVITY");
        return true;
    }

    virtual bool bSetSelection(uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
        v4l2_selection sel{};
        sel.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        sel.target = V4L2_SEL_TGT_CROP;
        sel.r.left = left;
        sel.r.top = top;
        sel.r.width = width;
        sel.r.height = height;
        if (ioctl(m_fd, VIDIOC_S_SELECTION, &sel) != 0) {
            const int err = errno;
            printf("Failed S_SELECTION: %s (%d)\n", strerror(err), err);
            throw std::invalid_argument("VIDIOC_S_SELECTION");
        }
        return true;
    }

    // Any control by id, as a user sets it; the value the driver keeps may
    // differ (clamped, rounded to the step): read it back.
    virtual bool bSetControlValue(uint32_t u32Id, int32_t nValue) {
        v4l2_control ctrl{};
        ctrl.id = u32Id;
        ctrl.value = nValue;
        if (ioctl(m_fd, VIDIOC_S_CTRL, &ctrl) != 0) vThrowControl("VIDIOC_S_CTRL", errno);
        return true;
    }

    virtual int nGetControlValue(uint32_t u32Id) {
        v4l2_control ctrl{};
        ctrl.id = u32Id;
        if (ioctl(m_fd, VIDIOC_G_CTRL, &ctrl) != 0) vThrowControl("VIDIOC_G_CTRL", errno);
        return ctrl.value;
    }

    // The controls a user can set or watch: integers, booleans and menus that
    // are not disabled, in the driver's order. Class headings, buttons,
    // 64-bit and compound controls are left out. A driver without the
    // extended query is asked with VIDIOC_QUERYCTRL.
    std::vector<v4lControl> grControls() {
        std::vector<v4lControl> gr;
        bool bExt = true;
        v4l2_query_ext_ctrl q{};
        q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        for (;;) {
            if (bExt) {
                if (ioctl(m_fd, VIDIOC_QUERY_EXT_CTRL, &q) != 0) {
                    if (!gr.empty() || errno != ENOTTY) break;
                    bExt = false;
                    continue;
                }
            } else {
                v4l2_queryctrl q32{};
                q32.id = q.id;
                if (ioctl(m_fd, VIDIOC_QUERYCTRL, &q32) != 0) break;
                q = v4l2_query_ext_ctrl{};
                q.id = q32.id;
                q.type = q32.type;
                std::memcpy(q.name, q32.name, sizeof q32.name);
                q.minimum = q32.minimum;
                q.maximum = q32.maximum;
                q.step = static_cast<uint64_t>(q32.step);
                q.default_value = q32.default_value;
                q.flags = q32.flags;
            }
            const bool bKind = q.type == V4L2_CTRL_TYPE_INTEGER ||
                               q.type == V4L2_CTRL_TYPE_BOOLEAN || q.type == V4L2_CTRL_TYPE_MENU;
            const bool bFits = q.minimum >= INT32_MIN && q.maximum <= INT32_MAX &&
                               q.minimum <= q.maximum && q.step <= INT32_MAX;
            if (bKind && bFits && !(q.flags & V4L2_CTRL_FLAG_DISABLED)) {
                v4lControl c;
                c.m_u32Id = q.id;
                c.m_u32Type = q.type;
                c.m_strName.assign(q.name, strnlen(q.name, sizeof q.name));
                c.m_nMin = static_cast<int32_t>(q.minimum);
                c.m_nMax = static_cast<int32_t>(q.maximum);
                c.m_nStep = std::max<int32_t>(1, static_cast<int32_t>(q.step));
                c.m_nDefault = static_cast<int32_t>(
                    std::clamp<int64_t>(q.default_value, q.minimum, q.maximum));
                c.m_u32Flags = q.flags;
                // A menu of at most a few hundred entries is a menu; more is a
                // driver's mistake, not worth a request per value.
                if (q.type == V4L2_CTRL_TYPE_MENU && q.maximum - q.minimum < 256) {
                    for (int64_t i = q.minimum; i <= q.maximum; ++i) {
                        v4l2_querymenu menu{};
                        menu.id = q.id;
                        menu.index = static_cast<uint32_t>(i);
                        std::string strItem;
                        if (ioctl(m_fd, VIDIOC_QUERYMENU, &menu) == 0)
                            strItem.assign(reinterpret_cast<const char*>(menu.name),
                                           strnlen(reinterpret_cast<const char*>(menu.name),
                                                   sizeof menu.name));
                        c.m_grMenu.push_back(std::move(strItem));
                    }
                }
                if (q.type != V4L2_CTRL_TYPE_MENU || !c.m_grMenu.empty()) gr.push_back(c);
            }
            q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        return gr;
    }

    int nBuffers() const { return m_nBuffers; }

    // Diagnostics. Driver strings are fixed-size fields: print them bounded,
    // so a driver that forgets the terminator cannot run us off the end.
    void printCaps() {
        v4l2_capability cap{};
        if (ioctl(m_fd, VIDIOC_QUERYCAP, &cap) < 0)
            throw std::invalid_argument("invalid video device");
        printf("Driver: %.*s\n", static_cast<int>(sizeof cap.driver), cap.driver);
        printf("card:   %.*s\n", static_cast<int>(sizeof cap.card), cap.card);
        printf("ver:    %08x\n", cap.version);
        printf("caps:   %08x\n", cap.capabilities);
        printf("devcaps:%08x\n", cap.device_caps);
        if (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) puts("        Video Capture");
        if (cap.device_caps & V4L2_CAP_STREAMING) puts("        Streaming");
    }

    void printStandards() {
        v4l2_input input{};
        if (ioctl(m_fd, VIDIOC_G_INPUT, &input.index) < 0)
            throw std::invalid_argument("VIDIOC_G_INPUT");
        if (ioctl(m_fd, VIDIOC_ENUMINPUT, &input) < 0)
            throw std::invalid_argument("VIDIOC_ENUMINPUT");
        printf("Current input %.*s supports:\n", static_cast<int>(sizeof input.name), input.name);

        v4l2_standard standard{};
        standard.index = 0;
        while (ioctl(m_fd, VIDIOC_ENUMSTD, &standard) == 0) {
            if (standard.id & input.std)
                printf("%.*s\n", static_cast<int>(sizeof standard.name), standard.name);
            standard.index++;
        }
    }

    void enumerateMenu(v4l2_query_ext_ctrl& ctrl) {
        puts("  Menu items:");
        v4l2_querymenu menu{};
        menu.id = ctrl.id;
        if (ctrl.minimum > ctrl.maximum) return;
        // Stop on reaching the maximum rather than stepping past it, so a
        // maximum of INT64_MAX cannot overflow the counter.
        for (int64_t i = ctrl.minimum;; ++i) {
            menu.index = static_cast<uint32_t>(i);
            if (ioctl(m_fd, VIDIOC_QUERYMENU, &menu) == 0)
                printf("    %-3d %.*s\n", static_cast<int>(menu.index),
                       static_cast<int>(sizeof menu.name), menu.name);
            if (i == ctrl.maximum) break;
        }
    }

    void printControls() {
        v4l2_query_ext_ctrl queryctrl{};
        queryctrl.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        while (ioctl(m_fd, VIDIOC_QUERY_EXT_CTRL, &queryctrl) == 0) {
            if (!(queryctrl.flags & V4L2_CTRL_FLAG_DISABLED)) {
                printf("Control %08x - %.*s  Min: %lld  Max: %lld\n", queryctrl.id,
                       static_cast<int>(sizeof queryctrl.name), queryctrl.name,
                       static_cast<long long>(queryctrl.minimum),
                       static_cast<long long>(queryctrl.maximum));
                if (queryctrl.type == V4L2_CTRL_TYPE_MENU) enumerateMenu(queryctrl);
            }
            queryctrl.id |= V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        }
    }

private:
    [[noreturn]] static void vThrowControl(const char* pszRequest, int nErr) {
        char msg[128];
        snprintf(msg, sizeof msg, "%s: %s", pszRequest, strerror(nErr));
        throw std::invalid_argument(msg);
    }

    [[noreturn]] void vFailConstruction(const char* pszWhy) {
        close(m_fd);
        m_fd = -1;
        throw std::invalid_argument(pszWhy);
    }
};
