// Which paths, descriptors and mappings belong to the model. The registry's
// locks are leaves: nothing is called while they are held, so the device
// code may call back into open/close/mmap/munmap freely.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "gate.h"
#include "impl.h"

namespace v4l2model {

namespace sys {
// Constant-initialised: a libc call that arrives before the constructors of this program have run
// reads zeros and passes straight through.
constinit int g_paths = 0;
constinit int g_fds = 0;
constinit int g_maps = 0;
constinit bool g_held = false;
constinit IoctlHandler g_ioctlHandler = nullptr;

// The release store pairs with the acquire load in the interposer's released(), so what the caller
// set up before lifting the hold is visible to the calls let through.
void holdCalls(bool held) { __atomic_store_n(&g_held, held, __ATOMIC_RELEASE); }

// A null handler sends ioctls back to sys::ioctl below.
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

// What munmap needs to report a mapping back to its device. The weak pointer keeps a forgotten
// mapping from holding the device alive.
struct Mapping {
    std::weak_ptr<Device> dev;
    uint64_t gen = 0;
    uint32_t index = 0;
};

// m guards paths, fds and nextId; mapM guards maps alone. No function here holds both at once.
struct Registry {
    std::shared_mutex m;
    std::unordered_map<std::string, std::shared_ptr<Device>> paths;
    std::unordered_map<int, std::shared_ptr<Handle>> fds;
    uint64_t nextId = 1;
    std::mutex mapM;
    std::unordered_map<uintptr_t, Mapping> maps;
};

Registry& reg() {
    static Registry* r = new Registry;  // never destroyed: calls may come late in exit
    return *r;
}

// Returns a counted reference, so the handle outlives the lock even if another thread closes fd
// meanwhile. The gate is read first, which spares the lock when the model has no descriptors.
std::shared_ptr<Handle> findFd(int fd) {
    if (loadGate(g_fds) == 0) return nullptr;
    Registry& r = reg();
    std::shared_lock lk(r.m);
    auto it = r.fds.find(fd);
    return it == r.fds.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<Device> addDevice(const std::string& path, Config cfg) {
    auto dev = std::make_shared<Device>(std::move(cfg));
    Registry& r = reg();
    std::unique_lock lk(r.m);
    // A duplicate path throws before the gate is raised, so g_paths stays equal to the number of
    // registered paths.
    if (!r.paths.emplace(path, dev).second)
        throw std::invalid_argument("v4l2model: path already has a device: " + path);
    gateUp(g_paths);
    return dev;
}

// Unknown paths are ignored and leave the gate alone. Handles already open keep their own
// reference to the device, so only new opens stop finding it.
void removeDevice(const std::string& path) {
    Registry& r = reg();
    std::unique_lock lk(r.m);
    if (r.paths.erase(path) != 0) gateDown(g_paths);
}

// Relies on path_ being declared before dev_ in the class, since addDevice reads path_ while dev_
// is being initialised.
ScopedDevice::ScopedDevice(std::string path, Config cfg)
    : path_(std::move(path)), dev_(addDevice(path_, std::move(cfg))) {}

ScopedDevice::~ScopedDevice() {
    dev_->stopFrames();
    removeDevice(path_);
}

int openModelDescriptors() { return __atomic_load_n(&g_fds, __ATOMIC_SEQ_CST); }

namespace sys {

// False means the path is not the model's and the caller must go on to libc; true means result is
// final, with errno set if it is -1. The other bool functions here follow the same contract.
bool open(const char* path, int flags, int& result) {
    if (path == nullptr || loadGate(g_paths) == 0) return false;
    std::shared_ptr<Device> dev;
    Registry& r = reg();
    {
        std::shared_lock lk(r.m);
        auto it = r.paths.find(path);
        if (it == r.paths.end()) return false;
        dev = it->second;
    }
    // A real descriptor, so that close, dup and fd reuse behave as they should.
    const int fd = memfd_create("v4l2model", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    // errno is still the one memfd_create set.
    if (fd < 0) {
        result = -1;
        return true;
    }
    auto h = std::make_shared<Handle>();
    h->fd = fd;
    h->flags = flags;
    h->dev = dev;
    {
        std::unique_lock lk(r.m);
        // Ids start at 1 and are not reused as descriptor numbers are; nReqBufs stores them as the
        // owner of the buffers, with 0 for no owner.
        h->id = r.nextId++;
    }
    // Runs without the registry lock. The descriptor is not in fds yet, so on failure the plain
    // close below has no entry to find.
    if (int err = dev->impl().open(*h, flags); err != 0) {
        ::close(fd);
        // Set after the close, which could itself change errno.
        errno = err;
        result = -1;
        return true;
    }
    {
        std::unique_lock lk(r.m);
        r.fds[fd] = h;
    }
    gateUp(g_fds);
    result = fd;
    return true;
}

bool close(int fd, int& result) {
    if (loadGate(g_fds) == 0) return false;
    std::shared_ptr<Handle> h;
    Registry& r = reg();
    {
        std::unique_lock lk(r.m);
        auto it = r.fds.find(fd);
        if (it == r.fds.end()) return false;
        h = std::move(it->second);
        // The entry goes before the real close: once the number is free, another thread's open may
        // get it and register it anew.
        r.fds.erase(it);
    }
    gateDown(g_fds);
    h->dev->impl().release(*h);
    result = ::close(fd);
    return true;
}

bool ioctl(int fd, unsigned long request, void* arg, int& result) {
    std::shared_ptr<Handle> h = findFd(fd);
    if (!h) return false;
    // The device returns 0 or a positive errno value, turned here into libc's -1 and errno. No
    // registry lock is held, so a dequeue that blocks does not stall opens and closes elsewhere.
    const int err = h->dev->impl().ioctl(*h, code(request), arg);
    if (err != 0) errno = err;
    result = err != 0 ? -1 : 0;
    return true;
}

bool mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off, void*& result) {
    std::shared_ptr<Handle> h = findFd(fd);
    if (!h) return false;
    void* p = nullptr;
    uint64_t gen = 0;
    uint32_t index = 0;
    const int err = h->dev->impl().mmap(*h, addr, len, prot, flags, off, p, gen, index);
    if (err != 0) {
        errno = err;
        result = MAP_FAILED;
        return true;
    }
    Registry& r = reg();
    {
        std::lock_guard lk(r.mapM);
        // Keyed by the start address, so only an munmap of that exact address finds the entry.
        r.maps[reinterpret_cast<uintptr_t>(p)] = Mapping{h->dev, gen, index};
    }
    gateUp(g_maps);
    result = p;
    return true;
}

void munmap(void* addr, size_t len) {
    if (loadGate(g_maps) == 0) return;
    Mapping m;
    Registry& r = reg();
    {
        std::lock_guard lk(r.mapM);
        auto it = r.maps.find(reinterpret_cast<uintptr_t>(addr));
        if (it == r.maps.end()) return;
        m = std::move(it->second);
        r.maps.erase(it);
    }
    gateDown(g_maps);
    // The device may be gone already, and then there is nobody to tell. The interposer does the
    // real unmapping after this returns.
    if (auto dev = m.dev.lock()) dev->impl().unmapped(m.gen, m.index, addr, len);
}

}  // namespace sys

}  // namespace v4l2model
