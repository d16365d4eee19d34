// The buffer queue: allocation, queueing, dequeueing, streaming.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "requests.h"

namespace v4l2model::req {

namespace {

uint32_t u32Caps(const Config& cfg) {
    return (cfg.mmap ? V4L2_BUF_CAP_SUPPORTS_MMAP : 0) |
           (cfg.userptr ? V4L2_BUF_CAP_SUPPORTS_USERPTR : 0) | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
}

bool bMemorySupported(const Config& cfg, uint32_t memory) {
    return (memory == V4L2_MEMORY_MMAP && cfg.mmap) ||
           (memory == V4L2_MEMORY_USERPTR && cfg.userptr);
}

// Whether this process may write [p, p + len), as get_user_pages asks for a
// USERPTR buffer at QBUF. One byte of each page goes through a pipe and back
// (writev from the range, readv into it): the kernel answers a page that
// cannot be read or written with a short count instead of a fault, and the
// bytes end up as they were. Raw system calls, so no sanitizer interceptor
// judges the caller's memory first.
int nCheckWritable(unsigned long p, size_t len) {
    const size_t page = static_cast<size_t>(getpagesize());
    if (len == 0 || p + len < p) return EFAULT;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 0;  // nothing to probe with: accept
    const unsigned long first = p & ~(page - 1);
    const size_t pages = (p + len - 1 - first) / page + 1;
    constexpr size_t kBatch = 256;  // within IOV_MAX and the pipe's room
    iovec iov[kBatch];
    int err = 0;
    for (size_t done = 0; done < pages && err == 0;) {
        const size_t n = std::min(kBatch, pages - done);
        for (size_t i = 0; i < n; ++i)
            iov[i] = {reinterpret_cast<void*>(std::max(p, first + (done + i) * page)), 1};
        const long n2 = static_cast<long>(n);
        if (::syscall(SYS_writev, pipeFds[1], iov, n) != n2 ||
            ::syscall(SYS_readv, pipeFds[0], iov, n) != n2)
            err = EFAULT;
        done += n;
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return err;
}

}  // namespace

void vDescribeReqBufs(const void* arg, Call& c) {
    auto* r = static_cast<const v4l2_requestbuffers*>(arg);
    c.count = r->count;
    c.type = r->type;
    c.memory = r->memory;
}

int nReqBufs(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    const Config& cfg = d.m_cfg;
    auto& r = ctx.arg<v4l2_requestbuffers>();
    if (r.type != kCapture) return EINVAL;
    if (!bMemorySupported(cfg, r.memory)) return EINVAL;
    if (ctx.bNotOwner()) return EBUSY;
    if (d.m_bStreaming) return EBUSY;
    r.capabilities = u32Caps(cfg);
    d.vFreeBuffers();
    d.vChanged();
    if (r.count == 0) {
        d.m_u64Owner = 0;
        return 0;
    }
    uint32_t n = cfg.grantedBuffers >= 0 ? static_cast<uint32_t>(cfg.grantedBuffers)
                                         : std::clamp(r.count, cfg.minBuffers, cfg.maxBuffers);
    n = std::min(n, kMaxBuffers);
    if (n == 0) return ENOMEM;
    if (int e = d.nAllocBuffers(n, r.memory, d.m_fmt.sizeimage); e != 0) return e;
    d.m_u64Owner = ctx.m_handle.m_u64Id;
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
    if (b->memory == V4L2_MEMORY_USERPTR) c.userptr = b->m.userptr;
    if (b->memory == V4L2_MEMORY_MMAP) c.offset = b->m.offset;
}

int nQueryBuf(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& b = ctx.arg<v4l2_buffer>();
    if (b.type != kCapture || b.index >= d.m_grBufs.size()) return EINVAL;
    d.vFill(b.index, b);
    return 0;
}

int nQBuf(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& b = ctx.arg<v4l2_buffer>();
    if (ctx.bNotOwner()) return EBUSY;
    if (b.type != kCapture || b.index >= d.m_grBufs.size() || b.memory != d.m_u32Memory)
        return EINVAL;
    Buffer& buf = d.m_grBufs[b.index];
    if (buf.m_eState != BufState::User) return EINVAL;
    if (d.m_u32Memory == V4L2_MEMORY_USERPTR) {
        if (b.length < d.m_u32MinLength) return EINVAL;
        if (b.m.userptr == 0) return EFAULT;
        // As videobuf2, the memory is taken again only when it changes.
        if (b.m.userptr != buf.m_ulUserptr || b.length != buf.m_u32Length) {
            if (int e = nCheckWritable(b.m.userptr, b.length); e != 0) return e;
        }
        buf.m_ulUserptr = b.m.userptr;
        buf.m_u32Length = b.length;
    }
    buf.m_eState = BufState::Queued;
    buf.m_u32Flags = 0;
    d.m_bWaitingForBuffers = false;
    d.m_fifoQueued.push(b.index);
    d.vFill(b.index, b);
    if (d.m_bGenWaiting) d.m_cvGen.notify_one();
    d.vChanged();
    return 0;
}

int nDQBuf(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& b = ctx.arg<v4l2_buffer>();
    if (ctx.bNotOwner()) return EBUSY;
    if (b.type != kCapture) return EINVAL;
    for (;;) {
        if (d.m_bGone) return ENODEV;
        if (!d.m_bStreaming) return EINVAL;
        if (!d.m_fifoDone.empty()) break;
        if (ctx.m_handle.m_nFlags & O_NONBLOCK) return EAGAIN;
        ++d.m_nDqWaiters;
        d.vChanged();
        const bool woken = d.bWait(d.m_cvDone, ctx.m_lock);
        --d.m_nDqWaiters;
        if (!woken) return EINTR;
    }
    const uint32_t idx = d.m_fifoDone.pop();
    d.m_grBufs[idx].m_eState = BufState::User;
    d.vFill(idx, b);
    Call& c = ctx.m_call;
    c.index = idx;
    c.sequence = b.sequence;
    c.bytesused = b.bytesused;
    c.length = b.length;
    c.flags = b.flags;
    c.userptr = d.m_u32Memory == V4L2_MEMORY_USERPTR ? b.m.userptr : 0;
    c.offset = d.m_u32Memory == V4L2_MEMORY_MMAP ? b.m.offset : 0;
    d.vChanged();
    return 0;
}

void vDescribeStreamType(const void* arg, Call& c) {
    c.type = static_cast<uint32_t>(*static_cast<const int*>(arg));
}

int nStreamOn(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    if (ctx.m_call.type != kCapture) return EINVAL;
    if (ctx.bNotOwner()) return EBUSY;
    if (d.m_bStreaming) return 0;
    if (d.m_grBufs.empty()) return EINVAL;
    d.m_bStreaming = true;
    d.m_u32Seq = 0;
    if (d.m_bGenWaiting) d.m_cvGen.notify_one();
    d.vChanged();
    return 0;
}

int nStreamOff(Context& ctx) {
    if (ctx.m_call.type != kCapture) return EINVAL;
    if (ctx.bNotOwner()) return EBUSY;
    ctx.m_dev.vCancel();
    return 0;
}

void vDescribeCreateBufs(const void* arg, Call& c) {
    auto* cb = static_cast<const v4l2_create_buffers*>(arg);
    c.count = cb->count;
    c.memory = cb->memory;
    c.type = cb->format.type;
    c.sizeimage = cb->format.fmt.pix.sizeimage;
}

int nCreateBufs(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    const Config& cfg = d.m_cfg;
    auto& cb = ctx.arg<v4l2_create_buffers>();
    if (cb.format.type != kCapture || !bMemorySupported(cfg, cb.memory)) return EINVAL;
    if (ctx.bNotOwner()) return EBUSY;
    cb.capabilities = u32Caps(cfg);
    cb.flags = 0;
    cb.index = static_cast<uint32_t>(d.m_grBufs.size());
    if (cb.count == 0) return 0;  // a question about the capabilities only
    if (!d.m_grBufs.empty() && d.m_u32Memory != cb.memory) return EINVAL;
    // Buffers for a format at least as large as the current one, as the
    // driver's queue_setup demands.
    const uint32_t size = cb.format.fmt.pix.sizeimage;
    if (size < d.m_fmt.sizeimage) return EINVAL;
    const uint32_t limit = std::min(kMaxBuffers, cfg.maxBuffers);
    const uint32_t have = static_cast<uint32_t>(d.m_grBufs.size());
    const uint32_t n = std::min(cb.count, have < limit ? limit - have : 0);
    if (n == 0) return ENOBUFS;
    if (int e = d.nAllocBuffers(n, cb.memory, size); e != 0) return e;
    d.m_u64Owner = ctx.m_handle.m_u64Id;
    cb.count = n;
    ctx.m_call.countOut = n;
    d.vChanged();
    return 0;
}

void vDescribeExpBuf(const void* arg, Call& c) {
    auto* e = static_cast<const v4l2_exportbuffer*>(arg);
    c.type = e->type;
    c.index = e->index;
    c.flags = e->flags;
}

int nExpBuf(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& e = ctx.arg<v4l2_exportbuffer>();
    if (e.type != kCapture || d.m_u32Memory != V4L2_MEMORY_MMAP || e.index >= d.m_grBufs.size() ||
        e.plane != 0 || (e.flags & ~(O_CLOEXEC | O_ACCMODE)) != 0)
        return EINVAL;
    // The stand-in for a dma-buf: a descriptor of the buffer's own memfd,
    // which the caller may mmap and must close.
    const int fd = ::fcntl(d.m_grBufs[e.index].m_mem.fd(),
                           (e.flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) return errno == EMFILE ? EMFILE : ENOMEM;
    e.fd = fd;
    return 0;
}

}  // namespace v4l2model::req
