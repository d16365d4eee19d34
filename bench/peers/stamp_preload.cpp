// LD_PRELOAD in front of any V4L2 program (and in front of the virtual
// camera): every dequeued frame gets its capture time written into its
// pixels (stamp.h), so the viewers of any streamer can measure capture ->
// viewer latency the same way. GREY and YUYV frames; MMAP and USERPTR.
// With TAVREL_STAMP_COUNTER=FILE the frames dequeued are also counted in
// FILE (8 bytes, shared), for the viewers to compare with what they got.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stamp.h"

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);

struct Format {
    uint32_t u32Pix = 0;
    int nWidth = 0;
    int nHeight = 0;
    uint32_t u32Stride = 0;
};

// Single capture stream per process: one format, a few dozen mappings.
constexpr int kMaxMaps = 64;
struct Mapping {
    std::atomic<int64_t> i64Offset{-1};
    std::atomic<uint8_t*> pu8Addr{nullptr};
    std::atomic<size_t> nLen{0};
};
Mapping g_grMaps[kMaxMaps];
std::atomic<uint32_t> g_u32Pix{0};
std::atomic<int> g_nWidth{0}, g_nHeight{0};
std::atomic<uint32_t> g_u32Stride{0};
// Descriptors that answered a V4L2 request: only their mappings are buffers.
constexpr int kMaxFd = 4096;
std::atomic<bool> g_grbV4l2[kMaxFd];

bool bV4l2(int fd) { return fd >= 0 && fd < kMaxFd && g_grbV4l2[fd].load(); }

// The frames dequeued, in the counter file's mapping; null without one.
std::atomic<uint64_t>* pu64Counter() {
    static std::atomic<uint64_t>* p = []() -> std::atomic<uint64_t>* {
        const char* psz = getenv("TAVREL_STAMP_COUNTER");
        if (psz == nullptr || *psz == 0) return nullptr;
        const int fd = open(psz, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        void* pv = MAP_FAILED;
        if (ftruncate(fd, sizeof(uint64_t)) == 0)
            pv = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return pv == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(pv);
    }();
    return p;
}
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared with another process");

IoctlFn nextIoctl() {
    static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}
MmapFn nextMmap(const char* pszName) { return reinterpret_cast<MmapFn>(dlsym(RTLD_NEXT, pszName)); }

void vRemember(const v4l2_format* pf) {
    if (pf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return;
    g_u32Pix = pf->fmt.pix.pixelformat;
    g_nWidth = static_cast<int>(pf->fmt.pix.width);
    g_nHeight = static_cast<int>(pf->fmt.pix.height);
    g_u32Stride = pf->fmt.pix.bytesperline;
}

uint8_t* pu8Mapped(uint32_t u32Offset, size_t nNeed) {
    for (Mapping& m : g_grMaps)
        if (m.i64Offset.load() == static_cast<int64_t>(u32Offset) && m.nLen.load() >= nNeed)
            return m.pu8Addr.load();
    return nullptr;
}

void vStamp(uint8_t* pu8, size_t nLen, uint64_t u64Us) {
    const uint32_t u32Pix = g_u32Pix;
    const int nWidth = g_nWidth;
    const size_t nStride = g_u32Stride;
    const int nBlock = tavrel::bench::nStampBlock(nWidth);
    const bool bYuyv = u32Pix == V4L2_PIX_FMT_YUYV;
    if (nBlock == 0 || (u32Pix != V4L2_PIX_FMT_GREY && !bYuyv)) return;
    if (nStride * (tavrel::bench::kStampRowsToDecode) > nLen) return;
    using tavrel::bench::kStampBits;
    for (int y = tavrel::bench::kStampTop; y < tavrel::bench::kStampRowsToDecode; ++y) {
        uint8_t* pu8Row = pu8 + static_cast<size_t>(y) * nStride;
        for (int bit = 0; bit < kStampBits; ++bit) {
            const uint8_t u8 = ((u64Us >> (kStampBits - 1 - bit)) & 1) ? 255 : 0;
            for (int x = bit * nBlock; x < (bit + 1) * nBlock; ++x) {
                if (bYuyv) {
                    pu8Row[2 * x] = u8;
                    pu8Row[2 * x + 1] = 128;
                } else {
                    pu8Row[x] = u8;
                }
            }
        }
    }
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int r = nextIoctl()(fd, request, arg);
    if (r != 0 || arg == nullptr) return r;
    if (fd >= 0 && fd < kMaxFd && (request >> 8 & 0xff) == 'V') g_grbV4l2[fd] = true;
    switch (static_cast<uint32_t>(request)) {
        case static_cast<uint32_t>(VIDIOC_S_FMT):
        case static_cast<uint32_t>(VIDIOC_G_FMT):
            vRemember(static_cast<const v4l2_format*>(arg));
            break;
        case static_cast<uint32_t>(VIDIOC_DQBUF): {
            const auto* pb = static_cast<const v4l2_buffer*>(arg);
            if (pb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) break;
            if (std::atomic<uint64_t>* pu64 = pu64Counter()) pu64->fetch_add(1);
            const uint64_t u64Us = static_cast<uint64_t>(pb->timestamp.tv_sec) * 1000000u +
                                   static_cast<uint64_t>(pb->timestamp.tv_usec);
            uint8_t* pu8 = nullptr;
            if (pb->memory == V4L2_MEMORY_MMAP)
                pu8 = pu8Mapped(pb->m.offset, pb->length);
            else if (pb->memory == V4L2_MEMORY_USERPTR)
                pu8 = reinterpret_cast<uint8_t*>(pb->m.userptr);
            if (pu8 != nullptr) vStamp(pu8, pb->length, u64Us);
            break;
        }
        default:
            break;
    }
    return r;
}

static void* pvRecord(void* p, size_t len, int prot, int fd, off_t off) {
    if (p == MAP_FAILED || !bV4l2(fd)) return p;
    // A viewer-side program may map its buffers read-only; the stamp needs
    // to write. A mapping that cannot be made writable is left unstamped.
    if (!(prot & PROT_WRITE) && mprotect(p, len, prot | PROT_WRITE) != 0) return p;
    for (Mapping& m : g_grMaps) {
        int64_t i64Free = -1;
        if (m.i64Offset.compare_exchange_strong(i64Free, static_cast<int64_t>(off))) {
            m.nLen = len;
            m.pu8Addr = static_cast<uint8_t*>(p);
            break;
        }
    }
    return p;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    static MmapFn fn = nextMmap("mmap");
    return pvRecord(fn(addr, len, prot, flags, fd, off), len, prot, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    static MmapFn fn = nextMmap("mmap64");
    return pvRecord(fn(addr, len, prot, flags, fd, off), len, prot, fd, off);
}

int munmap(void* addr, size_t len) {
    using MunmapFn = int (*)(void*, size_t);
    static MunmapFn fn = reinterpret_cast<MunmapFn>(dlsym(RTLD_NEXT, "munmap"));
    for (Mapping& m : g_grMaps)
        if (m.pu8Addr.load() == addr) {
            m.pu8Addr = nullptr;
            m.nLen = 0;
            m.i64Offset = -1;
        }
    return fn(addr, len);
}

}  // extern "C"
