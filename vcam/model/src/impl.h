// Internal state of a model device, shared by the device and the registry.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "v4l2model/v4l2model.h"

namespace v4l2model {

class SharedState;
inline constexpr uint32_t kMaxBuffers = 64;  // per queue, over REQBUFS and CREATE_BUFS
size_t pageAlign(size_t n);                  // rounded up to whole pages

// One open file of a model device, as the kernel's struct file: every
// descriptor dup() gives shares it (and with it the queue ownership). The
// descriptor the program holds is one end of a socket pair; the device keeps
// the other end and leaves a byte unread on it while the file wants
// attention, so the kernel itself wakes poll, select and epoll.
struct Handle {
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    int m_fd = -1;                  // the descriptor open() returned
    std::atomic<int> m_nFlags = 0;  // open flags; status flags refreshed from the kernel at DQBUF
    uint64_t m_u64Id = 0;
    std::string m_strPath;  // the device's registered path
    std::shared_ptr<Device> m_pDev;
    int m_fdPeer = -1;   // the device's end of the pair, owned
    int m_fdDrain = -1;  // our own copy of the program's end, to take the byte back; owned
    // Below: guarded by the device lock (m_bAttention is also read without it).
    std::atomic<bool> m_bAttention = false;  // a byte is waiting on the program's end
    bool m_bHungUp = false;                  // the pair is shut down: the device is gone
    uint32_t m_u32LastMask = 0;              // what the byte last stood for
    uint64_t m_u64LastDelivered = 0;         // frames delivered when it was last looked at
};

// A thread blocked in DQBUF or DQEVENT. pthread_cancel() of it ends the wait
// (EINTR, as a signal would) so that the cancellation acts at the thread's
// next cancellation point instead of never.
struct BlockedThread {
    pthread_t m_thWaiter;
    bool m_bCancelled = false;
};

// Fixed-capacity FIFO of buffer indices: a buffer is in at most one queue
// once, so the capacity is the buffer count and nothing allocates per frame.
class IndexFifo {
public:
    void reset(size_t cap) {
        m_gru32Slots.assign(cap == 0 ? 1 : cap, 0);
        m_nHead = m_nCount = 0;
    }
    void clear() { m_nHead = m_nCount = 0; }
    bool empty() const { return m_nCount == 0; }
    size_t size() const { return m_nCount; }
    void push(uint32_t x) {
        m_gru32Slots[(m_nHead + m_nCount) % m_gru32Slots.size()] = x;
        ++m_nCount;
    }
    uint32_t pop() {
        uint32_t x = m_gru32Slots[m_nHead];
        m_nHead = (m_nHead + 1) % m_gru32Slots.size();
        --m_nCount;
        return x;
    }

private:
    std::vector<uint32_t> m_gru32Slots;
    size_t m_nHead = 0, m_nCount = 0;
};

// The pages of one MMAP buffer: a memfd (what mmap of the device and an
// exported descriptor map) and the model's own mapping of it, for delivery.
class BufferMemory {
public:
    BufferMemory() = default;
    ~BufferMemory() { release(); }
    BufferMemory(BufferMemory&& o) noexcept { *this = std::move(o); }
    BufferMemory& operator=(BufferMemory&& o) noexcept;
    BufferMemory(const BufferMemory&) = delete;
    BufferMemory& operator=(const BufferMemory&) = delete;

    int nAllocate(size_t len);  // 0 or an errno value
    void release();
    int fd() const { return m_fd; }
    uint8_t* pData() const { return m_pData; }

private:
    int m_fd = -1;
    uint8_t* m_pData = nullptr;
    size_t m_nLen = 0;
};

struct Buffer {
    BufState m_eState = BufState::User;
    uint32_t m_u32Length = 0;  // MMAP: as allocated; USERPTR: as given by the last QBUF
    uint32_t m_u32Offset = 0;  // MMAP cookie that mmap of the device takes
    BufferMemory m_mem;        // MMAP only
    unsigned long m_ulUserptr = 0;
    uint32_t m_u32Bytesused = 0;
    uint32_t m_u32Sequence = 0;
    uint32_t m_u32Flags = 0;
    timeval m_tvTimestamp{};
    int m_nMaps = 0;
};

// One pending control event of a subscription: the core keeps one per
// subscription and merges a newer change into it.
struct Subscription {
    uint32_t m_u32Type = 0;
    uint32_t m_u32Id = 0;
    uint32_t m_u32Flags = 0;
    bool m_bPending = false;
    uint64_t m_u64Order = 0;  // arrival, for DQEVENT's oldest-first
    v4l2_event m_event{};
};

// What the core keeps per open file: its priority and its event subscriptions.
struct OpenFile {
    uint32_t m_u32Priority = V4L2_PRIORITY_DEFAULT;
    std::vector<Subscription> m_grSubs;
    uint32_t m_u32Sequence = 0;  // of the next event queued
};

struct Device::Impl {
    explicit Impl(Config c);
    ~Impl();

    // Calls from the registry (descriptor already resolved). Each returns 0
    // or an errno value.
    int nOpen(Handle& h, int flags);
    void vRelease(Handle& h);
    int nIoctl(const Handle& h, uint32_t code, void* arg);
    int nMmap(const Handle& h, void* addr, size_t len, int prot, int flags, off_t off, void*& out,
              uint64_t& gen, uint32_t& index);
    void vUnmapped(uint64_t gen, uint32_t index, void* addr, size_t len);

    // Everything below runs with `m_mtx` held (the request handlers in
    // requests/ use them too).
    int nMatchFault(const Call& c);
    void vLog(Call& c, int err);
    void vChanged();
    void vAdjust(v4l2_pix_format& p) const;
    // The format the device starts with, and that a state file it cannot
    // trust gives way to.
    v4l2_pix_format fmtInitial() const;
    void vFreeBuffers();
    // Appends n buffers of `size` bytes (REQBUFS after vFreeBuffers, CREATE_BUFS).
    int nAllocBuffers(uint32_t n, uint32_t memory, uint32_t size);
    void vFill(uint32_t idx, v4l2_buffer& out) const;
    bool bDeliver(const FrameOptions& opt);
    Control* pFindControl(uint32_t id);
    const Control* pNextControl(uint32_t id, bool ctrls, bool compound) const;
    void vCancel();
    void vGenLoop();
    // Priority: the highest any open file holds; EBUSY for a file below it.
    uint32_t u32MaxPriority() const;
    OpenFile& ofFile(const Handle& h) { return m_grOpenFiles[h.m_u64Id]; }
    // Queue a control event for its subscribers: every open file but
    // `except` (the setter, unless it allows feedback), or only `only`
    // (the initial event of a new subscription). 0: no such file.
    void vControlEvent(const Control& c, uint32_t changes, uint64_t except, uint64_t only = 0);
    bool bEventPending(const Handle& h) const;  // the descriptor polls POLLPRI
    // One wait on `cv` by a request; false when the thread was cancelled
    // (sys::threadCancelled) and should return EINTR.
    bool bWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lk);
    // The generator runs in the process that streams: started at STREAMON
    // (again in a forked child), or when startFrames() comes while streaming.
    void vEnsureGenerator();
    // After fork(), in the child, with `m_mtx` held: only the forking thread came
    // along, so the generator, the waiters and the shared state's lock are
    // the parent's; a queue the parent owns stays its until it lets go.
    void vForkedChild();
    // A forked child's first call on the device (a request, poll, open,
    // close, mmap): its own view of the shared state, the inherited queue
    // taken over once the parent has let go of it, the generator running
    // for a queue that streams.
    void vAfterFork();
    // The frame interval and the generator's rate follow the format.
    void vSetInterval(v4l2_fract f);
    // What poll() answers for `h` when it asks for `requested` (POLL* bits),
    // as vb2_poll and the V4L2 core do.
    uint32_t u32PollMask(const Handle& h, uint32_t requested) const;
    // Sets or drains each open file's attention byte after a state change.
    void vRefreshReadiness();

    mutable std::mutex m_mtx;
    std::condition_variable m_cvDone;           // DQBUF waiters
    std::condition_variable m_cvGen;            // the generator thread
    mutable std::condition_variable m_cvState;  // waitUntil
    mutable int m_nStateWaiters = 0;
    uint64_t m_u64Version = 0;

    Config m_cfg;
    v4l2_pix_format m_fmt{};
    v4l2_rect m_rectCrop{};
    std::vector<Fault> m_grFaults;

    std::vector<Buffer> m_grBufs;
    uint32_t m_u32Memory = 0;
    uint32_t m_u32MinLength = 0;
    uint32_t m_u32NextOffset = 0;  // the next MMAP cookie
    uint64_t m_u64Gen = 0;         // bumps on every allocation, so stale mappings are known
    IndexFifo m_fifoQueued, m_fifoDone;

    std::unordered_map<uint64_t, OpenFile> m_grOpenFiles;  // by Handle::m_u64Id
    uint64_t m_u64EventOrder = 0;
    std::condition_variable m_cvEvent;  // DQEVENT waiters
    v4l2_fract m_fractInterval{1, 60};  // G/S_PARM's time per frame

    bool m_bStreaming = false;
    bool m_bGone = false;
    bool m_bStalled = false;
    uint32_t m_u32Seq = 0;
    uint64_t m_u64Delivered = 0, m_u64Lost = 0;
    int64_t m_i64LastTsNs = 0;
    uint64_t m_u64Owner = 0;
    std::vector<Handle*> m_grFiles;  // open files (openHandles() counts them), for their readiness
    bool m_bWaitingForBuffers = true;  // no QBUF since REQBUFS or STREAMOFF: poll says POLLERR
    // Settings and queue owner shared with other processes (null: private).
    std::unique_ptr<SharedState> m_pShared;
    uint64_t m_u64SettingsGen = 0;  // bumps when another process's settings are adopted
    int m_nDqWaiters = 0;
    int m_nPollWaiters = 0;  // threads in poll/select waiting for a frame, as a driver sees them
    int m_nLiveMaps = 0;

    bool m_bLogging = true;
    uint64_t m_u64Serial = 0;
    std::vector<Call> m_grCalls;
    std::unordered_map<uint32_t, size_t> m_grCounts;

    std::vector<BlockedThread*> m_grBlocked;  // threads waiting in DQBUF/DQEVENT
    bool m_bSharedLost = false;               // forked: the state file is to be opened again
    // Forked: the open file that owns the parent's queue, ours once the parent
    // lets go; until then its socket pair's byte is the parent's to keep.
    uint64_t m_u64InheritedOwner = 0;

    std::thread m_thGenerator;
    bool m_bGenRun = false;  // the generator is wanted; m_thGenerator runs it in this process
    bool m_bGenWaiting = false;
    double m_dFps = 0;
};

}  // namespace v4l2model
