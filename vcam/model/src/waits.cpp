// poll, select and epoll over sets that hold model descriptors. The kernel
// does the waiting: a model descriptor reads as readable while its open file
// wants attention (readiness.cpp). What it reports for a model descriptor is
// then replaced by what a V4L2 device answers (POLLIN for a done buffer,
// POLLERR with nothing to wait for, POLLPRI for an event). When a
// descriptor's byte is up for something the caller did not ask about, it
// is left out of the kernel's set and looked at again every few
// milliseconds instead. Each is a cancellation point, as POSIX makes them
// (cancel.h): a caller that can be cancelled waits in slices of 50 ms and
// acts on a cancellation between them, the raw system call being none.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cancel.h"
#include "entry.h"
#include "gate.h"
#include "registry.h"

namespace v4l2model {

namespace sys {
constinit int g_epolls = 0;
}

namespace {

constexpr int64_t kSliceNs = 10'000'000;
constexpr int64_t kCancelSliceNs = 50'000'000;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t toNs(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

timespec fromNs(int64_t ns) {
    ns = std::max<int64_t>(ns, 0);
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// A wait's end; none: forever.
class Deadline {
public:
    explicit Deadline(const timespec* t)
        : m_bForever(t == nullptr), m_i64AtNs(t ? nowNs() + toNs(*t) : 0) {}
    bool expired() const { return !m_bForever && nowNs() >= m_i64AtNs; }
    int64_t leftNs() const { return m_bForever ? -1 : std::max<int64_t>(m_i64AtNs - nowNs(), 0); }
    // How long the next kernel wait may take: 0 when something is already
    // due, a slice while a descriptor is only looked at, else what is left.
    int64_t nextNs(bool due, bool sliced) const {
        if (due) return 0;
        const int64_t left = leftNs();
        if (sliced) return left < 0 ? kSliceNs : std::min(left, kSliceNs);
        return left;
    }

private:
    bool m_bForever;
    int64_t m_i64AtNs;
};

// One kernel wait of up to `ns` (negative: forever) by `wait(sliceNs)`,
// which returns what the system call did: in slices for a caller that can
// be cancelled, with a look for its cancellation before each.
template <class Wait>
long waitCancellable(const CancelHold& hold, int64_t ns, const Wait& wait) {
    if (!hold.bCancellable() || ns == 0) {
        hold.vTestCancel();
        return wait(ns);
    }
    const int64_t endNs = ns < 0 ? 0 : nowNs() + ns;
    for (;;) {
        hold.vTestCancel();
        const int64_t left = ns < 0 ? -1 : std::max<int64_t>(endNs - nowNs(), 0);
        const int64_t slice = left < 0 ? kCancelSliceNs : std::min(left, kCancelSliceNs);
        const long r = wait(slice);
        if (r != 0 || (left >= 0 && left <= slice)) return r;
    }
}

// What the device answers `requested` with, as poll reports it.
uint32_t answer(const Handle& h, uint32_t requested) {
    Device::Impl& d = h.m_pDev->impl();
    std::lock_guard lk(d.m_mtx);
    d.vAfterFork();
    return d.u32PollMask(h, requested) & (requested | POLLERR | POLLHUP);
}

// The threads that wait for a frame in poll, select or epoll, counted on their
// devices while the kernel holds them, as a blocked DQBUF is: tests wait for
// a capture thread to be waiting, whichever way it waits.
class FrameWaits {
public:
    void vAdd(const Handle& h) {
        Device::Impl& d = h.m_pDev->impl();
        std::lock_guard lk(d.m_mtx);
        ++d.m_nPollWaiters;
        ++d.m_u64Version;
        if (d.m_nStateWaiters > 0) d.m_cvState.notify_all();
        m_grDevices.push_back(h.m_pDev);
    }
    ~FrameWaits() {
        for (const std::shared_ptr<Device>& dev : m_grDevices) {
            Device::Impl& d = dev->impl();
            std::lock_guard lk(d.m_mtx);
            --d.m_nPollWaiters;
            ++d.m_u64Version;
        }
    }

private:
    std::vector<std::shared_ptr<Device>> m_grDevices;
};

// `files[i]` is the open file of fds[i], or null for other descriptors.
int pollFiles(pollfd* fds, nfds_t n, const std::vector<std::shared_ptr<Handle>>& files,
              const timespec* timeout, const sigset_t* mask, const CancelHold& hold) {
    std::vector<pollfd> local(fds, fds + n);
    const Deadline deadline(timeout);
    for (;;) {
        bool due = false, sliced = false;
        for (nfds_t i = 0; i < n; ++i) {
            if (!files[i]) continue;
            local[i].fd = fds[i].fd;
            local[i].events = POLLIN;
            if (answer(*files[i], static_cast<uint16_t>(fds[i].events)) != 0) {
                due = true;
            } else if (files[i]->m_bAttention.load(std::memory_order_relaxed)) {
                local[i].fd = -1;
                sliced = true;
            }
        }
        const int64_t ns = deadline.nextNs(due, sliced);
        long r = 0;
        {
            FrameWaits waits;
            if (!due && ns != 0)
                for (nfds_t i = 0; i < n; ++i)
                    if (files[i] && (fds[i].events & POLLIN)) waits.vAdd(*files[i]);
            r = waitCancellable(hold, ns, [&](int64_t slice) {
                timespec ts = fromNs(slice);
                return ::syscall(SYS_ppoll, local.data(), n, slice < 0 ? nullptr : &ts, mask,
                                 _NSIG / 8);
            });
        }
        if (r < 0) return -1;
        int count = 0;
        for (nfds_t i = 0; i < n; ++i) {
            fds[i].revents =
                files[i]
                    ? static_cast<short>(answer(*files[i], static_cast<uint16_t>(fds[i].events)))
                    : local[i].revents;
            count += fds[i].revents != 0 ? 1 : 0;
        }
        if (count > 0 || deadline.expired()) return count;
    }
}

struct EpollEntry {
    int m_fd = -1;
    uint32_t m_u32Events = 0;
    epoll_data_t m_data{};
    std::weak_ptr<Handle> m_pFile;
};

struct EpollTable {
    std::mutex m_mtx;
    std::unordered_map<int, std::vector<EpollEntry>> m_grSets;  // by epoll descriptor
};

EpollTable& epolls() {
    static EpollTable* t = new EpollTable;  // never destroyed: calls may come late in exit
    return *t;
}

bool levelTriggered(uint32_t events) { return (events & (EPOLLET | EPOLLONESHOT)) == 0; }

}  // namespace

std::mutex& epollLock() { return epolls().m_mtx; }

namespace sys {

bool poll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask, int& result) {
    if (__atomic_load_n(&g_fds, __ATOMIC_ACQUIRE) == 0 || fds == nullptr) return false;
    std::vector<std::shared_ptr<Handle>> files;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd < 0) continue;
        if (std::shared_ptr<Handle> h = findHandle(fds[i].fd)) {
            files.resize(n);
            files[i] = std::move(h);
        }
    }
    if (files.empty()) return false;
    const CancelHold hold;
    result = pollFiles(fds, n, files, timeout, mask, hold);
    return true;
}

bool select(int n, fd_set* rd, fd_set* wr, fd_set* ex, timespec* timeout, const sigset_t* mask,
            int& result) {
    if (__atomic_load_n(&g_fds, __ATOMIC_ACQUIRE) == 0 || n <= 0) return false;
    n = std::min(n, FD_SETSIZE);
    // The sets as poll requests, with the masks the kernel's select uses.
    constexpr uint32_t kIn = POLLIN | POLLRDNORM | POLLRDBAND;
    constexpr uint32_t kOut = POLLOUT | POLLWRNORM | POLLWRBAND;
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Handle>> files;
    bool any = false;
    for (int fd = 0; fd < n; ++fd) {
        uint32_t ev = 0;
        if (rd && FD_ISSET(fd, rd)) ev |= kIn;
        if (wr && FD_ISSET(fd, wr)) ev |= kOut;
        if (ex && FD_ISSET(fd, ex)) ev |= POLLPRI;
        if (ev == 0) continue;
        fds.push_back(pollfd{fd, static_cast<short>(ev), 0});
        files.push_back(findHandle(fd));
        any = any || files.back() != nullptr;
    }
    if (!any) return false;
    const CancelHold hold;
    const int64_t startNs = nowNs();
    const int r = pollFiles(fds.data(), fds.size(), files, timeout, mask, hold);
    if (timeout != nullptr) *timeout = fromNs(toNs(*timeout) - (nowNs() - startNs));
    if (r < 0) {
        result = -1;
        return true;
    }
    for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            result = -1;
            return true;
        }
    }
    if (rd) FD_ZERO(rd);
    if (wr) FD_ZERO(wr);
    if (ex) FD_ZERO(ex);
    int count = 0;
    for (const pollfd& p : fds) {
        const uint32_t got = static_cast<uint16_t>(p.revents);
        if ((p.events & kIn) && (got & (kIn | POLLHUP | POLLERR))) {
            FD_SET(p.fd, rd);
            ++count;
        }
        if ((p.events & kOut) && (got & (kOut | POLLERR))) {
            FD_SET(p.fd, wr);
            ++count;
        }
        if ((p.events & POLLPRI) && (got & POLLPRI)) {
            FD_SET(p.fd, ex);
            ++count;
        }
    }
    result = count;
    return true;
}

bool epollEvents(int fd, uint32_t wanted, uint32_t& events) {
    if (!findHandle(fd)) return false;
    events = wanted | EPOLLIN;
    return true;
}

void epollCtl(int epfd, int op, int fd, const epoll_event* ev) {
    std::shared_ptr<Handle> h = findHandle(fd);
    EpollTable& t = epolls();
    std::lock_guard lk(t.m_mtx);
    auto it = t.m_grSets.find(epfd);
    if (it != t.m_grSets.end())
        std::erase_if(it->second,
                      [&](const EpollEntry& e) { return e.m_fd == fd || e.m_pFile.expired(); });
    if (!h || op == EPOLL_CTL_DEL || ev == nullptr) {
        if (it != t.m_grSets.end() && it->second.empty()) {
            t.m_grSets.erase(it);
            __atomic_fetch_sub(&g_epolls, 1, __ATOMIC_RELEASE);
        }
        return;
    }
    if (it == t.m_grSets.end()) {
        it = t.m_grSets.emplace(epfd, std::vector<EpollEntry>{}).first;
        __atomic_fetch_add(&g_epolls, 1, __ATOMIC_RELEASE);
    }
    it->second.push_back(EpollEntry{fd, ev->events, ev->data, h});
}

bool epollWait(int epfd, epoll_event* events, int max, const timespec* timeout,
               const sigset_t* mask, int& result) {
    if (__atomic_load_n(&g_epolls, __ATOMIC_ACQUIRE) == 0 || events == nullptr || max <= 0)
        return false;
    std::vector<EpollEntry> entries;
    {
        EpollTable& t = epolls();
        std::lock_guard lk(t.m_mtx);
        auto it = t.m_grSets.find(epfd);
        if (it == t.m_grSets.end()) return false;
        entries = it->second;
    }
    const CancelHold hold;
    const Deadline deadline(timeout);
    for (;;) {
        bool due = false, sliced = false;
        for (const EpollEntry& e : entries) {
            std::shared_ptr<Handle> h = e.m_pFile.lock();
            if (!h || !levelTriggered(e.m_u32Events)) continue;
            if (answer(*h, e.m_u32Events) != 0) {
                due = true;
            } else if (h->m_bAttention.load(std::memory_order_relaxed)) {
                sliced = true;
            }
        }
        const int64_t ns = deadline.nextNs(due, sliced);
        long r = 0;
        {
            FrameWaits waits;
            if (!due && ns != 0)
                for (const EpollEntry& e : entries)
                    if (std::shared_ptr<Handle> h = e.m_pFile.lock();
                        h && (e.m_u32Events & EPOLLIN))
                        waits.vAdd(*h);
            r = waitCancellable(hold, ns, [&](int64_t slice) {
                const int ms = slice < 0 ? -1 : static_cast<int>((slice + 999'999) / 1'000'000);
                return ::syscall(SYS_epoll_pwait, epfd, events, max, ms, mask, _NSIG / 8);
            });
        }
        if (r < 0) {
            result = -1;
            return true;
        }
        int out = 0;
        for (long k = 0; k < r; ++k) {
            const EpollEntry* e = nullptr;
            std::shared_ptr<Handle> h;
            for (const EpollEntry& c : entries) {
                if (c.m_data.u64 != events[k].data.u64) continue;
                if ((h = c.m_pFile.lock())) {
                    e = &c;
                    break;
                }
            }
            epoll_event got = events[k];
            if (e != nullptr) {
                got.events = answer(*h, e->m_u32Events);
                if (got.events == 0) continue;
            }
            events[out++] = got;
        }
        if (out > 0 || deadline.expired()) {
            result = out;
            return true;
        }
    }
}

void closedEpoll(int epfd) {
    if (__atomic_load_n(&g_epolls, __ATOMIC_ACQUIRE) == 0) return;
    EpollTable& t = epolls();
    std::lock_guard lk(t.m_mtx);
    if (t.m_grSets.erase(epfd) != 0) __atomic_fetch_sub(&g_epolls, 1, __ATOMIC_RELEASE);
}

}  // namespace sys

}  // namespace v4l2model
