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

    int fd = -1;                 // the descriptor open() returned
    std::atomic<int> flags = 0;  // open flags; status flags refreshed from the kernel at DQBUF
    uint64_t id = 0;
    std::string path;  // the device's registered path
    std::shared_ptr<Device> dev;
    int peer = -1;   // the device's end of the pair, owned
    int drain = -1;  // our own copy of the program's end, to take the byte back; owned
    // Below: guarded by the device lock (attention is also read without it).
    std::atomic<bool> attention = false;  // a byte is waiting on the program's end
    bool hungUp = false;                  // the pair is shut down: the device is gone
    uint32_t lastMask = 0;                // what the byte last stood for
    uint64_t lastDelivered = 0;           // frames delivered when it was last looked at
};

// A thread blocked in DQBUF or DQEVENT. pthread_cancel() of it ends the wait
// (EINTR, as a signal would) so that the cancellation acts at the thread's
// next cancellation point instead of never.
struct BlockedThread {
    pthread_t thread;
    bool cancelled = false;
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
    BufState state = BufState::User;
    uint32_t length = 0;  // MMAP: as allocated; USERPTR: as given by the last QBUF
    uint32_t offset = 0;  // MMAP cookie that mmap of the device takes
    BufferMemory memory;  // MMAP only
    unsigned long userptr = 0;
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
    uint32_t flags = 0;
    timeval timestamp{};
    int maps = 0;
};

// One pending control event of a subscription: the core keeps one per
// subscription and merges a newer change into it.
struct Subscription {
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    bool pending = false;
    uint64_t order = 0;  // arrival, for DQEVENT's oldest-first
    v4l2_event event{};
};

// What the core keeps per open file: its priority and its event subscriptions.
struct OpenFile {
    uint32_t priority = V4L2_PRIORITY_DEFAULT;
    std::vector<Subscription> subs;
    uint32_t sequence = 0;  // of the next event queued
};

struct Device::Impl {
    explicit Impl(Config c);
    ~Impl();

    // Calls from the registry (descriptor already resolved). Each returns 0
    // or an errno value.
    int open(Handle& h, int flags);
    void release(Handle& h);
    int ioctl(const Handle& h, uint32_t code, void* arg);
    int mmap(const Handle& h, void* addr, size_t len, int prot, int flags, off_t off, void*& out,
             uint64_t& gen, uint32_t& index);
    void unmapped(uint64_t gen, uint32_t index, void* addr, size_t len);

    // Everything below runs with `m` held (the request handlers in
    // requests/ use them too).
    int matchFault(const Call& c);
    void log(Call& c, int err);
    void changed();
    void adjust(v4l2_pix_format& p) const;
    void freeBuffers();
    // Appends n buffers of `size` bytes (REQBUFS after freeBuffers, CREATE_BUFS).
    int allocBuffers(uint32_t n, uint32_t memory, uint32_t size);
    void fill(uint32_t idx, v4l2_buffer& out) const;
    bool deliver(const FrameOptions& opt);
    Control* findControl(uint32_t id);
    const Control* nextControl(uint32_t id, bool ctrls, bool compound) const;
    void cancel();
    void genLoop();
    // Priority: the highest any open file holds; EBUSY for a file below it.
    uint32_t maxPriority() const;
    OpenFile& file(const Handle& h) { return openFiles[h.id]; }
    // Queue a control event for its subscribers: every open file but
    // `except` (the setter, unless it allows feedback), or only `only`
    // (the initial event of a new subscription). 0: no such file.
    void controlEvent(const Control& c, uint32_t changes, uint64_t except, uint64_t only = 0);
    bool eventPending(const Handle& h) const;  // the descriptor polls POLLPRI
    // One wait on `cv` by a request; false when the thread was cancelled
    // (sys::threadCancelled) and should return EINTR.
    bool bWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lk);
    // The generator runs in the process that streams: started at STREAMON
    // (again in a forked child), or when startFrames() comes while streaming.
    void ensureGenerator();
    // After fork(), in the child, with `m` held: only the forking thread came
    // along, so the generator, the waiters and the shared state's lock are
    // the parent's; a queue the parent owns stays its until it lets go.
    void vForkedChild();
    // A forked child's first call on the device (a request, poll, open,
    // close, mmap): its own view of the shared state, the inherited queue
    // taken over once the parent has let go of it, the generator running
    // for a queue that streams.
    void vAfterFork();
    // The frame interval and the generator's rate follow the format.
    void setInterval(v4l2_fract f);
    // What poll() answers for `h` when it asks for `requested` (POLL* bits),
    // as vb2_poll and the V4L2 core do.
    uint32_t pollMask(const Handle& h, uint32_t requested) const;
    // Sets or drains each open file's attention byte after a state change.
    void refreshReadiness();

    mutable std::mutex m;
    std::condition_variable cvDone;           // DQBUF waiters
    std::condition_variable cvGen;            // the generator thread
    mutable std::condition_variable cvState;  // waitUntil
    mutable int stateWaiters = 0;
    uint64_t version = 0;

    Config cfg;
    v4l2_pix_format fmt{};
    v4l2_rect cropRect{};
    std::vector<Fault> faults;

    std::vector<Buffer> bufs;
    uint32_t mem = 0;
    uint32_t minLength = 0;
    uint32_t nextOffset = 0;  // the next MMAP cookie
    uint64_t gen = 0;         // bumps on every allocation, so stale mappings are known
    IndexFifo queued, done;

    std::unordered_map<uint64_t, OpenFile> openFiles;  // by Handle::id
    uint64_t eventOrder = 0;
    std::condition_variable cvEvent;  // DQEVENT waiters
    v4l2_fract interval{1, 60};       // G/S_PARM's time per frame

    bool streaming = false;
    bool gone = false;
    bool stalled = false;
    uint32_t seq = 0;
    uint64_t delivered = 0, lost = 0;
    int64_t lastTsNs = 0;
    uint64_t owner = 0;
    int handles = 0;
    std::vector<Handle*> files;     // open files, for their readiness
    bool waitingForBuffers = true;  // no QBUF since REQBUFS or STREAMOFF: poll says POLLERR
    // Settings and queue owner shared with other processes (null: private).
    std::unique_ptr<SharedState> shared;
    uint64_t settingsGen = 0;  // bumps when another process's settings are adopted
    int dqWaiters = 0;
    int pollWaiters = 0;  // threads in poll/select waiting for a frame, as a driver sees them
    int liveMaps = 0;

    bool logging = true;
    uint64_t serial = 0;
    std::vector<Call> calls;
    std::unordered_map<uint32_t, size_t> counts;

    std::vector<BlockedThread*> blocked;  // threads waiting in DQBUF/DQEVENT
    bool sharedLost = false;              // forked: the state file is to be opened again
    // Forked: the open file that owns the parent's queue, ours once the parent
    // lets go; until then its socket pair's byte is the parent's to keep.
    uint64_t inheritedOwner = 0;

    std::thread m_thGenerator;
    bool genRun = false;  // the generator is wanted; m_thGenerator runs it in this process
    bool genWaiting = false;
    double fps = 0;
};

}  // namespace v4l2model
