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

bool Device::Impl::deliver(const FrameOptions& opt) {
    if (!streaming || gone) return false;
    // Counted before the queue is checked, so a lost frame leaves a gap: if frame 5 finds no
    // buffer, the next one delivered is 6.
    const uint32_t s = seq++;
    if (queued.empty()) {
        ++lost;
        changed();
        return false;
    }
    const uint32_t idx = queued.pop();
    Buffer& b = bufs[idx];
    uint8_t* p =
        (mem == V4L2_MEMORY_MMAP) ? b.memory.pData() : reinterpret_cast<uint8_t*>(b.userptr);
    const uint32_t cap = b.length;
    uint32_t used = opt.bytesused != 0 ? opt.bytesused : minLength;
    used = std::min(used, cap);
    if (cfg.fillFrames) std::memset(p, static_cast<int>(s & 0xff), used);
    if (cfg.drawFrame) cfg.drawFrame(p, used, s, idx);
    const FrameHeader h{s, idx, kFrameMagic};
    // Written last, so the header replaces whatever the fill or drawFrame put in the first bytes.
    std::memcpy(p, &h, std::min<size_t>(sizeof h, cap));

    int64_t ns = monotonicNs();
    // tv_usec drops the nanoseconds, so a full 1000 is added: after 5000400 ns, a reading of
    // 5000900 becomes 5001400, and the stamps read 5000 and 5001 us.
    if (ns <= lastTsNs + 1000) ns = lastTsNs + 1000;  // strictly increasing in microseconds
    lastTsNs = ns;
    b.timestamp.tv_sec = ns / 1000000000;
    b.timestamp.tv_usec = (ns % 1000000000) / 1000;
    b.sequence = s;
    b.bytesused = used;
    b.flags = opt.error ? V4L2_BUF_FLAG_ERROR : 0;
    b.state = BufState::Done;
    done.push(idx);
    ++delivered;
    if (dqWaiters > 0) cvDone.notify_one();
    changed();
    return true;
}

void Device::Impl::setInterval(v4l2_fract f) {
    interval = f;
    // A paced generator follows; one that runs as fast as buffers come stays so.
    if (fps > 0) {
        fps = static_cast<double>(f.denominator) / f.numerator;
        cvGen.notify_all();
    }
    changed();
}

void Device::Impl::genLoop() {
    std::unique_lock lk(m);
    auto next = std::chrono::steady_clock::now();
    while (genRun) {
        if (fps > 0) {
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / fps));
            // Steps from the previous deadline, not from the wake-up, so small delays do not add
            // up.
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (next + period < now) next = now;  // fell behind: do not burst
            // The predicate looks at genRun alone: a rate change wakes the thread but does not
            // shorten the current wait; it counts from the next round.
            cvGen.wait_until(lk, next, [&] { return !genRun; });
            if (!genRun) break;
            if (!stalled) deliver({});
        } else {
            genWaiting = true;
            // Unpaced, the thread waits until a buffer is queued, so it never counts a lost frame.
            cvGen.wait(
                lk, [&] { return !genRun || (streaming && !stalled && !gone && !queued.empty()); });
            genWaiting = false;
            if (!genRun) break;
            deliver({});
        }
    }
}

void Device::Impl::ensureGenerator() {
    // Assigning over a joinable std::thread would terminate the process.
    if (genRun && !m_thGenerator.joinable()) m_thGenerator = std::thread([this] { genLoop(); });
}

bool Device::deliverFrame(const FrameOptions& opt) {
    std::lock_guard lk(m_pImpl->m);
    return m_pImpl->deliver(opt);
}

unsigned Device::deliverFrames(unsigned n) {
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) k += deliverFrame() ? 1 : 0;
    return k;
}

void Device::startFrames(double fps) {
    // Called before locking, because stopFrames() takes the same non-recursive mutex.
    stopFrames();
    std::lock_guard lk(m_pImpl->m);
    m_pImpl->vAfterFork();
    // A rate given here is the device's from now on, for every process that
    // shares it, as S_PARM's would be.
    if (m_pImpl->shared) m_pImpl->shared->vEnter(*m_pImpl, true);
    m_pImpl->fps = fps;
    if (fps > 0) {
        const double whole = std::round(fps);
        // 30 becomes 1/30 and 29.97 becomes 1000/29970; the floor of 1 keeps tiny rates from a
        // zero denominator.
        m_pImpl->interval =
            whole == fps ? v4l2_fract{1, static_cast<uint32_t>(whole)}
                         : v4l2_fract{1000, std::max(1u, static_cast<uint32_t>(fps * 1000 + 0.5))};
    }
    if (m_pImpl->shared) m_pImpl->shared->vLeave(*m_pImpl);
    m_pImpl->genRun = true;
    if (m_pImpl->streaming) m_pImpl->ensureGenerator();
}

void Device::stopFrames() {
    {
        std::lock_guard lk(m_pImpl->m);
        m_pImpl->genRun = false;
    }
    m_pImpl->cvGen.notify_all();
    if (m_pImpl->m_thGenerator.joinable()) m_pImpl->m_thGenerator.join();
}

void Device::setStalled(bool on) {
    std::lock_guard lk(m_pImpl->m);
    m_pImpl->stalled = on;
    m_pImpl->cvGen.notify_all();
    m_pImpl->changed();
}

void Device::disconnect() {
    std::lock_guard lk(m_pImpl->m);
    m_pImpl->gone = true;
    m_pImpl->cvDone.notify_all();
    m_pImpl->cvEvent.notify_all();
    m_pImpl->cvGen.notify_all();
    m_pImpl->changed();
}

}  // namespace v4l2model
