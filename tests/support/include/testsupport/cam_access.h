// The device class with its protected state in reach, for the unit tests on
// the driver model and the probe on the real kernel.
#pragma once

#include <cstdint>
#include <optional>

#include "testsupport/buffer_check.h"
#include "v4lcam.h"

namespace tavrel::test {

class CamAccess : public v4lcam {
public:
    using v4lcam::v4lcam;
    using memBuff = v4lcam::memBuff;
    using v4lcam::freeMem;
    using v4lcam::initMem;
    using v4lcam::xioctl;

    int fd() const { return m_fd; }
    eMemType type() const { return m_eType; }
    bool streaming() const { return m_bStreaming; }
    int planes() const { return m_nPlanes; }
    int exposure() const { return m_nExposure; }
    int rows() const { return m_nRows; }
    int cols() const { return m_nCols; }
    int imgSize() const { return m_nImgSize; }
    uint32_t pixFmt() const { return m_u32PixFmt; }
    const v4lImageProcessor* proc() const { return m_pProc; }
    const memBuff& slot(uint32_t i) const { return m_grBuffers[i]; }
    void setImgSize(int n) { m_nImgSize = n; }

    // A consumer handing a held buffer back, filled as every queue-back is.
    int queueBack(uint32_t index) {
        v4l2_buffer b;
        vFillQueueBuffer(b, static_cast<int>(index));
        return xioctl(static_cast<int>(VIDIOC_QBUF), &b);
    }

    // What this object's dequeued buffers must look like: its own count,
    // memory kind, image size and slots.
    BufferRules rules() const {
        BufferRules r;
        r.u32Count = static_cast<uint32_t>(nBuffers());
        r.u32Memory = m_eType == eMTmmap ? V4L2_MEMORY_MMAP : V4L2_MEMORY_USERPTR;
        r.optBytesUsed = static_cast<uint32_t>(m_nImgSize);
        r.slotOf = [this](uint32_t i) -> std::optional<BufferSlot> {
            if (i >= static_cast<uint32_t>(nBuffers())) return std::nullopt;
            return BufferSlot{m_grBuffers[i].m_pMem, m_grBuffers[i].m_nSize};
        };
        return r;
    }
};

}  // namespace tavrel::test
