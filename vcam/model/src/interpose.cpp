// The libc entry points the model answers for its own paths and descriptors;
// everything else goes to the next definition (the sanitizer's interceptor or
// libc). Linked into each test executable itself: under ASan/TSan the
// sanitizer runtime comes before every shared library, so a shared
// interposer would never be reached.
//
// Built without sanitizer instrumentation, and with no guarded statics: the
// sanitizer runtimes call mmap and open while they start, before their own
// hooks can run, and those calls land here. For the same reason every atomic
// here is a compiler builtin, never a std::atomic member: those are
// out-of-line functions in an unoptimised build, and the linker may pick an
// instrumented copy of them from another object.
//
// The virtual camera links these same objects (into its preloaded library
// or into a test); it holds calls back while it sets up and answers ioctls
// through its own handler (see sys::holdCalls, sys::setIoctlHandler).
#undef _FORTIFY_SOURCE
#include "interpose.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>

#include "cancel.h"
#include "entry.h"
#include "v4l2model/v4l2model.h"

namespace {

using namespace v4l2model::interpose;

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenatFn = int (*)(int, const char*, int, ...);
using Openat2Fn = int (*)(int, const char*, int);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using FcntlFn = int (*)(int, int, ...);
using CancelFn = int (*)(pthread_t);

constinit OpenFn g_open = nullptr, g_open64 = nullptr;
constinit Open2Fn g_open2 = nullptr, g_open64_2 = nullptr;
constinit OpenatFn g_openat = nullptr, g_openat64 = nullptr;
constinit Openat2Fn g_openat2 = nullptr, g_openat64_2 = nullptr;
constinit CloseFn g_close = nullptr;
constinit IoctlFn g_ioctl = nullptr;
constinit MmapFn g_mmap = nullptr, g_mmap64 = nullptr;
constinit MunmapFn g_munmap = nullptr;
constinit ReadFn g_read = nullptr;
constinit ReadChkFn g_readChk = nullptr;
constinit WriteFn g_write = nullptr;
constinit DupFn g_dup = nullptr;
constinit Dup2Fn g_dup2 = nullptr;
constinit Dup3Fn g_dup3 = nullptr;
constinit FcntlFn g_fcntl = nullptr, g_fcntl64 = nullptr;
constinit CancelFn g_cancel = nullptr;

// Every call into the model holds cancellation off (cancel.h).
bool modelIoctl(int fd, unsigned long request, void* arg, int& r) {
    const v4l2model::CancelHold hold;
    const v4l2model::sys::IoctlHandler h =
        __atomic_load_n(&v4l2model::sys::g_ioctlHandler, __ATOMIC_ACQUIRE);
    return h != nullptr ? h(fd, request, arg, r) : v4l2model::sys::ioctl(fd, request, arg, r);
}

// Requests the kernel answers for any open file before a driver sees them.
bool fileLevel(unsigned long request) {
    switch (static_cast<uint32_t>(request)) {
        case FIONBIO:
        case FIOASYNC:
        case FIOCLEX:
        case FIONCLEX:
            return true;
    }
    return false;
}

bool modelOpenat(int dirfd, const char* path, int flags, int& r) {
    if (!anyPath()) return false;
    const v4l2model::CancelHold hold;
    return v4l2model::sys::openat(dirfd, path, flags, r);
}

int duplicated(int oldfd, int r) {
    if (r >= 0 && anyFd()) {
        const v4l2model::CancelHold hold;  // dup2 over a model descriptor releases it
        v4l2model::sys::duplicated(oldfd, r);
    }
    return r;
}

bool modelClose(int fd, int& r) {
    if (anyEpoll()) v4l2model::sys::closedEpoll(fd);
    if (!anyFd()) return false;
    const v4l2model::CancelHold hold;
    return v4l2model::sys::close(fd, r);
}

bool modelMmap(void* addr, size_t len, int prot, int flags, int fd, off_t off, void*& r) {
    if (!anyFd()) return false;
    const v4l2model::CancelHold hold;
    return v4l2model::sys::mmap(addr, len, prot, flags, fd, off, r);
}

// fcntl's third argument is an int or a pointer; both travel in one register.
int fcntlWith(FcntlFn f, int fd, int cmd, void* arg) {
    const int r = f(fd, cmd, arg);
    if (r < 0 || !anyFd()) return r;
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) return duplicated(fd, r);
    int flags = r;
    if (cmd == F_GETFL && v4l2model::sys::statusFlags(fd, r, flags)) return flags;
    return r;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    V4L2MODEL_MODE(flags)
    int r = 0;
    if (modelOpen(path, flags, r)) return r;
    return next(g_open, "open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    V4L2MODEL_MODE(flags)
    int r = 0;
    if (modelOpen(path, flags, r)) return r;
    return next(g_open64, "open64")(path, flags, mode);
}

// The fortified entry points that open() becomes under _FORTIFY_SOURCE.
int __open_2(const char* path, int flags) {
    int r = 0;
    if (modelOpen(path, flags, r)) return r;
    return next(g_open2, "__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
    int r = 0;
    if (modelOpen(path, flags, r)) return r;
    return next(g_open64_2, "__open64_2")(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
    V4L2MODEL_MODE(flags)
    int r = 0;
    if (modelOpenat(dirfd, path, flags, r)) return r;
    return next(g_openat, "openat")(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    V4L2MODEL_MODE(flags)
    int r = 0;
    if (modelOpenat(dirfd, path, flags, r)) return r;
    return next(g_openat64, "openat64")(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char* path, int flags) {
    int r = 0;
    if (modelOpenat(dirfd, path, flags, r)) return r;
    return next(g_openat2, "__openat_2")(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
    int r = 0;
    if (modelOpenat(dirfd, path, flags, r)) return r;
    return next(g_openat64_2, "__openat64_2")(dirfd, path, flags);
}

int close(int fd) {
    int r = 0;
    if (modelClose(fd, r)) return r;
    return next(g_close, "close")(fd);
}

// Copies of a model descriptor name the same open file.
int dup(int fd) noexcept { return duplicated(fd, next(g_dup, "dup")(fd)); }

int dup2(int fd, int fd2) noexcept { return duplicated(fd, next(g_dup2, "dup2")(fd, fd2)); }

int dup3(int fd, int fd2, int flags) noexcept {
    return duplicated(fd, next(g_dup3, "dup3")(fd, fd2, flags));
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntlWith(next(g_fcntl, "fcntl"), fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    FcntlFn f = next(g_fcntl64, "fcntl64");
    return fcntlWith(f != nullptr ? f : next(g_fcntl, "fcntl"), fd, cmd, arg);
}

ssize_t read(int fd, void* buf, size_t n) {
    ssize_t r = 0;
    if (anyFd() && v4l2model::sys::read(fd, r)) return r;
    return next(g_read, "read")(fd, buf, n);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    ssize_t r = 0;
    if (anyFd() && v4l2model::sys::read(fd, r)) return r;
    return next(g_readChk, "__read_chk")(fd, buf, n, buflen);
}

ssize_t write(int fd, const void* buf, size_t n) {
    ssize_t r = 0;
    if (anyFd() && v4l2model::sys::write(fd, r)) return r;
    return next(g_write, "write")(fd, buf, n);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int r = 0;
    if (anyFd() && !fileLevel(request) && modelIoctl(fd, request, arg, r)) return r;
    return next(g_ioctl, "ioctl")(fd, request, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    void* r = nullptr;
    if (modelMmap(addr, len, prot, flags, fd, off, r)) return r;
    return next(g_mmap, "mmap")(addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept {
    void* r = nullptr;
    if (modelMmap(addr, len, prot, flags, fd, off, r)) return r;
    return next(g_mmap64, "mmap64")(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) noexcept {
    if (anyMap()) {
        const v4l2model::CancelHold hold;
        v4l2model::sys::munmap(addr, len);
    }
    return next(g_munmap, "munmap")(addr, len);
}

// A thread cancelled while it waits in the model's DQBUF leaves it (EINTR)
// for its next cancellation point; ioctl itself never is one.
int pthread_cancel(pthread_t thread) {
    const int r = next(g_cancel, "pthread_cancel")(thread);
    if (r == 0 && anyFd()) v4l2model::sys::threadCancelled(thread);
    return r;
}

}  // extern "C"
