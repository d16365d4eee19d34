// Standard output that cannot stop the camera. stdout becomes a stream of
// ours whose lines go into a buffer in this process; one writer thread
// passes them on to where standard output really goes, each within a
// bounded time. Lines that cannot be written in time are dropped and
// counted, and the first line that gets through afterwards (or the last
// one at the end) says how many: "[tavrel: N output lines dropped]".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // Lines waiting beyond this many bytes are dropped, oldest first.
    static constexpr size_t kMaxQueuedBytes = 1u << 20;
    // The last lines (the capture report among them) and the drop notice
    // wait for a stalled reader until this long after the stop began: the
    // packaged unit gives the service 15 s from SIGTERM, of which the
    // camera's own stop takes at most about 8 s plus a dequeue in progress;
    // 13 s leaves two for that dequeue and the exit.
    static constexpr std::chrono::milliseconds kEndBudget{13000};
    // Without a known start of the stop, the last lines wait this long.
    static constexpr std::chrono::milliseconds kEndWait{5000};

    // Gives descriptors 0, 1 and 2 an opening of /dev/null where they are
    // closed, so that nothing opened later takes their place. Call first.
    static void vOpenStandardDescriptors();

    // Takes over stdout. pfnClosed (may be null) is called once, on the
    // writer thread, when the real output's reader has gone (EPIPE).
    explicit stdoutRelay(void (*pfnClosed)() = nullptr);
    ~stdoutRelay();
    stdoutRelay(const stdoutRelay&) = delete;
    stdoutRelay& operator=(const stdoutRelay&) = delete;

    // False when the relay could not be set up: output then goes straight
    // to standard output as before.
    bool bActive() const { return m_bActive; }
    uint64_t u64Dropped() const { return m_u64Dropped.load(); }

    // Async-signal-safe: one line of a signal handler, in order with every
    // line printed after the handler ran (to standard output directly when
    // no relay is active).
    static void vSignalLine(const char* psz, size_t n);

    // The stop has begun: the end's lines wait at most kEndBudget from now.
    void vStopBegan();

    // Flushes stdout, passes on what is left (the last lines within the
    // end's wait), reports any drop not yet reported, ends the writer and
    // gives stdout back. False when the writer is stuck in a write to an
    // output that does not move: the object must then outlive the process
    // (release it).
    bool bFinish();

private:
    struct record {
        int64_t i64Ns;    // when it was printed
        uint32_t u32End;  // its end in the queue's text
        uint32_t u32Lines;
    };

    static ssize_t nCookieWrite(void* pv, const char* p, size_t n);
    void vQueue(const char* p, size_t n, uint32_t u32Lines);
    void vTakeSignalLinesLocked();
    void vWriteLoop();
    bool bWaitWake(int nMs);
    void vWriteBatch(const std::string& strText, const std::vector<record>& grRecs);
    int64_t i64DeadlineNs(int64_t i64PrintedNs) const;
    ssize_t nWriteOnce(const char* p, size_t n, int64_t i64PrintedNs);
    ssize_t nWriteRaw(const char* p, size_t n);
    bool bReportDrops(int64_t i64PrintedNs);
    void vDrop(uint32_t u32Lines) { m_u64Dropped += u32Lines; }

    bool m_bActive = false;
    void (*m_pfnClosed)();
    fdOwner m_fdOut;  // where standard output really goes
    bool m_bNonBlocking = false;
    bool m_bSocket = false;
    fdOwner m_fdWake;         // an eventfd: new lines for an idle writer
    FILE* m_pFile = nullptr;  // our stdout
    FILE* m_pOrigStdout = nullptr;

    std::mutex m_mtx;
    std::condition_variable m_cvDone;
    std::string m_strQueue;        // guarded by m_mtx
    std::vector<record> m_grRecs;  // guarded by m_mtx
    bool m_bWriterIdle = false;    // guarded by m_mtx
    bool m_bWriterDone = false;    // guarded by m_mtx
    bool m_bEnding = false;        // guarded by m_mtx
    std::atomic<int64_t> m_i64StopNs{0};
    std::atomic<int64_t> m_i64EndNs{0};  // when bFinish began (0: not yet)
    std::atomic<bool> m_bClosed{false};
    std::atomic<uint64_t> m_u64Dropped{0};
    uint64_t m_u64Reported = 0;  // writer thread only
    bool m_bMidLine = false;     // writer thread only: the output ends inside a line
    bool m_bFinished = false;
    bool m_bWriterJoined = false;
    std::thread m_thWriter;
};
