// What poll, select and epoll see of a model descriptor. The kernel answers
// them for the socket the program holds: a byte waits on it while the open
// file has something to report (a done buffer, an error, an event), and the
// pair is shut down once the device is gone. The interposer then narrows the
// kernel's "readable" to the bits a V4L2 device would give.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "impl.h"
#include "registry.h"
#include "shared.h"

namespace v4l2model {

Handle::~Handle() {
    for (int fd : {m_fdPeer, m_fdDrain}) {
        if (fd < 0) continue;
        keepOwn(fd, false);
        ::close(fd);
    }
}

uint32_t Device::Impl::u32PollMask(const Handle& h, uint32_t requested) const {
    // An unregistered video device answers this whatever was asked.
    if (m_bGone) return POLLERR | POLLHUP | POLLPRI;
    uint32_t r = bEventPending(h) ? POLLPRI : 0;
    // A capture queue has nothing to say to a caller that does not read.
    if ((requested & (POLLIN | POLLRDNORM)) == 0) return r;
    // Nothing to wait for: not streaming, or no buffer queued since the
    // queue was set up or stopped.
    if (!m_bStreaming || m_bWaitingForBuffers || m_u64Owner == kForeignOwner) return r | POLLERR;
    if (!m_fifoDone.empty()) r |= POLLIN | POLLRDNORM;
    return r;
}

void Device::Impl::vRefreshReadiness() {
    for (Handle* f : m_grFiles) {
        if (f->m_bHungUp || f->m_u64Id == m_u64InheritedOwner) continue;
        if (m_bGone) {
            // The program's end then reads as hung up for good.
            ::shutdown(f->m_fdPeer, SHUT_RDWR);
            f->m_bHungUp = true;
            f->m_bAttention.store(true, std::memory_order_relaxed);
            continue;
        }
        const uint32_t mask = u32PollMask(*f, POLLIN | POLLPRI);
        const bool want = mask != 0;
        const bool had = f->m_bAttention.load(std::memory_order_relaxed);
        // Another byte for news while one already waits (each frame done,
        // an event), so an edge-triggered epoll wakes as for a device's
        // wake-up; level-triggered waits see no difference.
        const bool news = mask != f->m_u32LastMask ||
                          ((mask & POLLIN) != 0 && m_u64Delivered != f->m_u64LastDelivered);
        f->m_u32LastMask = mask;
        f->m_u64LastDelivered = m_u64Delivered;
        if (want && (!had || news)) {
            const char b = 1;
            (void)::send(f->m_fdPeer, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (!want && had) {
            char b[64];
            while (::recv(f->m_fdDrain, b, sizeof b, MSG_DONTWAIT) > 0) {
            }
        }
        f->m_bAttention.store(want, std::memory_order_relaxed);
    }
}

}  // namespace v4l2model
