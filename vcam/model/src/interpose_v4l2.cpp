// libv4l2's entry points. libv4l2 reaches the kernel by raw system calls,
// which no preloaded library sees, but a program calls it through ordinary
// dynamic symbols, which one defined here comes before. A model path or
// descriptor is answered here as through the plain libc calls (the device's
// own formats, no conversion); everything else goes on to libv4l2, or, in a
// program that calls these without libv4l2 loaded, to the plain calls. As
// libv4l2 does for a device without read I/O, v4l2_read streams behind the
// program's back. A program that loads libv4l2 itself (dlopen, then dlsym
// on that handle: VLC) is handed these definitions instead. See
// interpose.cpp for why these are built as they are.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "entry.h"
#include "interpose.h"

namespace {

using namespace v4l2model::interpose;
namespace sys = v4l2model::sys;

using OpenFn = int (*)(const char*, int, ...);
using FdFn = int (*)(int);
using FdOpenFn = int (*)(int, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using MmapFn = void* (*)(void*, size_t, int, int, int, int64_t);
using MunmapFn = int (*)(void*, size_t);
using SetControlFn = int (*)(int, int, int);
using GetControlFn = int (*)(int, int);

constinit OpenFn g_open = nullptr;
constinit FdFn g_close = nullptr, g_dup = nullptr;
constinit FdOpenFn g_fdOpen = nullptr;
constinit IoctlFn g_ioctl = nullptr;
constinit ReadFn g_read = nullptr;
constinit WriteFn g_write = nullptr;
constinit MmapFn g_mmap = nullptr;
constinit MunmapFn g_munmap = nullptr;
constinit SetControlFn g_setControl = nullptr;
constinit GetControlFn g_getControl = nullptr;
constinit void* g_library = nullptr;

using DlopenFn = void* (*)(const char*, int);
constinit DlopenFn g_dlopen = nullptr;

// libv4l2's own file name, however the program spells its path.
bool namesLibv4l2(const char* file) {
    if (file == nullptr) return false;
    const char* base = std::strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    return std::strncmp(base, "libv4l2.so", 10) == 0;
}

// libv4l2's own definition of `name`: the next one in the global scope, or,
// where the program loaded libv4l2 privately (a plugin's dependency),
// libv4l2's itself; null when it is not loaded.
template <class Fn>
Fn libv4l2(Fn& slot, const char* name) {
    Fn f = next(slot, name);
    if (f != nullptr) return f;
    void* lib = __atomic_load_n(&g_library, __ATOMIC_RELAXED);
    if (lib == nullptr) {
        // Loaded here when the program's own dlopen of it was answered with
        // these definitions.
        lib = next(g_dlopen, "dlopen")("libv4l2.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        __atomic_store_n(&g_library, lib, __ATOMIC_RELAXED);
    }
    f = reinterpret_cast<Fn>(dlsym(lib, name));
    __atomic_store_n(&slot, f, __ATOMIC_RELAXED);
    return f;
}

bool mine(int fd) { return anyFd() && sys::isDescriptor(fd); }

// The buffers v4l2_read streams into, per descriptor. Plain objects under a
// plain mutex: nothing here may need a guarded static.
constexpr uint32_t kReadBuffers = 4;
constexpr int kReaders = 8;

struct ReadStream {
    int m_fd = -1;  // -1: a free slot
    void* m_grMaps[kReadBuffers] = {};
    size_t m_grLengths[kReadBuffers] = {};
};

constinit pthread_mutex_t g_readLock = PTHREAD_MUTEX_INITIALIZER;
constinit ReadStream g_reads[kReaders] = {};
constinit int g_readers = 0;  // slots in use, read without the lock as a gate

int bufferIoctl(int fd, unsigned long req, uint32_t index, v4l2_buffer& b) {
    b = {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return ::ioctl(fd, req, &b);
}

// Lets the buffers go: the program streams itself, or closes.
void stopReading(ReadStream& s) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ::ioctl(s.m_fd, VIDIOC_STREAMOFF, &type);
    for (uint32_t i = 0; i < kReadBuffers; ++i)
        if (s.m_grMaps[i] != nullptr) ::munmap(s.m_grMaps[i], s.m_grLengths[i]);
    v4l2_requestbuffers rb{};
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    ::ioctl(s.m_fd, VIDIOC_REQBUFS, &rb);
    s = ReadStream{};
    __atomic_fetch_sub(&g_readers, 1, __ATOMIC_RELEASE);
}

void forgetReader(int fd) {
    if (__atomic_load_n(&g_readers, __ATOMIC_ACQUIRE) == 0) return;
    pthread_mutex_lock(&g_readLock);
    for (ReadStream& s : g_reads)
        if (s.m_fd == fd) stopReading(s);
    pthread_mutex_unlock(&g_readLock);
}

// The descriptor's read stream, set up and streaming; errno when it cannot be.
ReadStream* readStream(int fd) {
    for (ReadStream& s : g_reads)
        if (s.m_fd == fd) return &s;
    ReadStream* s = nullptr;
    for (ReadStream& c : g_reads)
        if (c.m_fd < 0 && s == nullptr) s = &c;
    if (s == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    // Buffers the program asked for itself: reading is busy, as on a device.
    v4l2_buffer held;
    if (bufferIoctl(fd, VIDIOC_QUERYBUF, 0, held) == 0) {
        errno = EBUSY;
        return nullptr;
    }
    v4l2_requestbuffers rb{};
    rb.count = kReadBuffers;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    if (::ioctl(fd, VIDIOC_REQBUFS, &rb) != 0) return nullptr;
    s->m_fd = fd;
    __atomic_fetch_add(&g_readers, 1, __ATOMIC_RELEASE);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    bool ok = rb.count > 0 && rb.count <= kReadBuffers;
    for (uint32_t i = 0; ok && i < rb.count; ++i) {
        v4l2_buffer b;
        ok = bufferIoctl(fd, VIDIOC_QUERYBUF, i, b) == 0;
        void* p = ok ? ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset) : nullptr;
        ok = ok && p != MAP_FAILED;
        if (ok) {
            s->m_grMaps[i] = p;
            s->m_grLengths[i] = b.length;
        }
        ok = ok && bufferIoctl(fd, VIDIOC_QBUF, i, b) == 0;
    }
    if (ok && ::ioctl(fd, VIDIOC_STREAMON, &type) == 0) return s;
    const int err = errno;
    stopReading(*s);
    errno = err;
    return nullptr;
}

// One frame, as much of it as fits; blocks as DQBUF does.
ssize_t readFrame(int fd, void* buf, size_t n) {
    pthread_mutex_lock(&g_readLock);
    ReadStream* s = readStream(fd);
    ssize_t r = -1;
    v4l2_buffer b;
    if (s != nullptr && bufferIoctl(fd, VIDIOC_DQBUF, 0, b) == 0) {
        const size_t got = b.index < kReadBuffers ? std::min<size_t>(b.bytesused, n) : 0;
        if (got > 0) std::memcpy(buf, s->m_grMaps[b.index], got);
        r = static_cast<ssize_t>(got);
        const int err = errno;
        bufferIoctl(fd, VIDIOC_QBUF, b.index, b);
        errno = err;
    }
    pthread_mutex_unlock(&g_readLock);
    return r;
}

// Requests after which the program streams (or sets up) itself.
bool endsReading(unsigned long req) {
    switch (static_cast<uint32_t>(req)) {
        case static_cast<uint32_t>(VIDIOC_S_FMT):
        case static_cast<uint32_t>(VIDIOC_REQBUFS):
        case static_cast<uint32_t>(VIDIOC_CREATE_BUFS):
        case static_cast<uint32_t>(VIDIOC_STREAMON):
        case static_cast<uint32_t>(VIDIOC_STREAMOFF):
            return true;
    }
    return false;
}

// The control's range, for the 0..65535 scale libv4l2 speaks; false when
// the control cannot be used (absent, disabled, grabbed).
bool range(int fd, int cid, v4l2_queryctrl& q) {
    q = {};
    q.id = static_cast<uint32_t>(cid);
    if (::ioctl(fd, VIDIOC_QUERYCTRL, &q) != 0) return false;
    return (q.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_GRABBED)) == 0;
}

int setScaled(int fd, int cid, int value) {
    v4l2_queryctrl q;
    // An absent or locked control is not an error to this call.
    if (!range(fd, cid, q) || (q.flags & V4L2_CTRL_FLAG_READ_ONLY) != 0) return 0;
    const int64_t span = static_cast<int64_t>(q.maximum) - q.minimum;
    v4l2_control c{};
    c.id = q.id;
    c.value = static_cast<int32_t>(q.minimum + (value * span + 32767) / 65535);
    return ::ioctl(fd, VIDIOC_S_CTRL, &c);
}

int getScaled(int fd, int cid) {
    v4l2_queryctrl q;
    if (!range(fd, cid, q)) return -1;
    v4l2_control c{};
    c.id = q.id;
    if (::ioctl(fd, VIDIOC_G_CTRL, &c) != 0) return -1;
    const int64_t span = static_cast<int64_t>(q.maximum) - q.minimum;
    if (span <= 0) return 0;
    return static_cast<int>(((c.value - static_cast<int64_t>(q.minimum)) * 65535 + span / 2) /
                            span);
}

}  // namespace

extern "C" {

int v4l2_open(const char* path, int flags, ...);

// A program that loads libv4l2 by name and looks its functions up on that
// handle would skip the definitions here: it gets the handle they are
// found through (this library, or the program that links it).
void* dlopen(const char* file, int mode) noexcept {
    DlopenFn real = next(g_dlopen, "dlopen");
    if (!namesLibv4l2(file) || (mode & RTLD_NOLOAD) != 0) return real(file, mode);
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&v4l2_open), &self) == 0 || self.dli_fname == nullptr)
        return real(file, mode);
    void* main = real(nullptr, RTLD_LAZY);
    void* mine = real(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    // The program itself when these are linked into it.
    if (mine == main || mine == nullptr) return main;
    return mine;
}

int v4l2_open(const char* path, int flags, ...) {
    V4L2MODEL_MODE(flags)
    int r = 0;
    if (modelOpen(path, flags, r)) return r;
    OpenFn f = libv4l2(g_open, "v4l2_open");
    return f != nullptr ? f(path, flags, mode) : ::open(path, flags, mode);
}

// The descriptor as it is: no conversion to set up for the model's.
int v4l2_fd_open(int fd, int v4l2Flags) {
    if (mine(fd)) return fd;
    FdOpenFn f = libv4l2(g_fdOpen, "v4l2_fd_open");
    return f != nullptr ? f(fd, v4l2Flags) : fd;
}

int v4l2_close(int fd) {
    forgetReader(fd);
    FdFn f = mine(fd) ? nullptr : libv4l2(g_close, "v4l2_close");
    return f != nullptr ? f(fd) : ::close(fd);
}

int v4l2_dup(int fd) {
    FdFn f = mine(fd) ? nullptr : libv4l2(g_dup, "v4l2_dup");
    return f != nullptr ? f(fd) : ::dup(fd);
}

int v4l2_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!mine(fd)) {
        IoctlFn f = libv4l2(g_ioctl, "v4l2_ioctl");
        return f != nullptr ? f(fd, request, arg) : ::ioctl(fd, request, arg);
    }
    if (endsReading(request)) forgetReader(fd);
    const int r = ::ioctl(fd, request, arg);
    if (r != 0) return r;
    // Read I/O is offered, as libv4l2 offers it, with the buffers it reads into.
    const uint32_t code = static_cast<uint32_t>(request);
    if (code == static_cast<uint32_t>(VIDIOC_QUERYCAP)) {
        auto* cap = static_cast<v4l2_capability*>(arg);
        cap->capabilities |= V4L2_CAP_READWRITE;
        cap->device_caps |= V4L2_CAP_READWRITE;
    } else if (code == static_cast<uint32_t>(VIDIOC_G_PARM) ||
               code == static_cast<uint32_t>(VIDIOC_S_PARM)) {
        auto* parm = static_cast<v4l2_streamparm*>(arg);
        if (parm->type == V4L2_BUF_TYPE_VIDEO_CAPTURE)
            parm->parm.capture.readbuffers = kReadBuffers;
    }
    return r;
}

ssize_t v4l2_read(int fd, void* buf, size_t n) {
    if (mine(fd)) return readFrame(fd, buf, n);
    ReadFn f = libv4l2(g_read, "v4l2_read");
    return f != nullptr ? f(fd, buf, n) : ::read(fd, buf, n);
}

ssize_t v4l2_write(int fd, const void* buf, size_t n) {
    WriteFn f = mine(fd) ? nullptr : libv4l2(g_write, "v4l2_write");
    return f != nullptr ? f(fd, buf, n) : ::write(fd, buf, n);
}

void* v4l2_mmap(void* addr, size_t len, int prot, int flags, int fd, int64_t off) {
    MmapFn f = mine(fd) ? nullptr : libv4l2(g_mmap, "v4l2_mmap");
    return f != nullptr ? f(addr, len, prot, flags, fd, off)
                        : ::mmap(addr, len, prot, flags, fd, static_cast<off_t>(off));
}

// libv4l2 would unmap a mapping it does not know by a raw system call,
// past the model's bookkeeping: the model's own are unmapped here.
int v4l2_munmap(void* addr, size_t len) {
    MunmapFn f = anyMap() && sys::isMapping(addr) ? nullptr : libv4l2(g_munmap, "v4l2_munmap");
    return f != nullptr ? f(addr, len) : ::munmap(addr, len);
}

// Values on a 0..65535 scale over the control's range.
int v4l2_set_control(int fd, int cid, int value) {
    SetControlFn f = mine(fd) ? nullptr : libv4l2(g_setControl, "v4l2_set_control");
    return f != nullptr ? f(fd, cid, value) : setScaled(fd, cid, value);
}

int v4l2_get_control(int fd, int cid) {
    GetControlFn f = mine(fd) ? nullptr : libv4l2(g_getControl, "v4l2_get_control");
    return f != nullptr ? f(fd, cid) : getScaled(fd, cid);
}

}  // extern "C"
