// The state file: a fixed header that says what made it, a robust
// process-shared mutex, a generation that bumps on every change, the
// settings, and the queue's owner. The owner keeps an open-file lock on the
// file's first byte, which the kernel drops however the process ends, so a
// killed owner never leaves the queue taken.
#include "shared.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace v4l2model {

namespace {

constexpr uint32_t kMagic = 0x53434d56;  // "VMCS"
constexpr uint32_t kLayout = 2;
constexpr size_t kMaxControls = 64;

struct SharedControl {
    uint32_t id;
    uint32_t reserved;
    int64_t value;
};

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 1099511628211ull; }

// What the device is made of: a file made for another device is not adopted.
uint64_t deviceHash(const Config& c) {
    uint64_t h = 1469598103934665603ull;
    for (const PixelFormat& f : c.formats) h = mix(mix(h, f.fourcc), f.bitsPerPixel);
    for (const Size& s : c.sizes) h = mix(mix(h, s.width), s.height);
    for (const Control& k : c.controls) {
        h = mix(mix(h, k.id), k.type);
        h = mix(mix(h, static_cast<uint64_t>(k.minimum)), static_cast<uint64_t>(k.maximum));
    }
    return mix(h, sizeof(v4l2_pix_format));
}

void warn(const std::string& path, const char* what) {
    std::fprintf(stderr, "v4l2model: %s: %s; the device's state stays in this process\n",
                 path.c_str(), what);
}

}  // namespace

struct SharedState::Image {
    uint32_t magic;  // written last, once the rest is whole
    uint32_t layout;
    uint64_t size;
    uint64_t device;
    pthread_mutex_t lock;
    uint64_t generation;
    uint64_t ownerToken;  // 0: the queue is free
    int32_t ownerPid;
    uint32_t controlCount;
    v4l2_pix_format fmt;
    v4l2_rect crop;
    v4l2_fract interval;
    SharedControl controls[kMaxControls];
};

std::string defaultSharedStatePath(const std::string& devicePath) {
    std::string dir = "/dev/shm";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] == '/') {
        struct stat st {};
        if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) dir = x;
    }
    std::string name = devicePath;
    for (char& c : name)
        if (c == '/') c = '-';
    return dir + "/tavrel-vcam-" + std::to_string(::geteuid()) + name + ".state";
}

std::unique_ptr<SharedState> SharedState::pOpen(const std::string& path, Device::Impl& d) {
    const uint64_t device = deviceHash(d.cfg);
    if (d.cfg.controls.size() > kMaxControls) {
        warn(path, "too many controls to share");
        return nullptr;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            warn(path, std::strerror(errno));
            return nullptr;
        }
        struct stat st {};
        // Only a plain file of ours: another user's is left alone, one of
        // ours that others may open is replaced.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            warn(path, "not a file of this user");
            return nullptr;
        }
        if ((st.st_mode & 077) != 0) {
            ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        // One process sets a new file up while the others wait.
        ::flock(fd, LOCK_EX);
        ::fstat(fd, &st);
        const bool fresh = st.st_size == 0;
        if (fresh && ::ftruncate(fd, sizeof(Image)) != 0) {
            ::flock(fd, LOCK_UN);
            ::close(fd);
            warn(path, std::strerror(errno));
            return nullptr;
        }
        if (!fresh && st.st_size != static_cast<off_t>(sizeof(Image))) {
            // Stale or another build's: a new file, and whoever maps the old
            // one keeps it.
            ::unlink(path.c_str());
            ::flock(fd, LOCK_UN);
            ::close(fd);
            continue;
        }
        void* p = ::mmap(nullptr, sizeof(Image), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ::flock(fd, LOCK_UN);
            ::close(fd);
            warn(path, std::strerror(errno));
            return nullptr;
        }
        auto* img = static_cast<Image*>(p);
        const bool whole = __atomic_load_n(&img->magic, __ATOMIC_ACQUIRE) == kMagic &&
                           img->layout == kLayout && img->size == sizeof(Image) &&
                           img->device == device && img->controlCount <= kMaxControls;
        if (!fresh && !whole) {
            ::munmap(p, sizeof(Image));
            ::unlink(path.c_str());
            ::flock(fd, LOCK_UN);
            ::close(fd);
            continue;
        }
        std::unique_ptr<SharedState> s(new SharedState(fd, img));
        if (fresh) {
            pthread_mutexattr_t a;
            pthread_mutexattr_init(&a);
            pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
            pthread_mutex_init(&img->lock, &a);
            pthread_mutexattr_destroy(&a);
            img->layout = kLayout;
            img->size = sizeof(Image);
            img->device = device;
            img->generation = 1;
            img->ownerToken = 0;
            img->ownerPid = 0;
            s->vLock();
            s->vPublish(d);
            s->vUnlock();
            __atomic_store_n(&img->magic, kMagic, __ATOMIC_RELEASE);
            // Until another process changes it, the maker's first request
            // publishes what it set up after opening (its frame rate).
        } else {
            s->vLock();
            s->vAdopt(d);
            s->vUnlock();
            // Adopted again at the first request, over what the process
            // set up locally after opening (its frame rate).
            s->m_u64Seen = 0;
        }
        ::flock(fd, LOCK_UN);
        return s;
    }
    warn(path, "cannot be set up");
    return nullptr;
}

SharedState::SharedState(int fd, Image* img) : m_nFd(fd), m_pImage(img) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    m_u64Token = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
                 (static_cast<uint64_t>(ts.tv_sec) << 20) ^ reinterpret_cast<uintptr_t>(this);
    if (m_u64Token == 0) m_u64Token = 1;
}

SharedState::~SharedState() {
    ::munmap(m_pImage, sizeof(Image));
    ::close(m_nFd);  // drops the owner lock, if we held it
}

void SharedState::vLock() {
    // A process that died holding it leaves it to the next one.
    if (pthread_mutex_lock(&m_pImage->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&m_pImage->lock);
}

void SharedState::vUnlock() { pthread_mutex_unlock(&m_pImage->lock); }

bool SharedState::bOwnerAlive() const {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(m_nFd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

void SharedState::vAdopt(Device::Impl& d) {
    Image& img = *m_pImage;
    if (img.generation != m_u64Seen) {
        d.fmt = img.fmt;
        d.cropRect = img.crop;
        if (img.interval.numerator != d.interval.numerator ||
            img.interval.denominator != d.interval.denominator)
            d.setInterval(img.interval);
        for (uint32_t i = 0; i < img.controlCount; ++i)
            if (Control* c = d.findControl(img.controls[i].id)) c->value = img.controls[i].value;
        m_u64Seen = img.generation;
        ++d.settingsGen;
    }
}

void SharedState::vUpdateOwner(Device::Impl& d) {
    Image& img = *m_pImage;
    const bool foreign = img.ownerToken != 0 && img.ownerToken != m_u64Token;
    if (foreign && !bOwnerAlive()) {
        // Its process ended without letting go.
        img.ownerToken = 0;
        img.ownerPid = 0;
        m_u64Seen = img.generation + 1;
        __atomic_store_n(&img.generation, m_u64Seen, __ATOMIC_RELEASE);
    }
    const bool taken = img.ownerToken != 0 && img.ownerToken != m_u64Token;
    if (taken && d.owner == 0) d.owner = kForeignOwner;
    if (!taken && d.owner == kForeignOwner) d.owner = 0;
}

void SharedState::vPublish(Device::Impl& d) {
    Image& img = *m_pImage;
    bool changed = std::memcmp(&img.fmt, &d.fmt, sizeof d.fmt) != 0 ||
                   std::memcmp(&img.crop, &d.cropRect, sizeof d.cropRect) != 0 ||
                   std::memcmp(&img.interval, &d.interval, sizeof d.interval) != 0 ||
                   img.controlCount != d.cfg.controls.size();
    for (size_t i = 0; !changed && i < d.cfg.controls.size(); ++i)
        changed = img.controls[i].id != d.cfg.controls[i].id ||
                  img.controls[i].value != d.cfg.controls[i].value;
    if (changed) {
        img.fmt = d.fmt;
        img.crop = d.cropRect;
        img.interval = d.interval;
        img.controlCount = static_cast<uint32_t>(d.cfg.controls.size());
        for (size_t i = 0; i < d.cfg.controls.size(); ++i)
            img.controls[i] = SharedControl{d.cfg.controls[i].id, 0, d.cfg.controls[i].value};
        ++d.settingsGen;
    }
    // The queue's owner: a descriptor of this process, or none of ours.
    const bool ours = d.owner != 0 && d.owner != kForeignOwner;
    struct flock fl {};
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (ours && img.ownerToken != m_u64Token) {
        fl.l_type = F_WRLCK;
        ::fcntl(m_nFd, F_OFD_SETLK, &fl);
        img.ownerToken = m_u64Token;
        img.ownerPid = ::getpid();
        changed = true;
    } else if (!ours && img.ownerToken == m_u64Token) {
        fl.l_type = F_UNLCK;
        ::fcntl(m_nFd, F_OFD_SETLK, &fl);
        img.ownerToken = 0;
        img.ownerPid = 0;
        changed = true;
    }
    if (changed) __atomic_store_n(&img.generation, img.generation + 1, __ATOMIC_RELEASE);
    m_u64Seen = img.generation;
}

void SharedState::vEnter(Device::Impl& d, bool exclusive) {
    if (exclusive) {
        vLock();
        m_bLocked = true;
        vAdopt(d);
        vUpdateOwner(d);
        return;
    }
    // The per-frame path: one load while nothing changed.
    if (__atomic_load_n(&m_pImage->generation, __ATOMIC_ACQUIRE) == m_u64Seen) return;
    vLock();
    vAdopt(d);
    const bool taken = m_pImage->ownerToken != 0 && m_pImage->ownerToken != m_u64Token;
    if (taken && d.owner == 0) d.owner = kForeignOwner;
    vUnlock();
}

void SharedState::vLeave(Device::Impl& d) {
    if (!m_bLocked) return;
    vPublish(d);
    m_bLocked = false;
    vUnlock();
}

}  // namespace v4l2model
