// Which paths, descriptors and mappings belong to the model, and what a
// program sees of them besides requests: copies of a descriptor, directory
// listings, sysfs (the file's identity is identity.cpp's). The registry's
// locks are leaves: nothing is called while they are held, so the device
// code may call back into open/close/mmap/munmap freely.
#include "registry.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "descriptors.h"
#include "entry.h"
#include "gate.h"
#include "impl.h"

namespace v4l2model {

namespace sys {
constinit int g_paths = 0;
constinit int g_fds = 0;
constinit int g_maps = 0;
constinit int g_dirs = 0;
constinit bool g_held = false;
constinit IoctlHandler g_ioctlHandler = nullptr;

void holdCalls(bool held) { __atomic_store_n(&g_held, held, __ATOMIC_RELEASE); }

void setIoctlHandler(IoctlHandler handler) {
    __atomic_store_n(&g_ioctlHandler, handler, __ATOMIC_RELEASE);
}
}  // namespace sys

namespace {

using sys::g_fds;
using sys::g_maps;
using sys::g_paths;

int loadGate(const int& gate) { return __atomic_load_n(&gate, __ATOMIC_ACQUIRE); }
void gateUp(int& gate) { __atomic_fetch_add(&gate, 1, __ATOMIC_RELEASE); }
void gateDown(int& gate) { __atomic_fetch_sub(&gate, 1, __ATOMIC_RELEASE); }

struct Mapping {
    std::weak_ptr<Device> m_pDev;
    uint64_t m_u64Gen = 0;
    uint32_t m_u32Index = 0;
};

// One descriptor: the open file it names. An open file lives while any
// descriptor names it.
struct FdEntry {
    std::shared_ptr<Handle> m_pFile;
};

// A directory listing that names model devices the directory lacks.
struct Listing {
    std::vector<std::string> m_grNames;  // still to list
    dirent64 m_entry{};
};

struct Registry {
    // A plain mutex, not a read-write lock: fork() hands it to the child
    // locked by a thread id the child does not have, and only a plain one
    // unlocks from there.
    std::mutex m_mtx;
    std::unordered_map<std::string, Node> m_grPaths;  // by canonical path
    std::unordered_map<int, FdEntry> m_grFds;
    std::unordered_map<const Handle*, int> m_grCopies;  // descriptors per open file
    std::unordered_set<int> m_grOwn;  // the model's own descriptors (Handle::m_fdPeer, m_fdDrain)
    uint64_t m_u64NextId = 1;
    std::mutex m_mtxMaps;
    std::unordered_map<uintptr_t, Mapping> m_grMaps;
    std::mutex m_mtxDirs;
    std::unordered_map<DIR*, Listing> m_grDirs;
};

Registry& reg() {
    static Registry* r = new Registry;  // never destroyed: calls may come late in exit
    return *r;
}

}  // namespace

std::string_view lastComponent(std::string_view p) {
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

namespace {

// Folds "//", "/./" and "/../" the way a walk without links would.
std::string fold(std::string_view full) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string_view::npos) j = full.size();
        const std::string_view part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (std::string_view p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

// The absolute, folded spelling of `path` seen from `dirfd`.
bool absolute(int dirfd, const char* path, std::string& out) {
    if (path[0] == '/') {
        out = fold(path);
        return true;
    }
    char buf[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (::getcwd(buf, sizeof buf) == nullptr) return false;
        out = buf;
    } else {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = ::readlink(link, buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
        out.assign(buf, static_cast<size_t>(n));
    }
    out = fold(out + "/" + path);
    return true;
}

}  // namespace

// The registered device `path` names from `dirfd`, if any. Most paths a
// program looks at are turned away by their last component alone.
bool resolve(int dirfd, const char* path, std::string& canonical, Node& node) {
    if (path == nullptr || path[0] == '\0' || loadGate(g_paths) == 0) return false;
    const std::string_view name = lastComponent(path);
    Registry& r = reg();
    {
        std::lock_guard lk(r.m_mtx);
        bool known = false;
        for (const auto& [p, n] : r.m_grPaths) known = known || lastComponent(p) == name;
        if (!known) return false;
    }
    if (!absolute(dirfd, path, canonical)) return false;
    std::lock_guard lk(r.m_mtx);
    auto it = r.m_grPaths.find(canonical);
    if (it == r.m_grPaths.end()) return false;
    node = it->second;
    return true;
}

bool absent(Device& dev) {
    std::lock_guard lk(dev.impl().m_mtx);
    return dev.impl().m_cfg.absent;
}

// The sysfs files programs read to learn what a device node is (its uevent
// names it "videoN"), for a path under /sys.
bool sysfsText(const char* path, std::string& text) {
    if (path == nullptr || std::strncmp(path, "/sys/", 5) != 0 || loadGate(g_paths) == 0)
        return false;
    const std::string want = fold(path);
    std::vector<std::pair<std::string, std::shared_ptr<Device>>> devs;
    {
        Registry& r = reg();
        std::lock_guard lk(r.m_mtx);
        for (const auto& [p, n] : r.m_grPaths) devs.emplace_back(p, n.m_pDev);
    }
    for (const auto& [p, dev] : devs) {
        const std::string name(lastComponent(p));
        const std::string num = std::to_string(kVideoMajor) + ":" + std::to_string(minorOf(p));
        std::string rest;
        for (const std::string& dir :
             {"/sys/dev/char/" + num + "/", "/sys/class/video4linux/" + name + "/"})
            if (want.compare(0, dir.size(), dir) == 0) rest = want.substr(dir.size());
        if (rest.empty() || absent(*dev)) continue;
        if (rest == "uevent") {
            text = "MAJOR=" + std::to_string(kVideoMajor) +
                   "\nMINOR=" + std::to_string(minorOf(p)) + "\nDEVNAME=" + name + "\n";
        } else if (rest == "dev") {
            text = num + "\n";
        } else if (rest == "index") {
            text = "0\n";
        } else if (rest == "name") {
            std::lock_guard lk(dev->impl().m_mtx);
            text = dev->impl().m_cfg.card + "\n";
        } else {
            continue;
        }
        return true;
    }
    return false;
}

std::shared_ptr<Handle> findHandle(int fd) {
    if (loadGate(g_fds) == 0) return nullptr;
    Registry& r = reg();
    std::lock_guard lk(r.m_mtx);
    auto it = r.m_grFds.find(fd);
    return it == r.m_grFds.end() ? nullptr : it->second.m_pFile;
}

namespace {

// Drops descriptor `fd`; the open file goes with its last descriptor, as
// the kernel releases a struct file.
void forget(int fd) {
    std::shared_ptr<Handle> last;
    Registry& r = reg();
    {
        std::unique_lock lk(r.m_mtx);
        auto it = r.m_grFds.find(fd);
        if (it == r.m_grFds.end()) return;
        std::shared_ptr<Handle> h = std::move(it->second.m_pFile);
        r.m_grFds.erase(it);
        if (--r.m_grCopies[h.get()] == 0) {
            r.m_grCopies.erase(h.get());
            last = std::move(h);
        }
    }
    gateDown(g_fds);
    if (last) last->m_pDev->impl().vRelease(*last);
}

// Every device this process has, registered or still held open.
std::vector<std::shared_ptr<Device>> allDevices() {
    std::vector<std::shared_ptr<Device>> v;
    Registry& r = reg();
    {
        std::lock_guard lk(r.m_mtx);
        for (const auto& [p, n] : r.m_grPaths) v.push_back(n.m_pDev);
        for (const auto& [fd, e] : r.m_grFds) v.push_back(e.m_pFile->m_pDev);
    }
    std::sort(v.begin(), v.end());  // one order for every thread that locks them all
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// fork() copies only the calling thread: every lock another thread might
// hold is taken first (devices before the registry's leaves), so the child
// gets them free and the state they guard whole.
std::vector<std::shared_ptr<Device>>* g_pForking = nullptr;

void vForkPrepare() {
    g_pForking = new std::vector<std::shared_ptr<Device>>(allDevices());
    for (const std::shared_ptr<Device>& d : *g_pForking) d->impl().m_mtx.lock();
    Registry& r = reg();
    r.m_mtx.lock();
    r.m_mtxMaps.lock();
    r.m_mtxDirs.lock();
    epollLock().lock();
}

void vForkUnlock() {
    epollLock().unlock();
    Registry& r = reg();
    r.m_mtxDirs.unlock();
    r.m_mtxMaps.unlock();
    r.m_mtx.unlock();
}

void vForkParent() {
    vForkUnlock();
    for (const std::shared_ptr<Device>& d : *g_pForking) d->impl().m_mtx.unlock();
    delete std::exchange(g_pForking, nullptr);
}

void vForkChild() {
    vForkUnlock();
    for (const std::shared_ptr<Device>& d : *g_pForking) {
        d->impl().vForkedChild();
        d->impl().m_mtx.unlock();
    }
    delete std::exchange(g_pForking, nullptr);
}

}  // namespace

timespec createdAt(const std::string& path) {
    Registry& r = reg();
    std::lock_guard lk(r.m_mtx);
    auto it = r.m_grPaths.find(path);
    return it == r.m_grPaths.end() ? timespec{} : it->second.m_tsCreated;
}

void keepOwn(int fd, bool own) {
    Registry& r = reg();
    std::unique_lock lk(r.m_mtx);
    if (own) {
        r.m_grOwn.insert(fd);
    } else {
        r.m_grOwn.erase(fd);
    }
}

std::shared_ptr<Device> addDevice(const std::string& path, Config cfg) {
    static const bool forkHandled = pthread_atfork(vForkPrepare, vForkParent, vForkChild) == 0;
    (void)forkHandled;
    std::string canonical;
    if (path.empty() || !absolute(AT_FDCWD, path.c_str(), canonical))
        throw std::invalid_argument("v4l2model: not a usable path: " + path);
    auto dev = std::make_shared<Device>(std::move(cfg));
    Node node{dev, {}};
    clock_gettime(CLOCK_REALTIME, &node.m_tsCreated);
    Registry& r = reg();
    std::unique_lock lk(r.m_mtx);
    if (!r.m_grPaths.emplace(canonical, node).second)
        throw std::invalid_argument("v4l2model: path already has a device: " + path);
    gateUp(g_paths);
    return dev;
}

void removeDevice(const std::string& path) {
    std::string canonical;
    if (!absolute(AT_FDCWD, path.c_str(), canonical)) return;
    Registry& r = reg();
    std::unique_lock lk(r.m_mtx);
    if (r.m_grPaths.erase(canonical) != 0) gateDown(g_paths);
}

ScopedDevice::ScopedDevice(std::string path, Config cfg)
    : m_strPath(std::move(path)), m_pDevice(addDevice(m_strPath, std::move(cfg))) {}

ScopedDevice::~ScopedDevice() {
    m_pDevice->stopFrames();
    removeDevice(m_strPath);
}

int openModelDescriptors() { return __atomic_load_n(&g_fds, __ATOMIC_SEQ_CST); }

namespace sys {

void threadCancelled(pthread_t thread) {
    for (const std::shared_ptr<Device>& dev : allDevices()) {
        Device::Impl& d = dev->impl();
        std::lock_guard lk(d.m_mtx);
        bool any = false;
        for (BlockedThread* b : d.m_grBlocked) {
            if (!pthread_equal(b->m_thWaiter, thread)) continue;
            b->m_bCancelled = true;
            any = true;
        }
        if (!any) continue;
        d.m_cvDone.notify_all();
        d.m_cvEvent.notify_all();
    }
}

bool open(const char* path, int flags, int& result) {
    return openat(AT_FDCWD, path, flags, result);
}

bool openSysfs(const char* path, int flags, int& result) {
    std::string text;
    if (!sysfsText(path, text)) return false;
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        result = -1;
        return true;
    }
    // A plain file the program reads and closes as it likes.
    const int fd = ::memfd_create("v4l2model-sysfs", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        if (fd >= 0) ::close(fd);
        result = -1;
        return true;
    }
    result = fd;
    return true;
}

bool openat(int dirfd, const char* path, int flags, int& result) {
    std::string canonical;
    Node node;
    if (!resolve(dirfd, path, canonical, node)) return openSysfs(path, flags, result);
    auto fail = [&](int err) {
        errno = err;
        result = -1;
        return true;
    };
    if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
    if (flags & O_DIRECTORY) return fail(ENOTDIR);
    // A real descriptor, so that close, dup and fd reuse behave as they
    // should, and one the kernel can answer poll for (see readiness.cpp).
    int pair[2];
    const int type = SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0);
    if (::socketpair(AF_UNIX, type, 0, pair) != 0) return fail(errno);
    // The program's end is its own descriptor, the lowest free as the kernel
    // gives; the device's end stays out of 0, 1 and 2.
    pair[1] = nAboveStdio(pair[1]);
    if (pair[1] < 0) {
        const int err = errno;
        ::close(pair[0]);
        return fail(err);
    }
    auto h = std::make_shared<Handle>();
    h->m_fd = pair[0];
    h->m_fdPeer = pair[1];
    h->m_nFlags = flags;
    h->m_strPath = canonical;
    h->m_pDev = node.m_pDev;
    // Ours: close-on-exec, and never blocking the device.
    ::fcntl(h->m_fdPeer, F_SETFD, FD_CLOEXEC);
    ::fcntl(h->m_fdPeer, F_SETFL, O_NONBLOCK);
    h->m_fdDrain = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 3);
    if (h->m_fdDrain < 0) {
        const int err = errno;
        ::close(pair[0]);
        return fail(err);
    }
    keepOwn(h->m_fdPeer, true);
    keepOwn(h->m_fdDrain, true);
    if (flags & O_NONBLOCK) ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    Registry& r = reg();
    {
        std::unique_lock lk(r.m_mtx);
        h->m_u64Id = r.m_u64NextId++;
    }
    if (int err = node.m_pDev->impl().nOpen(*h, flags); err != 0) {
        ::close(pair[0]);
        return fail(err);
    }
    {
        std::unique_lock lk(r.m_mtx);
        r.m_grFds[pair[0]] = FdEntry{h};
        r.m_grCopies[h.get()] = 1;
    }
    gateUp(g_fds);
    result = pair[0];
    return true;
}

bool close(int fd, int& result) {
    if (loadGate(g_fds) == 0) return false;
    {
        // A program that closes descriptors it never opened (a range, all
        // of them) leaves the device's own alone: they are not its to close.
        Registry& r = reg();
        std::lock_guard lk(r.m_mtx);
        if (r.m_grOwn.count(fd) != 0) {
            result = 0;
            return true;
        }
    }
    if (!findHandle(fd)) return false;
    forget(fd);
    result = ::close(fd);
    return true;
}

void duplicated(int oldfd, int newfd) {
    if (oldfd == newfd || loadGate(g_fds) == 0) return;
    forget(newfd);  // dup2/dup3 closed whatever newfd named
    std::shared_ptr<Handle> h = findHandle(oldfd);
    if (!h) return;
    Registry& r = reg();
    {
        std::unique_lock lk(r.m_mtx);
        r.m_grFds[newfd] = FdEntry{h};
        ++r.m_grCopies[h.get()];
    }
    gateUp(g_fds);
}

bool statusFlags(int fd, int kernelFlags, int& result) {
    std::shared_ptr<Handle> h = findHandle(fd);
    if (!h) return false;
    result = (kernelFlags & ~O_ACCMODE) | (h->m_nFlags.load() & O_ACCMODE);
    return true;
}

bool read(int fd, ssize_t& result) {
    if (!findHandle(fd)) return false;
    errno = EINVAL;
    result = -1;
    return true;
}

bool write(int fd, ssize_t& result) { return read(fd, result); }

void openedDir(DIR* dir, int dirfd, const char* path) {
    if (dir == nullptr || path == nullptr || loadGate(g_paths) == 0) return;
    std::string canonical;
    if (!absolute(dirfd, path, canonical)) return;
    if (canonical != "/") canonical += '/';
    std::vector<std::pair<std::string, std::shared_ptr<Device>>> here;
    Registry& r = reg();
    {
        std::lock_guard lk(r.m_mtx);
        for (const auto& [p, n] : r.m_grPaths) {
            if (p.compare(0, canonical.size(), canonical) != 0) continue;
            std::string rest = p.substr(canonical.size());
            if (rest.find('/') == std::string::npos) here.emplace_back(std::move(rest), n.m_pDev);
        }
    }
    Listing l;
    // Asked outside the registry's lock, which stays a leaf.
    for (auto& [name, dev] : here)
        if (!absent(*dev)) l.m_grNames.push_back(std::move(name));
    if (l.m_grNames.empty()) return;
    std::lock_guard lk(r.m_mtxDirs);
    if (r.m_grDirs.insert_or_assign(dir, std::move(l)).second) gateUp(sys::g_dirs);
}

bool readdir(DIR* dir, const dirent64* real, dirent64*& result) {
    Registry& r = reg();
    std::lock_guard lk(r.m_mtxDirs);
    auto it = r.m_grDirs.find(dir);
    if (it == r.m_grDirs.end()) return false;
    Listing& l = it->second;
    if (real != nullptr) {
        // A file of that name on disk lists itself.
        std::erase(l.m_grNames, std::string(real->d_name));
        return false;
    }
    if (l.m_grNames.empty()) return false;
    const std::string name = l.m_grNames.back();
    l.m_grNames.pop_back();
    std::memset(&l.m_entry, 0, sizeof l.m_entry);
    l.m_entry.d_ino = inodeOf(name);
    l.m_entry.d_reclen = sizeof l.m_entry;
    l.m_entry.d_type = DT_CHR;
    std::snprintf(l.m_entry.d_name, sizeof l.m_entry.d_name, "%s", name.c_str());
    result = &l.m_entry;
    return true;
}

void closedDir(DIR* dir) {
    if (loadGate(sys::g_dirs) == 0) return;
    Registry& r = reg();
    std::lock_guard lk(r.m_mtxDirs);
    if (r.m_grDirs.erase(dir) != 0) gateDown(sys::g_dirs);
}

bool ioctl(int fd, unsigned long request, void* arg, int& result) {
    std::shared_ptr<Handle> h = findHandle(fd);
    if (!h) return false;
    // O_NONBLOCK belongs to the open file and may have changed behind our
    // back (fcntl, FIONBIO, another process sharing the file).
    if (code(request) == code(VIDIOC_DQBUF) || code(request) == code(VIDIOC_DQEVENT)) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) h->m_nFlags = (h->m_nFlags.load() & ~O_NONBLOCK) | (fl & O_NONBLOCK);
    }
    const int err = h->m_pDev->impl().nIoctl(*h, code(request), arg);
    if (err != 0) errno = err;
    result = err != 0 ? -1 : 0;
    return true;
}

bool mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off, void*& result) {
    std::shared_ptr<Handle> h = findHandle(fd);
    if (!h) return false;
    void* p = nullptr;
    uint64_t gen = 0;
    uint32_t index = 0;
    const int err = h->m_pDev->impl().nMmap(*h, addr, len, prot, flags, off, p, gen, index);
    if (err != 0) {
        errno = err;
        result = MAP_FAILED;
        return true;
    }
    Registry& r = reg();
    {
        std::lock_guard lk(r.m_mtxMaps);
        r.m_grMaps[reinterpret_cast<uintptr_t>(p)] = Mapping{h->m_pDev, gen, index};
    }
    gateUp(g_maps);
    result = p;
    return true;
}

bool isDescriptor(int fd) { return findHandle(fd) != nullptr; }

bool isMapping(const void* addr) {
    if (loadGate(g_maps) == 0) return false;
    Registry& r = reg();
    std::lock_guard lk(r.m_mtxMaps);
    return r.m_grMaps.count(reinterpret_cast<uintptr_t>(addr)) != 0;
}

void munmap(void* addr, size_t len) {
    if (loadGate(g_maps) == 0) return;
    Mapping m;
    Registry& r = reg();
    {
        std::lock_guard lk(r.m_mtxMaps);
        auto it = r.m_grMaps.find(reinterpret_cast<uintptr_t>(addr));
        if (it == r.m_grMaps.end()) return;
        m = std::move(it->second);
        r.m_grMaps.erase(it);
    }
    gateDown(g_maps);
    if (auto dev = m.m_pDev.lock()) dev->impl().vUnmapped(m.m_u64Gen, m.m_u32Index, addr, len);
}

}  // namespace sys

}  // namespace v4l2model
