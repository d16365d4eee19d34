// The frame source: delivery into the oldest queued buffer, and the
// generator thread that paces it.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "impl.h"
#include "shared.h"

namespace v4l2model {

namespace {

// Stamps frames into queued buffers and moves them to the done queue, on a direct call or from the
// generator thread. Both routes end in Device::Impl::deliver(), which needs the device lock held;
// the public methods take it, and the thread gives it up only while it waits on cvGen.
// stopFrames() must join without that lock, since the thread needs it to wake and see genRun
// cleared.
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool Device::Impl::bDeliver(const FrameOptions& opt) {
    if (!m_bStreaming || m_bGone) return false;
    const uint32_t s = m_u32Seq++;
    if (m_fifoQueued.empty()) {
        ++m_u64Lost;
        vChanged();
        return false;
    }
    const uint32_t idx = m_fifoQueued.pop();
    Buffer& b = m_grBufs[idx];
    uint8_t* p = (m_u32Memory == V4L2_MEMORY_MMAP) ? b.m_mem.pData()
                                                   : reinterpret_cast<uint8_t*>(b.m_ulUserptr);
    const uint32_t cap = b.m_u32Length;
    uint32_t used = opt.bytesused != 0 ? opt.bytesused : m_u32MinLength;
    used = std::min(used, cap);
    if (m_cfg.fillFrames) std::memset(p, static_cast<int>(s & 0xff), used);
    if (m_cfg.drawFrame) m_cfg.drawFrame(p, used, s, idx);
    const FrameHeader h{s, idx, kFrameMagic};
    std::memcpy(p, &h, std::min<size_t>(sizeof h, cap));

    int64_t ns = monotonicNs();
    if (ns <= m_i64LastTsNs + 1000)
        ns = m_i64LastTsNs + 1000;  // strictly increasing in microseconds
    m_i64LastTsNs = ns;
    b.m_tvTimestamp.tv_sec = ns / 1000000000;
    b.m_tvTimestamp.tv_usec = (ns % 1000000000) / 1000;
    b.m_u32Sequence = s;
    b.m_u32Bytesused = used;
    b.m_u32Flags = opt.error ? V4L2_BUF_FLAG_ERROR : 0;
    b.m_eState = BufState::Done;
    m_fifoDone.push(idx);
    ++m_u64Delivered;
    if (m_nDqWaiters > 0) m_cvDone.notify_one();
    vChanged();
    return true;
}

void Device::Impl::vSetInterval(v4l2_fract f) {
    m_fractInterval = f;
    // A paced generator follows; one that runs as fast as buffers come stays so.
    if (m_dFps > 0) {
        m_dFps = static_cast<double>(f.denominator) / f.numerator;
        m_cvGen.notify_all();
    }
    vChanged();
}

void Device::Impl::vGenLoop() {
    std::unique_lock lk(m_mtx);
    auto next = std::chrono::steady_clock::now();
    while (m_bGenRun) {
        if (m_dFps > 0) {
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / m_dFps));
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (next + period < now) next = now;  // fell behind: do not burst
            m_cvGen.wait_until(lk, next, [&] { return !m_bGenRun; });
            if (!m_bGenRun) break;
            if (!m_bStalled) bDeliver({});
        } else {
            m_bGenWaiting = true;
            m_cvGen.wait(lk, [&] {
                return !m_bGenRun ||
                       (m_bStreaming && !m_bStalled && !m_bGone && !m_fifoQueued.empty());
            });
            m_bGenWaiting = false;
            if (!m_bGenRun) break;
            bDeliver({});
        }
    }
}

void Device::Impl::vEnsureGenerator() {
    if (m_bGenRun && !m_thGenerator.joinable()) m_thGenerator = std::thread([this] { vGenLoop(); });
}

bool Device::deliverFrame(const FrameOptions& opt) {
    std::lock_guard lk(m_pImpl->m_mtx);
    return m_pImpl->bDeliver(opt);
}

unsigned Device::deliverFrames(unsigned n) {
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) k += deliverFrame() ? 1 : 0;
    return k;
}

void Device::startFrames(double fps) {
    stopFrames();
    std::lock_guard lk(m_pImpl->m_mtx);
    m_pImpl->vAfterFork();
    // A rate given here is the device's from now on, for every process that
    // shares it, as S_PARM's would be.
    if (m_pImpl->m_pShared) m_pImpl->m_pShared->vEnter(*m_pImpl, true);
    m_pImpl->m_dFps = fps;
    if (fps > 0) {
        const double whole = std::round(fps);
        m_pImpl->m_fractInterval =
            whole == fps ? v4l2_fract{1, static_cast<uint32_t>(whole)}
                         : v4l2_fract{1000, std::max(1u, static_cast<uint32_t>(fps * 1000 + 0.5))};
    }
    if (m_pImpl->m_pShared) m_pImpl->m_pShared->vLeave(*m_pImpl);
    m_pImpl->m_bGenRun = true;
    if (m_pImpl->m_bStreaming) m_pImpl->vEnsureGenerator();
}

void Device::stopFrames() {
    {
        std::lock_guard lk(m_pImpl->m_mtx);
        m_pImpl->m_bGenRun = false;
    }
    m_pImpl->m_cvGen.notify_all();
    if (m_pImpl->m_thGenerator.joinable()) m_pImpl->m_thGenerator.join();
}

void Device::setStalled(bool on) {
    std::lock_guard lk(m_pImpl->m_mtx);
    m_pImpl->m_bStalled = on;
    m_pImpl->m_cvGen.notify_all();
    m_pImpl->vChanged();
}

void Device::disconnect() {
    std::lock_guard lk(m_pImpl->m_mtx);
    m_pImpl->m_bGone = true;
    m_pImpl->m_cvDone.notify_all();
    m_pImpl->m_cvEvent.notify_all();
    m_pImpl->m_cvGen.notify_all();
    m_pImpl->vChanged();
}

}  // namespace v4l2model
