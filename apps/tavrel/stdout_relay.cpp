#include "stdout_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

int64_t i64NowNs() {
    return std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// While lines keep coming the writer takes them this often, many frames'
// lines in one wake-up and one write; a log viewer still sees them at once.
constexpr int kGatherMs = 50;
// The writer's waits are cut into slices this long, so that it sees the
// end and a changed deadline soon.
constexpr int64_t kSliceNs = 100 * 1000000LL;
// One write to an output that may block takes at most this much: a pipe
// that polled writable takes it without waiting.
constexpr size_t kBlockingWriteMax = PIPE_BUF;
constexpr size_t kNonBlockingWriteMax = 64 * 1024;

uint32_t u32CountLines(const char* p, size_t n) {
    return static_cast<uint32_t>(std::count(p, p + n, '\n'));
}

// A signal handler's lines wait here, lock-free, until a printer or the
// writer puts them in the queue.
struct signalSlot {
    enum : int { eFree, eFilling, eReady, eTaking };
    std::atomic<int> m_nState{eFree};
    uint32_t m_u32Len = 0;
    char m_sz[64];
};
constexpr int kSignalSlots = 4;
signalSlot g_grSignalSlots[kSignalSlots];
std::atomic<int> g_nSignalsReady{0};
std::atomic<uint64_t> g_u64SignalLinesLost{0};
// -1 while a relay is active: the handler's line goes into a slot. Else
// the descriptor it writes to directly.
std::atomic<int> g_nSignalFd{STDOUT_FILENO};
std::atomic<int> g_nWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler uses it");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal handler uses it");

// The drop notice on standard error, when standard output would not take
// it by the end; one try that cannot block.
void vNoticeToStderr(const char* p, size_t n) {
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return;
    ssize_t r = 0;
    if (S_ISSOCK(st.st_mode)) {
        r = send(STDERR_FILENO, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        fdOwner fd(open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.bValid()) r = write(fd.nGet(), p, n);
    } else {
        r = write(STDERR_FILENO, p, n);
    }
    (void)r;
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

void stdoutRelay::vOpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int nNull = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (nNull >= 0 && nNull != fd) {
            dup2(nNull, fd);
            close(nNull);
        }
    }
}

stdoutRelay::stdoutRelay(void (*pfnClosed)()) : m_pfnClosed(pfnClosed) {
    vOpenStandardDescriptors();
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return;
    fdOwner fdOut;
    if (S_ISSOCK(st.st_mode)) {
        // A journal's stream socket: sends that do not wait, without touching
        // the description standard error may share.
        fdOut.vReset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        m_bSocket = m_bNonBlocking = fdOut.bValid();
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // An opening of our own, so that it can be non-blocking without
        // changing what others write through.
        fdOut.vReset(open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        m_bNonBlocking = fdOut.bValid();
    }
    // A file keeps its offset and append mode only through a duplicate.
    if (!fdOut.bValid()) fdOut.vReset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!fdOut.bValid()) return;
    fdOwner fdWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fdWake.bValid()) return;
    cookie_io_functions_t fns{};
    fns.write = &stdoutRelay::nCookieWrite;
    FILE* pFile = fopencookie(this, "w", fns);
    if (pFile == nullptr) return;
    // Line-buffered, so a log viewer sees each line as it happens and in
    // order with a signal handler's line.
    setvbuf(pFile, nullptr, _IOLBF, BUFSIZ);
    m_fdOut = std::move(fdOut);
    m_fdWake = std::move(fdWake);
    m_pFile = pFile;
    try {
        m_thWriter = std::thread(&stdoutRelay::vWriteLoop, this);
    } catch (const std::system_error&) {
        fclose(m_pFile);
        m_pFile = nullptr;
        return;
    }
    fflush(stdout);
    m_pOrigStdout = stdout;
    g_nWakeFd.store(m_fdWake.nGet());
    g_nSignalFd.store(-1);
    stdout = m_pFile;
    m_bActive = true;
}

stdoutRelay::~stdoutRelay() {
    bFinish();
    g_nSignalFd.store(STDOUT_FILENO);
    g_nWakeFd.store(-1);
    // A writer stuck in a write has been left behind; it must not outlive
    // the members it uses, so the owner keeps this object alive then.
    if (m_thWriter.joinable()) m_thWriter.detach();
    if (m_bWriterJoined && m_pFile != nullptr) fclose(m_pFile);
}

void stdoutRelay::vSignalLine(const char* psz, size_t n) {
    const int fd = g_nSignalFd.load();
    if (fd >= 0) {
        ssize_t r = write(fd, psz, n);
        (void)r;
        return;
    }
    for (signalSlot& s : g_grSignalSlots) {
        int nFree = signalSlot::eFree;
        if (!s.m_nState.compare_exchange_strong(nFree, signalSlot::eFilling)) continue;
        s.m_u32Len = static_cast<uint32_t>(std::min(n, sizeof s.m_sz));
        memcpy(s.m_sz, psz, s.m_u32Len);
        s.m_nState.store(signalSlot::eReady);
        g_nSignalsReady.fetch_add(1);
        const uint64_t u64One = 1;
        ssize_t r = write(g_nWakeFd.load(), &u64One, sizeof u64One);
        (void)r;
        return;
    }
    g_u64SignalLinesLost.fetch_add(1);
}

void stdoutRelay::vStopBegan() {
    int64_t i64Zero = 0;
    m_i64StopNs.compare_exchange_strong(i64Zero, i64NowNs());
}

void stdoutRelay::vTakeSignalLinesLocked() {
    if (g_nSignalsReady.load() == 0) return;
    for (signalSlot& s : g_grSignalSlots) {
        int nReady = signalSlot::eReady;
        if (!s.m_nState.compare_exchange_strong(nReady, signalSlot::eTaking)) continue;
        m_strQueue.append(s.m_sz, s.m_u32Len);
        m_grRecs.push_back(record{i64NowNs(), static_cast<uint32_t>(m_strQueue.size()),
                                  u32CountLines(s.m_sz, s.m_u32Len)});
        s.m_nState.store(signalSlot::eFree);
        g_nSignalsReady.fetch_sub(1);
    }
    m_u64Dropped += g_u64SignalLinesLost.exchange(0);
}

ssize_t stdoutRelay::nCookieWrite(void* pv, const char* p, size_t n) {
    static_cast<stdoutRelay*>(pv)->vQueue(p, n, u32CountLines(p, n));
    return static_cast<ssize_t>(n);
}

void stdoutRelay::vQueue(const char* p, size_t n, uint32_t u32Lines) {
    const int64_t i64Now = i64NowNs();
    uint64_t u64Dropped = 0;
    bool bWake = false;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (m_bWriterDone) {
            u64Dropped = std::max<uint32_t>(1, u32Lines);
        } else {
            vTakeSignalLinesLocked();
            // A writer that cannot keep up loses the oldest lines first.
            if (m_strQueue.size() + n > kMaxQueuedBytes) {
                for (const record& r : m_grRecs) u64Dropped += std::max<uint32_t>(1, r.u32Lines);
                m_strQueue.clear();
                m_grRecs.clear();
            }
            m_strQueue.append(p, n);
            m_grRecs.push_back(record{i64Now, static_cast<uint32_t>(m_strQueue.size()), u32Lines});
            bWake = m_bWriterIdle;
            m_bWriterIdle = false;
        }
    }
    m_u64Dropped += u64Dropped;
    if (bWake) {
        const uint64_t u64One = 1;
        ssize_t r = write(m_fdWake.nGet(), &u64One, sizeof u64One);
        (void)r;
    }
}

int64_t stdoutRelay::i64DeadlineNs(int64_t i64PrintedNs) const {
    const int64_t i64Line = i64PrintedNs + nanoseconds(kLineDeadline).count();
    const int64_t i64End = m_i64EndNs.load();
    // Still in time when the end came: one of the last lines.
    if (i64End == 0 || i64Line <= i64End) return i64Line;
    const int64_t i64Stop = m_i64StopNs.load();
    const int64_t i64Last = i64Stop != 0 ? i64Stop + nanoseconds(kEndBudget).count()
                                         : i64End + nanoseconds(kEndWait).count();
    return std::max(i64Line, i64Last);
}

bool stdoutRelay::bFinish() {
    if (!m_bActive) return true;
    if (m_bFinished) return m_bWriterJoined;
    m_bFinished = true;
    fflush(m_pFile);
    m_i64EndNs = i64NowNs();
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bEnding = true;
        m_bWriterIdle = false;
    }
    const uint64_t u64One = 1;
    ssize_t r = write(m_fdWake.nGet(), &u64One, sizeof u64One);
    (void)r;
    // The writer ends by the end's deadline; a margin for a write that
    // blocks on an output that could not be made non-blocking.
    const int64_t i64WaitNs = i64DeadlineNs(m_i64EndNs.load()) - i64NowNs() + 2000000000LL;
    bool bDone;
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        bDone = m_cvDone.wait_for(lk, nanoseconds(std::max<int64_t>(i64WaitNs, 0)),
                                  [&] { return m_bWriterDone; });
    }
    if (!bDone) return false;
    m_thWriter.join();
    m_bWriterJoined = true;
    // Anything printed from here on goes straight out.
    stdout = m_pOrigStdout;
    g_nSignalFd.store(m_bNonBlocking && !m_bSocket ? m_fdOut.nGet() : STDOUT_FILENO);
    return true;
}

void stdoutRelay::vWriteLoop() {
    std::string strText;
    std::vector<record> grRecs;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m_mtx);
            vTakeSignalLinesLocked();
            if (m_grRecs.empty()) {
                if (m_bEnding) break;
                // Idle: the next line wakes the writer.
                m_bWriterIdle = true;
                lk.unlock();
                if (bWaitWake(-1)) bWaitWake(kGatherMs);
                continue;
            }
            m_bWriterIdle = false;
            strText.swap(m_strQueue);
            grRecs.swap(m_grRecs);
        }
        vWriteBatch(strText, grRecs);
        strText.clear();
        grRecs.clear();
        // Busy: the printers wake nobody; the writer comes back for more.
        bWaitWake(kGatherMs);
    }
    // The end: what was lost and not yet said, on standard error if
    // standard output will not take it.
    if (!m_bClosed.load() && !bReportDrops(m_i64EndNs.load())) {
        char sz[64];
        const int n =
            snprintf(sz, sizeof sz, "[tavrel: %llu output lines dropped]\n",
                     static_cast<unsigned long long>(m_u64Dropped.load() - m_u64Reported));
        vNoticeToStderr(sz, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bWriterDone = true;
    }
    m_cvDone.notify_all();
}

void stdoutRelay::vWriteBatch(const std::string& strText, const std::vector<record>& grRecs) {
    const char* p = strText.data();
    const size_t nRecs = grRecs.size();
    const size_t nMax = m_bNonBlocking ? kNonBlockingWriteMax : kBlockingWriteMax;
    size_t i = 0, nOff = 0;
    while (i < nRecs) {
        const record& r = grRecs[i];
        const size_t nStart = i == 0 ? 0 : grRecs[i - 1].u32End;
        if (nOff == nStart) {
            // Not begun: late or closed, it is dropped whole; the notice of
            // earlier drops comes first.
            if (m_bClosed.load() || i64NowNs() > i64DeadlineNs(r.i64Ns) || !bReportDrops(r.i64Ns)) {
                vDrop(std::max<uint32_t>(1, r.u32Lines));
                nOff = r.u32End;
                ++i;
                continue;
            }
        }
        // As many lines as one write takes; the later ones have later deadlines.
        size_t j = i;
        while (j + 1 < nRecs && grRecs[j + 1].u32End - nOff <= nMax) ++j;
        const size_t n = std::min<size_t>(grRecs[j].u32End - nOff, nMax);
        const ssize_t w = nWriteOnce(p + nOff, n, r.i64Ns);
        if (w <= 0) {
            // A line cut short counts as lost.
            vDrop(std::max<uint32_t>(1, u32CountLines(p + nOff, r.u32End - nOff)));
            nOff = r.u32End;
            ++i;
            continue;
        }
        nOff += static_cast<size_t>(w);
        m_bMidLine = p[nOff - 1] != '\n';
        while (i < nRecs && grRecs[i].u32End <= nOff) ++i;
    }
}

// Waits up to nMs (-1: without end) for the wake-up descriptor, which the
// first line after an idle spell, a signal handler's line and the end
// write to; true when it came.
bool stdoutRelay::bWaitWake(int nMs) {
    pollfd pfd{m_fdWake.nGet(), POLLIN, 0};
    const int n = poll(&pfd, 1, nMs);
    uint64_t u64;
    ssize_t r = read(m_fdWake.nGet(), &u64, sizeof u64);
    (void)r;
    return n > 0;
}

ssize_t stdoutRelay::nWriteRaw(const char* p, size_t n) {
    if (m_bSocket) return send(m_fdOut.nGet(), p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(m_fdOut.nGet(), p, n);
}

// One write of up to n bytes, waiting for the output until the deadline of
// a line printed at i64PrintedNs (re-read each slice: the end extends it);
// the bytes written, 0 when the deadline passed, -1 on an error.
ssize_t stdoutRelay::nWriteOnce(const char* p, size_t n, int64_t i64PrintedNs) {
    for (bool bTried = false;; bTried = true) {
        const int64_t i64Left = i64DeadlineNs(i64PrintedNs) - i64NowNs();
        if (bTried && i64Left <= 0) return 0;
        if (!m_bNonBlocking) {
            // Poll first: a write here may block.
            pollfd pfd{m_fdOut.nGet(), POLLOUT, 0};
            const int64_t i64Wait = std::clamp<int64_t>(i64Left, 0, kSliceNs);
            const int r = poll(&pfd, 1, static_cast<int>((i64Wait + 999999) / 1000000));
            if (r < 0 && errno != EINTR) return -1;
            if (r <= 0) continue;
        }
        const ssize_t w = nWriteRaw(p, n);
        if (w > 0) return w;
        if (w < 0 && errno == EPIPE) {
            if (!m_bClosed.exchange(true) && m_pfnClosed != nullptr) m_pfnClosed();
            return -1;
        }
        if (w < 0 && errno != EINTR && errno != EAGAIN) return -1;
        if (m_bNonBlocking && i64Left > 0) {
            pollfd pfd{m_fdOut.nGet(), POLLOUT, 0};
            const int64_t i64Wait = std::min<int64_t>(i64Left, kSliceNs);
            poll(&pfd, 1, static_cast<int>((i64Wait + 999999) / 1000000));
        }
    }
}

bool stdoutRelay::bReportDrops(int64_t i64PrintedNs) {
    const uint64_t u64 = m_u64Dropped.load();
    if (u64 == m_u64Reported) return true;
    char sz[96];
    const int n =
        snprintf(sz, sizeof sz, "%s[tavrel: %llu output lines dropped]\n", m_bMidLine ? "\n" : "",
                 static_cast<unsigned long long>(u64 - m_u64Reported));
    size_t nDone = 0;
    while (nDone < static_cast<size_t>(n)) {
        const ssize_t w = nWriteOnce(sz + nDone, static_cast<size_t>(n) - nDone, i64PrintedNs);
        if (w <= 0) break;
        nDone += static_cast<size_t>(w);
    }
    if (nDone > 0) m_bMidLine = sz[nDone - 1] != '\n';
    if (nDone < static_cast<size_t>(n)) return false;
    m_u64Reported = u64;
    return true;
}
