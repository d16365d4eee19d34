// poll, select and epoll over model descriptors. See interpose.cpp for why
// these are built as they are, waits.cpp for what they answer.
#undef _FORTIFY_SOURCE
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>

#include "entry.h"
#include "interpose.h"

extern "C" {
// Lets the model answer waits that involve its descriptors and passes other waits to the next
// definition of the same name. The wait wrappers bring their timeout to one form, a timespec
// pointer where null means forever, and ask the sys layer, which returns true when it has done the
// wait and set the result. epoll_ctl() is different: the real call is made every time, sometimes
// with other event bits, and a successful change is then reported to the model. The two gates,
// anyFd() and anyEpoll(), keep programs without model descriptors on the direct route.
int __poll_chk(pollfd*, nfds_t, int, size_t);
int __ppoll_chk(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t);
}

namespace {

using namespace v4l2model::interpose;
namespace sys = v4l2model::sys;

using PollFn = int (*)(pollfd*, nfds_t, int);
using PollChkFn = int (*)(pollfd*, nfds_t, int, size_t);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using PpollChkFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t);
using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
using PselectFn = int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*);
using EpollCtlFn = int (*)(int, int, int, epoll_event*);
using EpollWaitFn = int (*)(int, epoll_event*, int, int);
using EpollPwaitFn = int (*)(int, epoll_event*, int, int, const sigset_t*);
using EpollPwait2Fn = int (*)(int, epoll_event*, int, const timespec*, const sigset_t*);

constinit PollFn g_poll = nullptr;
constinit PollChkFn g_pollChk = nullptr;
constinit PpollFn g_ppoll = nullptr;
constinit PpollChkFn g_ppollChk = nullptr;
constinit SelectFn g_select = nullptr;
constinit PselectFn g_pselect = nullptr;
constinit EpollCtlFn g_epollCtl = nullptr;
constinit EpollWaitFn g_epollWait = nullptr;
constinit EpollPwaitFn g_epollPwait = nullptr;
constinit EpollPwait2Fn g_epollPwait2 = nullptr;

// A poll/epoll timeout in milliseconds; negative: forever (null).
const timespec* fromMs(int ms, timespec& ts) {
    // The returned pointer refers to the caller's `ts`, which must therefore outlive the wait.
    // Zero is not special: it gives a zero timespec, which polls without blocking.
    if (ms < 0) return nullptr;
    ts.tv_sec = ms / 1000;
    // 2500 ms becomes 2 s and 500 * 1000000 = 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return &ts;
}

bool modelPoll(pollfd* fds, nfds_t n, const timespec* t, const sigset_t* mask, int& r) {
    return anyFd() && sys::poll(fds, n, t, mask, r);
}

bool modelEpollWait(int epfd, epoll_event* ev, int max, const timespec* t, const sigset_t* mask,
                    int& r) {
    // The gate is anyEpoll() because a wait names only the epoll descriptor, not the descriptors
    // registered in it.
    return anyEpoll() && sys::epollWait(epfd, ev, max, t, mask, r);
}

}  // namespace

extern "C" {

int poll(pollfd* fds, nfds_t n, int ms) {
    timespec ts{};
    int r = 0;
    if (modelPoll(fds, n, fromMs(ms, ts), nullptr, r)) return r;
    // The original `ms` goes on, not the converted timespec, so a declined call reaches the real
    // poll unchanged.
    return next(g_poll, "poll")(fds, n, ms);
}

int __poll_chk(pollfd* fds, nfds_t n, int ms, size_t len) {
    timespec ts{};
    int r = 0;
    if (modelPoll(fds, n, fromMs(ms, ts), nullptr, r)) return r;
    // `len` is the size of the caller's array as known at compile time. Forwarding to the checked
    // variant keeps glibc's own bounds check for calls the model declines.
    return next(g_pollChk, "__poll_chk")(fds, n, ms, len);
}

int ppoll(pollfd* fds, nfds_t n, const timespec* t, const sigset_t* mask) {
    int r = 0;
    if (modelPoll(fds, n, t, mask, r)) return r;
    return next(g_ppoll, "ppoll")(fds, n, t, mask);
}

int __ppoll_chk(pollfd* fds, nfds_t n, const timespec* t, const sigset_t* mask, size_t len) {
    int r = 0;
    if (modelPoll(fds, n, t, mask, r)) return r;
    return next(g_ppollChk, "__ppoll_chk")(fds, n, t, mask, len);
}

int select(int n, fd_set* rd, fd_set* wr, fd_set* ex, timeval* tv) {
    if (anyFd()) {
        timespec ts{};
        // Microseconds become nanoseconds: {1, 250000} turns into {1, 250000000}. `tv` itself is
        // left alone until the model has taken the call, so the real select still gets the full
        // timeout.
        if (tv != nullptr) ts = {tv->tv_sec, tv->tv_usec * 1000};
        int r = 0;
        if (sys::select(n, rd, wr, ex, tv != nullptr ? &ts : nullptr, nullptr, r)) {
            // Linux leaves the time not slept in the caller's timeval.
            if (tv != nullptr) *tv = {ts.tv_sec, ts.tv_nsec / 1000};
            return r;
        }
    }
    return next(g_select, "select")(n, rd, wr, ex, tv);
}

int pselect(int n, fd_set* rd, fd_set* wr, fd_set* ex, const timespec* t, const sigset_t* mask) {
    if (anyFd()) {
        timespec ts{};
        // Works on a copy because `t` is const, and select() above relies on sys::select writing
        // the remaining time into its timespec. pselect callers do not get that time back.
        if (t != nullptr) ts = *t;
        int r = 0;
        if (sys::select(n, rd, wr, ex, t != nullptr ? &ts : nullptr, mask, r)) return r;
    }
    return next(g_pselect, "pselect")(n, rd, wr, ex, t, mask);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* ev) noexcept {
    EpollCtlFn f = next(g_epollCtl, "epoll_ctl");
    // With no model descriptor and no epoll set of interest to the model, the call goes through
    // untouched.
    if (!anyFd() && !anyEpoll()) return f(epfd, op, fd, ev);
    epoll_event mine{};
    epoll_event* pass = ev;
    // EPOLL_CTL_DEL ignores the event and allows it to be null, so there is nothing to translate.
    if (ev != nullptr && op != EPOLL_CTL_DEL) {
        uint32_t events = 0;
        if (sys::epollEvents(fd, ev->events, events)) {
            // The substitution is made in a copy, so the caller's struct is not altered. Copying
            // the whole event keeps its `data`, which the kernel hands back on a wait.
            mine = *ev;
            mine.events = events;
            pass = &mine;
        }
    }
    const int r = f(epfd, op, fd, pass);
    // Only a change the kernel accepted is reported; adding the same descriptor twice fails with
    // EEXIST and reports nothing. The model is given the caller's `ev`, with the events as
    // requested, not the substituted copy.
    if (r == 0) sys::epollCtl(epfd, op, fd, ev);
    return r;
}

int epoll_wait(int epfd, epoll_event* ev, int max, int ms) {
    timespec ts{};
    int r = 0;
    if (modelEpollWait(epfd, ev, max, fromMs(ms, ts), nullptr, r)) return r;
    return next(g_epollWait, "epoll_wait")(epfd, ev, max, ms);
}

int epoll_pwait(int epfd, epoll_event* ev, int max, int ms, const sigset_t* mask) {
    timespec ts{};
    int r = 0;
    // The signal mask goes along with the wait, so whoever answers it has the mask to apply;
    // epoll_wait() passes null instead.
    if (modelEpollWait(epfd, ev, max, fromMs(ms, ts), mask, r)) return r;
    return next(g_epollPwait, "epoll_pwait")(epfd, ev, max, ms, mask);
}

int epoll_pwait2(int epfd, epoll_event* ev, int max, const timespec* t, const sigset_t* mask) {
    int r = 0;
    if (modelEpollWait(epfd, ev, max, t, mask, r)) return r;
    return next(g_epollPwait2, "epoll_pwait2")(epfd, ev, max, t, mask);
}

}  // extern "C"
