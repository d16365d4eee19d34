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
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>

#include "gate.h"
#include "v4l2model/v4l2model.h"

namespace {

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

// Resolved on first use; a race only resolves the same symbol twice.
template <class Fn>
Fn next(Fn& slot, const char* name) {
    Fn f = __atomic_load_n(&slot, __ATOMIC_RELAXED);
    if (f == nullptr) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(&slot, f, __ATOMIC_RELAXED);
    }
    return f;
}

constinit OpenFn g_open = nullptr, g_open64 = nullptr;
constinit Open2Fn g_open2 = nullptr, g_open64_2 = nullptr;
constinit OpenatFn g_openat = nullptr, g_openat64 = nullptr;
constinit CloseFn g_close = nullptr;
constinit IoctlFn g_ioctl = nullptr;
constinit MmapFn g_mmap = nullptr, g_mmap64 = nullptr;
constinit MunmapFn g_munmap = nullptr;

// Acquire: a user that releases its hold has published its own state.
bool released() { return !__atomic_load_n(&v4l2model::sys::g_held, __ATOMIC_ACQUIRE); }

bool gate(const int& count) { return __atomic_load_n(&count, __ATOMIC_RELAXED) != 0 && released(); }

bool anyPath() { return gate(v4l2model::sys::g_paths); }
bool anyFd() { return gate(v4l2model::sys::g_fds); }
bool anyMap() { return gate(v4l2model::sys::g_maps); }

bool modelIoctl(int fd, unsigned long request, void* arg, int& r) {
    const v4l2model::sys::IoctlHandler h =
        __atomic_load_n(&v4l2model::sys::g_ioctlHandler, __ATOMIC_ACQUIRE);
    return h != nullptr ? h(fd, request, arg, r) : v4l2model::sys::ioctl(fd, request, arg, r);
}

bool needsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool modelOpen(const char* path, int flags, int& r) {
    return anyPath() && v4l2model::sys::open(path, flags, r);
}

bool modelOpenat(int dirfd, const char* path, int flags, int& r) {
    return anyPath() && (dirfd == AT_FDCWD || (path != nullptr && path[0] == '/')) &&
           v4l2model::sys::open(path, flags, r);
}

}  // namespace

#define V4L2MODEL_MODE(flags)      \
    mode_t mode = 0;               \
    if (needsMode(flags)) {        \
        va_list ap;                \
        va_start(ap, flags);       \
        mode = va_arg(ap, mode_t); \
        va_end(ap);                \
    }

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

int close(int fd) {
    int r = 0;
    if (anyFd() && v4l2model::sys::close(fd, r)) return r;
    return next(g_close, "close")(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int r = 0;
    if (anyFd() && modelIoctl(fd, request, arg, r)) return r;
    return next(g_ioctl, "ioctl")(fd, request, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    void* r = nullptr;
    if (anyFd() && v4l2model::sys::mmap(addr, len, prot, flags, fd, off, r)) return r;
    return next(g_mmap, "mmap")(addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept {
    void* r = nullptr;
    if (anyFd() && v4l2model::sys::mmap(addr, len, prot, flags, fd, off, r)) return r;
    return next(g_mmap64, "mmap64")(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) noexcept {
    if (anyMap()) v4l2model::sys::munmap(addr, len);
    return next(g_munmap, "munmap")(addr, len);
}

}  // extern "C"
