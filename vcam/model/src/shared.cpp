// The state file: a header that says what made it, a generation that bumps
// on every change, the settings (shared_file.h). It is read and written with
// pread/pwrite, never mapped, so a file cut short or grown by anyone cannot
// fault this process; every record read is checked against the device before
// anything in it is used. The locks are the kernel's open-file locks on two
// bytes of it: no word in the file can wedge them, and the kernel drops them
// however a process ends (SIGKILL included), so a killed owner never leaves
// the queue taken.
#include "shared.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cancel.h"
#include "descriptors.h"

namespace v4l2model {

namespace {

using statefile::kMaxControls;
using statefile::Record;

// The highest rate a record may hold besides the device's offered ones (the
// virtual camera's environment allows up to 1000 fps), and the slowest.
constexpr uint64_t kMaxFps = 1000;
constexpr uint64_t kMaxSecondsPerFrame = 3600;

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
    return mix(h, sizeof(Record));
}

void warn(const std::string& path, const std::string& what) {
    std::fprintf(stderr, "v4l2model: %s: %s; the device's state stays in this process\n",
                 path.c_str(), what.c_str());
}

// Forks so far in this process: a child's state file is still its parent's
// open file description (and with it the parent's locks) until it opens its own.
std::atomic<uint64_t> g_u64Forks{0};

void vCountForks() {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { g_u64Forks.fetch_add(1); });
    (void)registered;
}

bool bSetLock(int fd, off_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Empty when only this user can add, remove or rename entries of `dirFd`.
std::string strUnsafeDirectory(int dirFd, const std::string& path) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return std::strerror(errno);
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    if (!S_ISDIR(st.st_mode)) return "not in a directory";
    if (st.st_uid != ::geteuid())
        return "its directory " + dir + " belongs to user " + std::to_string(st.st_uid);
    if ((st.st_mode & 022) != 0) return "its directory " + dir + " can be written by others";
    return "";
}

std::string strFourcc(uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((f >> (8 * i)) & 0xff);
        s += (c >= ' ' && c <= '~') ? c : '?';
    }
    return s;
}

std::string strHex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The device's own settings at start: what a record that cannot be trusted
// gives way to. A format under a queue that holds buffers stays.
void vDefaults(Device::Impl& d) {
    if (d.m_grBufs.empty()) d.m_fmt = d.fmtInitial();
    d.m_rectCrop = d.m_cfg.cropDefault;
    if (!d.m_cfg.frameRates.empty()) d.vSetInterval({1, d.m_cfg.frameRates[0]});
    for (Control& c : d.m_cfg.controls) c.value = c.defaultValue;
    ++d.m_u64SettingsGen;
}

}  // namespace

std::string defaultSharedStatePath(const std::string& devicePath) {
    const uid_t uid = ::geteuid();
    std::string name = devicePath;
    for (char& c : name)
        if (c == '/') c = '-';
    name = "tavrel-vcam-" + std::to_string(uid) + name + ".state";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] != '\0') {
        struct stat st {};
        if (x[0] == '/' && ::lstat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
            (st.st_mode & 077) == 0)
            return std::string(x) + "/" + name;
        std::fprintf(stderr,
                     "v4l2model: XDG_RUNTIME_DIR=\"%s\" is not a 0700 directory of this user; "
                     "the device's state goes to /dev/shm\n",
                     x);
    }
    // Else a directory of this user's own, made here: /dev/shm is everyone's,
    // so a name someone else took first is refused, never used.
    const std::string dir = "/dev/shm/tavrel-vcam-" + std::to_string(uid);
    if (::mkdir(dir.c_str(), 0700) == 0) {
        ::chmod(dir.c_str(), 0700);  // whatever the umask
    } else if (errno != EEXIST) {
        warn(dir, std::strerror(errno));
        return "";
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 0777) != 0700) {
        warn(dir, "not a 0700 directory of this user (made by someone else?)");
        return "";
    }
    return dir + "/" + name;
}

std::unique_ptr<SharedState> SharedState::pOpen(const std::string& path, Device::Impl& d) {
    const CancelHold hold;
    vCountForks();
    if (d.m_cfg.controls.size() > kMaxControls) {
        warn(path, "too many controls to share");
        return nullptr;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        warn(path, "not a file name");
        return nullptr;
    }
    const int dirFd =
        nAboveStdio(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd < 0) {
        warn(path, dir + ": " + std::strerror(errno));
        return nullptr;
    }
    if (std::string why = strUnsafeDirectory(dirFd, path); !why.empty()) {
        ::close(dirFd);
        warn(path, why);
        return nullptr;
    }
    std::unique_ptr<SharedState> s(new SharedState(dirFd, -1, path, name, deviceHash(d.m_cfg)));
    if (std::string why = s->strAttach(d); !why.empty()) {
        warn(path, why);
        return nullptr;
    }
    return s;
}

SharedState::SharedState(int dirFd, int fd, std::string path, std::string name, uint64_t device)
    : m_nDirFd(dirFd),
      m_nFd(fd),
      m_strPath(std::move(path)),
      m_strName(std::move(name)),
      m_u64Device(device),
      m_u64Forks(g_u64Forks.load()) {}

SharedState::~SharedState() {
    if (m_nFd >= 0) ::close(m_nFd);  // drops the locks, if we held them
    ::close(m_nDirFd);
}

std::string SharedState::strAttach(Device::Impl& d) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = nAboveStdio(
            ::openat(m_nDirFd, m_strName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd < 0) return errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return "not a plain file";
        }
        // Another user's file is refused: it is theirs to change under us.
        if (st.st_uid != ::geteuid()) {
            ::close(fd);
            return "a file of user " + std::to_string(st.st_uid) + ", not this user's";
        }
        // One of ours that others may open, or that has other names, or
        // another build's or device's: a new file, and whoever reads the old
        // one keeps it.
        auto replace = [&] {
            struct stat now {};
            if (::fstatat(m_nDirFd, m_strName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                ::unlinkat(m_nDirFd, m_strName.c_str(), 0);
            ::close(fd);
            m_nFd = -1;
        };
        if ((st.st_mode & 077) != 0 || st.st_nlink != 1) {
            replace();
            continue;
        }
        m_nFd = fd;
        m_bOwnerHeld = false;
        // One process sets a new file up while the others wait.
        if (!bLock()) {
            ::close(fd);
            m_nFd = -1;
            return "its lock is held by another process for more than " +
                   std::to_string(kStateLockTimeout.count() / 1000) + " s";
        }
        ::fstat(fd, &st);
        Record r{};
        if (st.st_size == 0) {
            vStamp(r);
            vPublish(d, r);
        } else {
            const ssize_t n = st.st_size == sizeof(Record) ? ::pread(fd, &r, sizeof r, 0) : 0;
            if (n != static_cast<ssize_t>(sizeof r) || !bStamped(r)) {
                vUnlock();
                replace();
                continue;
            }
            m_u64Seen = r.m_u64Generation - 1;  // adopted, whatever this process last saw
            vTakeUp(d, r);
        }
        vUnlock();
        return "";
    }
    return "cannot be set up";
}

void SharedState::vStamp(Record& r) const {
    r.m_u32Magic = statefile::kMagic;
    r.m_u32Layout = statefile::kLayout;
    r.m_u64Size = sizeof(Record);
    r.m_u64Device = m_u64Device;
}

bool SharedState::bStamped(const Record& r) const {
    return r.m_u32Magic == statefile::kMagic && r.m_u32Layout == statefile::kLayout &&
           r.m_u64Size == sizeof(Record) && r.m_u64Device == m_u64Device;
}

bool SharedState::bLock() {
    const auto deadline = std::chrono::steady_clock::now() + kStateLockTimeout;
    long pauseNs = 20000;
    for (;;) {
        if (bSetLock(m_nFd, statefile::kLockByte, F_WRLCK)) return m_bLocked = true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const timespec pause{0, pauseNs};
        ::nanosleep(&pause, nullptr);
        pauseNs = std::min(pauseNs * 2, 5000000L);
    }
}

void SharedState::vUnlock() {
    if (m_bLocked && m_nFd >= 0) bSetLock(m_nFd, statefile::kLockByte, F_UNLCK);
    m_bLocked = false;
}

bool SharedState::bRead(Record& r) const {
    std::memset(&r, 0, sizeof r);
    return ::pread(m_nFd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
}

void SharedState::vWrite(const Record& r) {
    // Short only when the file system is full: the others then keep what
    // they had, and this process its own settings.
    (void)!::pwrite(m_nFd, &r, sizeof r, 0);
}

std::string SharedState::strInvalid(const Device::Impl& d, const Record& r) const {
    if (!bStamped(r)) return "not the header this device wrote";
    if (r.m_u32ControlCount > kMaxControls)
        return "a control count of " + std::to_string(r.m_u32ControlCount) + " (at most " +
               std::to_string(kMaxControls) + ")";
    const v4l2_fract iv = r.m_fractInterval;
    const bool offered =
        iv.numerator == 1 && std::find(d.m_cfg.frameRates.begin(), d.m_cfg.frameRates.end(),
                                       iv.denominator) != d.m_cfg.frameRates.end();
    if (!offered &&
        (iv.numerator == 0 || iv.denominator == 0 || iv.denominator > kMaxFps * iv.numerator ||
         iv.numerator > kMaxSecondsPerFrame * iv.denominator))
        return "a frame interval of " + std::to_string(iv.numerator) + "/" +
               std::to_string(iv.denominator);
    v4l2_pix_format f = r.m_fmt;
    d.vAdjust(f);
    if (r.m_fmt.width == 0 || r.m_fmt.height == 0 || std::memcmp(&f, &r.m_fmt, sizeof f) != 0)
        return "a format the device does not offer (" + strFourcc(r.m_fmt.pixelformat) + " " +
               std::to_string(r.m_fmt.width) + "x" + std::to_string(r.m_fmt.height) + ", " +
               std::to_string(r.m_fmt.bytesperline) + " bytes a line, " +
               std::to_string(r.m_fmt.sizeimage) + " a frame)";
    const v4l2_rect& c = r.m_rectCrop;
    const v4l2_rect& b = d.m_cfg.cropBounds;
    const int64_t left = c.left, top = c.top, bl = b.left, bt = b.top;
    if (c.width < d.m_cfg.cropMin.width || c.width > b.width || c.height < d.m_cfg.cropMin.height ||
        c.height > b.height || left < bl || left + c.width > bl + b.width || top < bt ||
        top + c.height > bt + b.height)
        return "a crop rectangle outside the sensor";
    for (uint32_t i = 0; i < r.m_u32ControlCount; ++i) {
        const statefile::Control& k = r.m_grControls[i];
        const Control* ct = nullptr;
        for (const Control& x : d.m_cfg.controls)
            if (x.id == k.m_u32Id) ct = &x;
        if (ct == nullptr) return "an unknown control " + strHex(k.m_u32Id);
        const bool menu =
            ct->type == V4L2_CTRL_TYPE_MENU || ct->type == V4L2_CTRL_TYPE_INTEGER_MENU;
        const bool inRange = k.m_i64Value >= ct->minimum && k.m_i64Value <= ct->maximum &&
                             (!menu || ct->menu.count(k.m_i64Value) != 0);
        if (!inRange && k.m_i64Value != ct->defaultValue)
            return "control " + strHex(k.m_u32Id) + " at " + std::to_string(k.m_i64Value) +
                   ", outside its range";
    }
    return "";
}

void SharedState::vTakeUp(Device::Impl& d, Record& r) {
    if (std::string why = strInvalid(d, r); !why.empty()) {
        std::fprintf(stderr, "v4l2model: %s: %s; the device is back at its defaults\n",
                     m_strPath.c_str(), why.c_str());
        vDefaults(d);
        const uint64_t g = std::max(r.m_u64Generation, m_u64Seen);
        std::memset(&r, 0, sizeof r);
        vStamp(r);
        r.m_u64Generation = g;
        vPublish(d, r);  // differs from the zeroed record: written, generation bumped
        return;
    }
    if (r.m_u64Generation != m_u64Seen) vAdopt(d, r);
}

void SharedState::vAdopt(Device::Impl& d, const Record& r) {
    // A queue that holds buffers keeps its format (nothing changes it
    // elsewhere while it does, short of an edited file).
    if (d.m_grBufs.empty()) d.m_fmt = r.m_fmt;
    d.m_rectCrop = r.m_rectCrop;
    if (r.m_fractInterval.numerator != d.m_fractInterval.numerator ||
        r.m_fractInterval.denominator != d.m_fractInterval.denominator)
        d.vSetInterval(r.m_fractInterval);
    for (uint32_t i = 0; i < r.m_u32ControlCount; ++i)
        if (Control* c = d.pFindControl(r.m_grControls[i].m_u32Id))
            c->value = r.m_grControls[i].m_i64Value;
    m_u64Seen = r.m_u64Generation;
    ++d.m_u64SettingsGen;
}

bool SharedState::bOwnedElsewhere() const {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = statefile::kOwnerByte;
    fl.l_len = 1;
    if (::fcntl(m_nFd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

void SharedState::vUpdateOwner(Device::Impl& d) const {
    const bool taken = bOwnedElsewhere();
    if (taken && d.m_u64Owner == 0) d.m_u64Owner = kForeignOwner;
    if (!taken && d.m_u64Owner == kForeignOwner) d.m_u64Owner = 0;  // its process let go or ended
}

void SharedState::vPublish(Device::Impl& d, Record& r) {
    const size_t n = std::min(d.m_cfg.controls.size(), kMaxControls);
    bool changed =
        std::memcmp(&r.m_fmt, &d.m_fmt, sizeof d.m_fmt) != 0 ||
        std::memcmp(&r.m_rectCrop, &d.m_rectCrop, sizeof d.m_rectCrop) != 0 ||
        std::memcmp(&r.m_fractInterval, &d.m_fractInterval, sizeof d.m_fractInterval) != 0 ||
        r.m_u32ControlCount != n;
    for (size_t i = 0; !changed && i < n; ++i)
        changed = r.m_grControls[i].m_u32Id != d.m_cfg.controls[i].id ||
                  r.m_grControls[i].m_i64Value != d.m_cfg.controls[i].value;
    if (changed) {
        r.m_fmt = d.m_fmt;
        r.m_rectCrop = d.m_rectCrop;
        r.m_fractInterval = d.m_fractInterval;
        r.m_u32ControlCount = static_cast<uint32_t>(n);
        for (size_t i = 0; i < n; ++i)
            r.m_grControls[i] =
                statefile::Control{d.m_cfg.controls[i].id, 0, d.m_cfg.controls[i].value};
    }
    // The queue's owner: a descriptor of this process holds the owner byte.
    const bool ours = d.m_u64Owner != 0 && d.m_u64Owner != kForeignOwner;
    if (ours && !m_bOwnerHeld) {
        m_bOwnerHeld = bSetLock(m_nFd, statefile::kOwnerByte, F_WRLCK);
        changed = true;
    } else if (!ours && m_bOwnerHeld) {
        bSetLock(m_nFd, statefile::kOwnerByte, F_UNLCK);
        m_bOwnerHeld = false;
        changed = true;
    }
    if (changed) {
        ++r.m_u64Generation;
        vWrite(r);
    }
    m_u64Seen = r.m_u64Generation;
}

void SharedState::vDetach(Device::Impl& d, const std::string& why) {
    warn(m_strPath, why);
    if (m_nFd >= 0) ::close(m_nFd);  // and with it the locks
    m_nFd = -1;
    m_bLocked = false;
    m_bOwnerHeld = false;
    if (d.m_u64Owner == kForeignOwner) d.m_u64Owner = 0;
}

bool SharedState::bReady(Device::Impl& d) {
    if (m_nFd < 0) return false;
    const uint64_t forks = g_u64Forks.load();
    if (forks == m_u64Forks) return true;
    // A forked child: an open file description of its own, so that its
    // locks are its own and not its parent's.
    ::close(m_nFd);
    m_nFd = -1;
    m_bLocked = false;
    m_bOwnerHeld = false;
    m_u64Forks = forks;
    if (std::string why = strAttach(d); !why.empty()) {
        vDetach(d, why);
        return false;
    }
    return true;
}

void SharedState::vEnter(Device::Impl& d, bool exclusive) {
    // No cancellation point: a thread cancelled in here would unwind with
    // the device locked.
    const CancelHold hold;
    if (!bReady(d)) return;
    if (!exclusive) {
        // The per-frame path: one read while nothing changed.
        uint64_t g = 0;
        if (::pread(m_nFd, &g, sizeof g, offsetof(Record, m_u64Generation)) ==
                static_cast<ssize_t>(sizeof g) &&
            g == m_u64Seen)
            return;
    }
    if (!bLock()) {
        vDetach(d, "its lock was held by another process for more than " +
                       std::to_string(kStateLockTimeout.count() / 1000) + " s");
        return;
    }
    bRead(m_recLocked);  // a short read leaves zeros, which fail the check
    vTakeUp(d, m_recLocked);
    if (exclusive) {
        vUpdateOwner(d);
        return;  // locked until vLeave
    }
    if (bOwnedElsewhere() && d.m_u64Owner == 0) d.m_u64Owner = kForeignOwner;
    vUnlock();
}

void SharedState::vLeave(Device::Impl& d) {
    if (!m_bLocked || m_nFd < 0) return;
    const CancelHold hold;
    vPublish(d, m_recLocked);
    vUnlock();
}

}  // namespace v4l2model
