// Standard output that cannot stop the camera. Descriptor 1 becomes a pipe
// that a reader thread drains at once; a writer thread passes the lines on
// to where standard output really went, each within a bounded time. Lines
// that cannot be written in time are dropped and counted, and the first
// line that gets through afterwards (or the last one at the end) says how
// many: "[tavrel: N output lines dropped]".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// Owns one descriptor and closes it once.
class fdOwner {
public:
    fdOwner() = default;
    explicit fdOwner(int fd) : m_fd(fd) {}
    ~fdOwner() { vReset(); }
    fdOwner(const fdOwner&) = delete;
    fdOwner& operator=(const fdOwner&) = delete;
    fdOwner(fdOwner&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    fdOwner& operator=(fdOwner&& o) noexcept;

    int nGet() const { return m_fd; }
    bool bValid() const { return m_fd >= 0; }
    void vReset(int fd = -1);

private:
    int m_fd = -1;
};

class stdoutRelay {
public:
    // A line not written this long after it was printed is dropped.
    static constexpr std::chrono::milliseconds kLineDeadline{1000};
    // Lines waiting beyond this many bytes are dropped, oldest first, while
    // the writer is stuck.
    static constexpr size_t kMaxQueuedBytes = 1u << 20;
    // bFinish waits this long at most for the last lines.
    static constexpr std::chrono::milliseconds kFinishLimit{2000};

    // Takes over descriptor 1. pfnClosed (may be null) is called once, on
    // the writer thread, when the real output's reader has gone (EPIPE).
    explicit stdoutRelay(void (*pfnClosed)() = nullptr);
    ~stdoutRelay();
    stdoutRelay(const stdoutRelay&) = delete;
    stdoutRelay& operator=(const stdoutRelay&) = delete;

    // False when the relay could not be set up: output then goes straight
    // to standard output as before.
    bool bActive() const { return m_bActive; }
    // A non-blocking descriptor onto the relay's pipe, for a signal
    // handler's write; 1 when the relay is not active.
    int nSignalFd() const { return m_fdSignal.bValid() ? m_fdSignal.nGet() : 1; }
    uint64_t u64Dropped() const { return m_u64Dropped.load(); }

    // Flushes stdout, passes on what is left within kFinishLimit, reports
    // any drop not yet reported, ends both threads and gives descriptor 1
    // back. False when the writer is stuck in a write to an output that
    // does not move: the object must then outlive the process (release it).
    bool bFinish();

private:
    struct chunk {
        int64_t i64Ns;  // when it was read from the pipe
        std::string strText;
        uint32_t u32Lines;
    };

    void vReadLoop();
    void vWriteLoop();
    void vPush(std::string&& strText, uint32_t u32Lines);
    size_t nWriteWithin(const char* p, size_t n, int64_t i64DeadlineNs);
    bool bReportDrops(int64_t i64DeadlineNs);
    void vDrop(uint32_t u32Lines);

    bool m_bActive = false;
    void (*m_pfnClosed)();
    fdOwner m_fdRead;    // the pipe's read end
    fdOwner m_fdSignal;  // a second, non-blocking opening of its write end
    fdOwner m_fdOut;     // where standard output really goes

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<chunk> m_dqChunks;  // guarded by m_mtx
    size_t m_nQueuedBytes = 0;     // guarded by m_mtx
    bool m_bReaderDone = false;    // guarded by m_mtx
    bool m_bWriterDone = false;    // guarded by m_mtx
    std::atomic<bool> m_bEnding{false};
    std::atomic<bool> m_bClosed{false};
    std::atomic<uint64_t> m_u64Dropped{0};
    uint64_t m_u64Reported = 0;  // writer thread only
    bool m_bMidLine = false;     // writer thread only: the output ends inside a line
    bool m_bFinished = false;
    bool m_bWriterJoined = false;
    std::thread m_thReader;
    std::thread m_thWriter;
};
