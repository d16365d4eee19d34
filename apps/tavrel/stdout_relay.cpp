#include "stdout_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

int64_t i64NowNs() {
    return std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Room for bursts (the start-up diagnostics, a slow moment of the reader
// thread) before a printf has to wait for the reader.
constexpr int kPipeBytes = 256 * 1024;
// The reader looks for the end this often while the pipe is empty.
constexpr int kReaderSliceMs = 50;
constexpr std::chrono::microseconds kGather{1000};

uint32_t u32CountLines(const std::string& s, size_t from = 0) {
    return static_cast<uint32_t>(
        std::count(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), '\n'));
}

}  // namespace

fdOwner& fdOwner::operator=(fdOwner&& o) noexcept {
    if (this != &o) {
        vReset(o.m_fd);
        o.m_fd = -1;
    }
    return *this;
}

void fdOwner::vReset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
}

stdoutRelay::stdoutRelay(void (*pfnClosed)()) : m_pfnClosed(pfnClosed) {
    int grFds[2];
    if (pipe2(grFds, O_CLOEXEC) != 0) return;
    fdOwner fdRead(grFds[0]), fdWrite(grFds[1]);
    // Our own end, our own file description: the reader never blocks in a
    // read, so it sees the end of the run.
    fcntl(fdRead.nGet(), F_SETFL, O_NONBLOCK);
    fcntl(fdWrite.nGet(), F_SETPIPE_SZ, kPipeBytes);
    fdOwner fdOut(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!fdOut.bValid()) return;
    // A second opening of the write end has a description of its own, so
    // it can be non-blocking without touching what printf writes through.
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/self/fd/%d", fdWrite.nGet());
    fdOwner fdSignal(open(szPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC));

    fflush(stdout);
    if (dup2(fdWrite.nGet(), STDOUT_FILENO) < 0) return;
    m_fdRead = std::move(fdRead);
    m_fdOut = std::move(fdOut);
    m_fdSignal = std::move(fdSignal);
    try {
        m_thReader = std::thread(&stdoutRelay::vReadLoop, this);
        m_thWriter = std::thread(&stdoutRelay::vWriteLoop, this);
    } catch (const std::system_error&) {
        // Without both threads nobody drains the pipe: put standard output
        // back as it was.
        m_bEnding = true;
        if (m_thReader.joinable()) m_thReader.join();
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_bReaderDone = true;
        }
        m_cv.notify_all();
        if (m_thWriter.joinable()) m_thWriter.join();
        dup2(m_fdOut.nGet(), STDOUT_FILENO);
        m_fdSignal.vReset();
        return;
    }
    m_bActive = true;
}

stdoutRelay::~stdoutRelay() {
    bFinish();
    // A writer stuck in a write has been left behind; it must not outlive
    // the members it uses, so the owner keeps this object alive then.
    if (m_thWriter.joinable()) m_thWriter.detach();
}

bool stdoutRelay::bFinish() {
    if (!m_bActive) return true;
    if (m_bFinished) return m_bWriterJoined;
    m_bFinished = true;
    fflush(stdout);
    m_bEnding = true;
    m_thReader.join();
    bool bDone;
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        bDone = m_cv.wait_for(lk, kFinishLimit, [&] { return m_bWriterDone; });
    }
    if (!bDone) return false;
    m_thWriter.join();
    m_bWriterJoined = true;
    // Anything printed from here on goes straight out.
    dup2(m_fdOut.nGet(), STDOUT_FILENO);
    return true;
}

void stdoutRelay::vReadLoop() {
    std::string strPartial;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(m_fdRead.nGet(), buf, sizeof buf);
        if (n > 0) {
            strPartial.append(buf, static_cast<size_t>(n));
            const size_t nl = strPartial.rfind('\n');
            if (nl != std::string::npos) {
                std::string strRest = strPartial.substr(nl + 1);
                strPartial.resize(nl + 1);
                const uint32_t u32 = u32CountLines(strPartial);
                vPush(std::move(strPartial), u32);
                strPartial = std::move(strRest);
            } else if (strPartial.size() > sizeof buf) {
                vPush(std::move(strPartial), 0);  // a line without end, in pieces
                strPartial.clear();
            }
            continue;
        }
        if (n == 0) break;  // every writer has gone
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        if (m_bEnding.load()) break;
        pollfd pfd{m_fdRead.nGet(), POLLIN, 0};
        // A frame's lines come in a burst from two threads: take them in
        // one wake-up of each relay thread rather than one per line.
        if (poll(&pfd, 1, kReaderSliceMs) > 0) std::this_thread::sleep_for(kGather);
    }
    if (!strPartial.empty()) vPush(std::move(strPartial), 1);
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bReaderDone = true;
    }
    m_cv.notify_all();
}

void stdoutRelay::vPush(std::string&& strText, uint32_t u32Lines) {
    uint32_t u32Dropped = 0;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_nQueuedBytes += strText.size();
        m_dqChunks.push_back(chunk{i64NowNs(), std::move(strText), u32Lines});
        // A writer stuck in a write drops nothing by age: keep the newest.
        while (m_nQueuedBytes > kMaxQueuedBytes && m_dqChunks.size() > 1) {
            m_nQueuedBytes -= m_dqChunks.front().strText.size();
            u32Dropped += m_dqChunks.front().u32Lines;
            m_dqChunks.pop_front();
        }
    }
    vDrop(u32Dropped);
    m_cv.notify_one();
}

void stdoutRelay::vDrop(uint32_t u32Lines) { m_u64Dropped += u32Lines; }

void stdoutRelay::vWriteLoop() {
    for (;;) {
        chunk c;
        {
            std::unique_lock<std::mutex> lk(m_mtx);
            m_cv.wait(lk, [&] { return !m_dqChunks.empty() || m_bReaderDone; });
            if (m_dqChunks.empty()) break;
            c = std::move(m_dqChunks.front());
            m_dqChunks.pop_front();
            m_nQueuedBytes -= c.strText.size();
        }
        const int64_t i64Deadline = c.i64Ns + nanoseconds(kLineDeadline).count();
        if (m_bClosed.load() || i64NowNs() > i64Deadline || !bReportDrops(i64Deadline)) {
            vDrop(c.u32Lines);
            continue;
        }
        const size_t nDone = nWriteWithin(c.strText.data(), c.strText.size(), i64Deadline);
        // A line cut short counts as lost.
        if (nDone < c.strText.size()) vDrop(std::max<uint32_t>(1, u32CountLines(c.strText, nDone)));
    }
    // The end: what was lost and not yet said.
    if (!m_bClosed.load()) bReportDrops(i64NowNs() + nanoseconds(kLineDeadline).count());
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bWriterDone = true;
    }
    m_cv.notify_all();
}

bool stdoutRelay::bReportDrops(int64_t i64DeadlineNs) {
    const uint64_t u64 = m_u64Dropped.load();
    if (u64 == m_u64Reported) return true;
    char sz[96];
    const int n =
        snprintf(sz, sizeof sz, "%s[tavrel: %llu output lines dropped]\n", m_bMidLine ? "\n" : "",
                 static_cast<unsigned long long>(u64 - m_u64Reported));
    const size_t nLen = static_cast<size_t>(n);
    if (nWriteWithin(sz, nLen, i64DeadlineNs) < nLen) return false;
    m_u64Reported = u64;
    return true;
}

size_t stdoutRelay::nWriteWithin(const char* p, size_t n, int64_t i64DeadlineNs) {
    size_t nDone = 0;
    while (nDone < n) {
        const int64_t i64Left = i64DeadlineNs - i64NowNs();
        if (i64Left <= 0) break;
        pollfd pfd{m_fdOut.nGet(), POLLOUT, 0};
        const int r =
            poll(&pfd, 1, static_cast<int>(std::min<int64_t>(i64Left / 1000000 + 1, 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;  // the deadline is tested above
        // A write of at most PIPE_BUF to a pipe that polled writable does
        // not wait; on other outputs it is the same or near.
        const ssize_t w = write(m_fdOut.nGet(), p + nDone, std::min<size_t>(n - nDone, PIPE_BUF));
        if (w > 0) {
            nDone += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0 && errno == EPIPE && !m_bClosed.exchange(true) && m_pfnClosed != nullptr)
            m_pfnClosed();
        break;
    }
    if (nDone > 0) m_bMidLine = p[nDone - 1] != '\n';
    return nDone;
}
