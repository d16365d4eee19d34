// The buffer queue: allocation, queueing, dequeueing, streaming.
#include <fcntl.h>

#include "requests.h"

namespace v4l2model::req {

namespace {

// Upper bound on an allocation, applied even to a count forced by the configuration.
constexpr uint32_t kMaxBuffers = 64;

}  // namespace

void vDescribeReqBufs(const void* arg, Call& c) {
    auto* r = static_cast<const v4l2_requestbuffers*>(arg);
    c.count = r->count;
    c.type = r->type;
    c.memory = r->memory;
}

// Replaces the whole buffer set. The checks come first, so a refused type, memory, owner or a
// running stream leaves the existing buffers untouched.
int nReqBufs(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    const Config& cfg = d.cfg;
    auto& r = ctx.arg<v4l2_requestbuffers>();
    if (r.type != kCapture) return EINVAL;
    if (!((r.memory == V4L2_MEMORY_MMAP && cfg.mmap) ||
          (r.memory == V4L2_MEMORY_USERPTR && cfg.userptr)))
        return EINVAL;
    if (ctx.bNotOwner()) return EBUSY;
    if (d.streaming) return EBUSY;
    r.capabilities = (cfg.mmap ? V4L2_BUF_CAP_SUPPORTS_MMAP : 0) |
                     (cfg.userptr ? V4L2_BUF_CAP_SUPPORTS_USERPTR : 0) |
                     V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    r.flags = 0;
    std::memset(r.reserved, 0, sizeof r.reserved);
    d.freeBuffers();
    d.changed();
    // A count of 0 only frees, and gives up ownership so that another handle may allocate.
    if (r.count == 0) {
        d.owner = 0;
        return 0;
    }
    // A grantedBuffers of 0 or more overrides the request; a negative one leaves it to the limits.
    // Asking for 2 with limits 3 and 32 grants 3. A granted count of 0 ends in ENOMEM below.
    uint32_t n = cfg.grantedBuffers >= 0 ? static_cast<uint32_t>(cfg.grantedBuffers)
                                         : std::clamp(r.count, cfg.minBuffers, cfg.maxBuffers);
    n = std::min(n, kMaxBuffers);
    if (n == 0) return ENOMEM;
    if (int e = d.allocBuffers(n, r.memory); e != 0) return e;
    d.owner = ctx.m_handle.id;
    // The caller must read the count back, as it may differ from the one asked for.
    r.count = n;
    ctx.m_call.countOut = n;
    return 0;
}

void vDescribeBuffer(const void* arg, Call& c) {
    auto* b = static_cast<const v4l2_buffer*>(arg);
    c.type = b->type;
    c.memory = b->memory;
    c.index = b->index;
    c.length = b->length;
    c.bytesused = b->bytesused;
    c.flags = b->flags;
    // userptr and offset share a union in v4l2_buffer, so only the member that the memory type
    // selects is read.
    if (b->memory == V4L2_MEMORY_USERPTR) c.userptr = b->m.userptr;
    if (b->memory == V4L2_MEMORY_MMAP) c.offset = b->m.offset;
}

int nQueryBuf(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& b = ctx.arg<v4l2_buffer>();
    if (b.type != kCapture || b.index >= d.bufs.size()) return EINVAL;
    d.fill(b.index, b);
    return 0;
}

int nQBuf(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& b = ctx.arg<v4l2_buffer>();
    if (ctx.bNotOwner()) return EBUSY;
    if (b.type != kCapture || b.index >= d.bufs.size() || b.memory != d.mem) return EINVAL;
    Buffer& buf = d.bufs[b.index];
    // Only a buffer in the user's hands can be queued, so queueing the same index twice without a
    // dequeue gives EINVAL.
    if (buf.state != BufState::User) return EINVAL;
    // Length and pointer are both checked before either is stored, so a refused call leaves the
    // buffer as it was.
    if (d.mem == V4L2_MEMORY_USERPTR) {
        if (b.length < d.minLength) return EINVAL;
        if (b.m.userptr == 0) return EFAULT;
        buf.userptr = b.m.userptr;
        buf.length = b.length;
    }
    buf.state = BufState::Queued;
    buf.flags = 0;
    d.waitingForBuffers = false;
    d.queued.push(b.index);
    d.fill(b.index, b);
    // Wakes the waiter on cvGen only if it has said that it waits.
    if (d.genWaiting) d.cvGen.notify_one();
    d.changed();
    return 0;
}

int nDQBuf(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& b = ctx.arg<v4l2_buffer>();
    if (ctx.bNotOwner()) return EBUSY;
    if (b.type != kCapture) return EINVAL;
    // The wait gives up the lock, so each wake-up, even a spurious one, tests everything again:
    // the device may have gone or the stream stopped. Both tests come before the done queue, so a
    // stopped stream gives EINVAL even with filled buffers left.
    for (;;) {
        if (d.gone) return ENODEV;
        if (!d.streaming) return EINVAL;
        if (!d.done.empty()) break;
        // These are the flags given to open().
        if (ctx.m_handle.flags & O_NONBLOCK) return EAGAIN;
        ++d.dqWaiters;
        d.changed();
        d.cvDone.wait(ctx.m_lock);
        --d.dqWaiters;
    }
    const uint32_t idx = d.done.pop();
    d.bufs[idx].state = BufState::User;
    d.fill(idx, b);
    // The buffer is known only now, so the call record is completed here rather than in
    // vDescribeBuffer.
    Call& c = ctx.m_call;
    c.index = idx;
    c.sequence = b.sequence;
    c.bytesused = b.bytesused;
    c.length = b.length;
    c.flags = b.flags;
    c.userptr = d.mem == V4L2_MEMORY_USERPTR ? b.m.userptr : 0;
    c.offset = d.mem == V4L2_MEMORY_MMAP ? b.m.offset : 0;
    d.changed();
    return 0;
}

void vDescribeStreamType(const void* arg, Call& c) {
    c.type = static_cast<uint32_t>(*static_cast<const int*>(arg));
}

int nStreamOn(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    // The type comes from the call record, so vDescribeStreamType must have run on the argument
    // first.
    if (ctx.m_call.type != kCapture) return EINVAL;
    if (ctx.bNotOwner()) return EBUSY;
    // Starting a running stream succeeds and must not reach the reset of seq below.
    if (d.streaming) return 0;
    if (d.bufs.empty()) return EINVAL;
    d.streaming = true;
    d.seq = 0;
    if (d.genWaiting) d.cvGen.notify_one();
    d.changed();
    return 0;
}

int nStreamOff(Context& ctx) {
    if (ctx.m_call.type != kCapture) return EINVAL;
    if (ctx.bNotOwner()) return EBUSY;
    // Called whether or not the stream is running, so stopping an idle one also returns 0.
    ctx.m_dev.cancel();
    return 0;
}

}  // namespace v4l2model::req
