// The libc entry points the model answers for its own paths and descriptors;
// everything else goes to the next definition (the sanitizer's interceptor or
// libc). Linked into each test executable itself: under ASan/TSan the
// sanitizer runtime comes before every shared library, so a shared
// interposer would never be reached.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>

#include "v4l2model/v4l2model.h"

namespace {

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

bool needsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool ownsPath(int dirfd, const char* path) {
    return dirfd == AT_FDCWD || (path != nullptr && path[0] == '/');
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int r = 0;
    if (v4l2model::sys::open(path, flags, r)) return r;
    static const OpenFn real = next<OpenFn>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int r = 0;
    if (v4l2model::sys::open(path, flags, r)) return r;
    static const OpenFn real = next<OpenFn>("open64");
    return real(path, flags, mode);
}

// The fortified entry points that open() becomes under _FORTIFY_SOURCE.
int __open_2(const char* path, int flags) {
    int r = 0;
    if (v4l2model::sys::open(path, flags, r)) return r;
    static const Open2Fn real = next<Open2Fn>("__open_2");
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    int r = 0;
    if (v4l2model::sys::open(path, flags, r)) return r;
    static const Open2Fn real = next<Open2Fn>("__open64_2");
    return real(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int r = 0;
    if (ownsPath(dirfd, path) && v4l2model::sys::open(path, flags, r)) return r;
    static const OpenatFn real = next<OpenatFn>("openat");
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int r = 0;
    if (ownsPath(dirfd, path) && v4l2model::sys::open(path, flags, r)) return r;
    static const OpenatFn real = next<OpenatFn>("openat64");
    return real(dirfd, path, flags, mode);
}

int close(int fd) {
    int r = 0;
    if (v4l2model::sys::close(fd, r)) return r;
    static const CloseFn real = next<CloseFn>("close");
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int r = 0;
    if (v4l2model::sys::ioctl(fd, request, arg, r)) return r;
    static const IoctlFn real = next<IoctlFn>("ioctl");
    return real(fd, request, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    void* r = nullptr;
    if (v4l2model::sys::mmap(addr, len, prot, flags, fd, off, r)) return r;
    static const MmapFn real = next<MmapFn>("mmap");
    return real(addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept {
    void* r = nullptr;
    if (v4l2model::sys::mmap(addr, len, prot, flags, fd, off, r)) return r;
    static const MmapFn real = next<MmapFn>("mmap64");
    return real(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) noexcept {
    v4l2model::sys::munmap(addr, len);
    static const MunmapFn real = next<MunmapFn>("munmap");
    return real(addr, len);
}

}  // extern "C"
