// The file a program sees at a model path: stat and its glibc variants,
// access, readlink, realpath and the directory listing that names it. See
// interpose.cpp for why these are built as they are.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry.h"
#include "interpose.h"

// Still exported by glibc for programs built before 2.33, no longer declared.
extern "C" {
// Answers status, access, link, path, stream and directory calls for the model's paths and
// descriptors, and passes the rest to the next definition of the same name. Most wrappers test a
// gate such as anyPath() or anyFd(), then ask the sys layer, which returns true when it has taken
// the call and leaves the result in an out-parameter. On false the wrapper calls through its own
// g_ slot. Directory streams work differently: the real directory is opened and read first, and
// the model then gets the chance to put its own entry in place of what was read.
int __xstat(int, const char*, struct stat*);
int __xstat64(int, const char*, struct stat64*);
int __lxstat(int, const char*, struct stat*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstat(int, int, struct stat*);
int __fxstat64(int, int, struct stat64*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __fxstatat64(int, int, const char*, struct stat64*, int);
char* __realpath_chk(const char*, char*, size_t);
}

namespace {

using namespace v4l2model::interpose;
namespace sys = v4l2model::sys;

// The 64-bit wrappers hand their buffers to sys functions that fill a struct stat. If the two
// types differed, the model would write fields where the caller does not look for them.
static_assert(sizeof(struct stat) == sizeof(struct stat64), "one layout on LP64 targets");
// readdir() casts entries between the two types in both directions, so it depends on this.
static_assert(sizeof(dirent) == sizeof(dirent64), "one layout on LP64 targets");

using StatFn = int (*)(const char*, struct stat*);
using Stat64Fn = int (*)(const char*, struct stat64*);
using FstatFn = int (*)(int, struct stat*);
using Fstat64Fn = int (*)(int, struct stat64*);
using FstatatFn = int (*)(int, const char*, struct stat*, int);
using Fstatat64Fn = int (*)(int, const char*, struct stat64*, int);
using XstatFn = int (*)(int, const char*, struct stat*);
using Xstat64Fn = int (*)(int, const char*, struct stat64*);
using FxstatFn = int (*)(int, int, struct stat*);
using Fxstat64Fn = int (*)(int, int, struct stat64*);
using FxstatatFn = int (*)(int, int, const char*, struct stat*, int);
using Fxstatat64Fn = int (*)(int, int, const char*, struct stat64*, int);
using StatxFn = int (*)(int, const char*, int, unsigned, struct statx*);
using AccessFn = int (*)(const char*, int);
using FaccessatFn = int (*)(int, const char*, int, int);
using ReadlinkFn = ssize_t (*)(const char*, char*, size_t);
using ReadlinkatFn = ssize_t (*)(int, const char*, char*, size_t);
using RealpathFn = char* (*)(const char*, char*);
using RealpathChkFn = char* (*)(const char*, char*, size_t);
using OpendirFn = DIR* (*)(const char*);
using FdopendirFn = DIR* (*)(int);
using ReaddirFn = dirent* (*)(DIR*);
using Readdir64Fn = dirent64* (*)(DIR*);
using ClosedirFn = int (*)(DIR*);
using FopenFn = FILE* (*)(const char*, const char*);

// Each wrapper has its own slot, which next() receives together with the symbol name. constinit
// makes null the load-time value, so a wrapper called from another library's constructor finds a
// usable slot, and no later initialiser wipes what was stored there.
constinit StatFn g_stat = nullptr, g_lstat = nullptr;
constinit Stat64Fn g_stat64 = nullptr, g_lstat64 = nullptr;
constinit FstatFn g_fstat = nullptr;
constinit Fstat64Fn g_fstat64 = nullptr;
constinit FstatatFn g_fstatat = nullptr;
constinit Fstatat64Fn g_fstatat64 = nullptr;
constinit XstatFn g_xstat = nullptr, g_lxstat = nullptr;
constinit Xstat64Fn g_xstat64 = nullptr, g_lxstat64 = nullptr;
constinit FxstatFn g_fxstat = nullptr;
constinit Fxstat64Fn g_fxstat64 = nullptr;
constinit FxstatatFn g_fxstatat = nullptr;
constinit Fxstatat64Fn g_fxstatat64 = nullptr;
constinit StatxFn g_statx = nullptr;
constinit AccessFn g_access = nullptr;
constinit FaccessatFn g_faccessat = nullptr;
constinit AccessFn g_euidaccess = nullptr, g_eaccess = nullptr;
constinit ReadlinkFn g_readlink = nullptr;
constinit ReadlinkatFn g_readlinkat = nullptr;
constinit RealpathFn g_realpath = nullptr;
constinit RealpathChkFn g_realpathChk = nullptr;
constinit OpendirFn g_opendir = nullptr;
constinit FdopendirFn g_fdopendir = nullptr;
constinit ReaddirFn g_readdir = nullptr;
constinit Readdir64Fn g_readdir64 = nullptr;
constinit ClosedirFn g_closedir = nullptr;
constinit FopenFn g_fopen = nullptr, g_fopen64 = nullptr;

// Streams on sysfs files that describe a model device (C++ streams open
// files this way, and libc's fopen does not pass through open()).
FILE* modelFopen(const char* path, const char* mode, bool& mine) {
    // Null alone is ambiguous for the caller: `mine` separates "not a model file, use the real
    // fopen" from "a model file that failed to open".
    mine = false;
    // Only absolute paths under /sys/ are considered. A device node or a relative path goes
    // straight to the next fopen.
    if (!anyPath() || path == nullptr || std::strncmp(path, "/sys/", 5) != 0) return nullptr;
    int fd = -1;
    // "r" and "rb" open read-only; "r+", "w" and "a" open read-write. Neither O_CREAT nor O_TRUNC
    // is ever passed on.
    const int flags = (mode[0] == 'r' && std::strchr(mode, '+') == nullptr) ? O_RDONLY : O_RDWR;
    // Close-on-exec is set whether or not the mode string contains 'e'. A false return means the
    // path is not the model's, and `mine` stays false.
    if (!sys::openat(AT_FDCWD, path, flags | O_CLOEXEC, fd)) return nullptr;
    // From here on the answer is final: even a null return must not fall back to the real fopen.
    mine = true;
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    // fdopen takes over the descriptor only when it succeeds, for example not with an invalid
    // mode, so it would leak here otherwise.
    if (f == nullptr) ::close(fd);
    return f;
}

// A model path's identity into `out`; false when it is not the model's.
bool pathStat(int dirfd, const char* path, int flags, void* out, int& r) {
    // `out` is untyped so that stat and stat64 callers can share this helper; the size assertion
    // above backs the cast. With the gate closed, neither `out` nor `r` is touched.
    return anyPath() && sys::stat(dirfd, path, flags, *static_cast<struct stat*>(out), r);
}

// The same for a call that names its file by descriptor alone, hence the anyFd() gate instead of
// anyPath().
bool fdStat(int fd, void* out, int& r) {
    return anyFd() && sys::fstat(fd, *static_cast<struct stat*>(out), r);
}

// A missing older entry point (not every target exports it).
int missing() {
    // Fails the way an unsupported call does, so the caller sees -1 and errno rather than a jump
    // through a null pointer.
    errno = ENOSYS;
    return -1;
}

statx_timestamp stamp(const timespec& t) {
    statx_timestamp s{};
    s.tv_sec = t.tv_sec;
    // A nanosecond part stays below 1,000,000,000, so it fits in 32 bits.
    s.tv_nsec = static_cast<uint32_t>(t.tv_nsec);
    return s;
}

void toStatx(const struct stat& st, struct statx& x) {
    // Clears the caller's old bytes first, so a field not assigned below, such as the birth time,
    // reads as zero.
    x = {};
    x.stx_mask = STATX_BASIC_STATS;
    x.stx_blksize = static_cast<uint32_t>(st.st_blksize);
    x.stx_nlink = static_cast<uint32_t>(st.st_nlink);
    x.stx_uid = st.st_uid;
    x.stx_gid = st.st_gid;
    // File type and permissions fit in 16 bits: a character device with mode 0660 is 0x21B0.
    x.stx_mode = static_cast<uint16_t>(st.st_mode);
    x.stx_ino = st.st_ino;
    x.stx_atime = stamp(st.st_atim);
    x.stx_mtime = stamp(st.st_mtim);
    x.stx_ctime = stamp(st.st_ctim);
    // struct stat packs a device number into one value, while statx carries the halves apart:
    // makedev(81, 0) becomes major 81, minor 0.
    x.stx_rdev_major = major(st.st_rdev);
    x.stx_rdev_minor = minor(st.st_rdev);
    x.stx_dev_major = major(st.st_dev);
    x.stx_dev_minor = minor(st.st_dev);
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* buf) noexcept {
    int r = 0;
    // `r` is the model's verdict, success or failure. A failure on a model path is returned as it
    // is and not retried on the real file system.
    if (pathStat(AT_FDCWD, path, 0, buf, r)) return r;
    return next(g_stat, "stat")(path, buf);
}

int stat64(const char* path, struct stat64* buf) noexcept {
    int r = 0;
    if (pathStat(AT_FDCWD, path, 0, buf, r)) return r;
    return next(g_stat64, "stat64")(path, buf);
}

// No links among model paths: lstat is stat.
int lstat(const char* path, struct stat* buf) noexcept {
    int r = 0;
    if (pathStat(AT_FDCWD, path, 0, buf, r)) return r;
    return next(g_lstat, "lstat")(path, buf);
}

int lstat64(const char* path, struct stat64* buf) noexcept {
    int r = 0;
    // Flags are 0 here too, not AT_SYMLINK_NOFOLLOW. A path the model declines still reaches the
    // real lstat64, which reports a final link itself.
    if (pathStat(AT_FDCWD, path, 0, buf, r)) return r;
    return next(g_lstat64, "lstat64")(path, buf);
}

int fstat(int fd, struct stat* buf) noexcept {
    int r = 0;
    if (fdStat(fd, buf, r)) return r;
    return next(g_fstat, "fstat")(fd, buf);
}

int fstat64(int fd, struct stat64* buf) noexcept {
    int r = 0;
    if (fdStat(fd, buf, r)) return r;
    return next(g_fstat64, "fstat64")(fd, buf);
}

int fstatat(int dirfd, const char* path, struct stat* buf, int flags) noexcept {
    int r = 0;
    // Either gate is enough, because this call can name its target by path, relative to `dirfd`,
    // or by descriptor alone with AT_EMPTY_PATH and an empty path.
    if ((anyFd() || anyPath()) && sys::stat(dirfd, path, flags, *buf, r)) return r;
    return next(g_fstatat, "fstatat")(dirfd, path, buf, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) noexcept {
    int r = 0;
    if ((anyFd() || anyPath()) &&
        sys::stat(dirfd, path, flags, *reinterpret_cast<struct stat*>(buf), r))
        return r;
    return next(g_fstatat64, "fstatat64")(dirfd, path, buf, flags);
}

// `ver` selects a struct layout for glibc and plays no part in a model answer; it is only passed
// on. The symbol may not exist on this target, so the pointer is tested before use, as in the
// other __x wrappers.
int __xstat(int ver, const char* path, struct stat* buf) {
    int r = 0;
    if (pathStat(AT_FDCWD, path, 0, buf, r)) return r;
    XstatFn f = next(g_xstat, "__xstat");
    return f != nullptr ? f(ver, path, buf) : missing();
}

int __xstat64(int ver, const char* path, struct stat64* buf) {
    int r = 0;
    if (pathStat(AT_FDCWD, path, 0, buf, r)) return r;
    Xstat64Fn f = next(g_xstat64, "__xstat64");
    return f != nullptr ? f(ver, path, buf) : missing();
}

int __lxstat(int ver, const char* path, struct stat* buf) {
    int r = 0;
    if (pathStat(AT_FDCWD, path, 0, buf, r)) return r;
    XstatFn f = next(g_lxstat, "__lxstat");
    return f != nullptr ? f(ver, path, buf) : missing();
}

int __lxstat64(int ver, const char* path, struct stat64* buf) {
    int r = 0;
    if (pathStat(AT_FDCWD, path, 0, buf, r)) return r;
    Xstat64Fn f = next(g_lxstat64, "__lxstat64");
    return f != nullptr ? f(ver, path, buf) : missing();
}

int __fxstat(int ver, int fd, struct stat* buf) {
    int r = 0;
    if (fdStat(fd, buf, r)) return r;
    FxstatFn f = next(g_fxstat, "__fxstat");
    return f != nullptr ? f(ver, fd, buf) : missing();
}

int __fxstat64(int ver, int fd, struct stat64* buf) {
    int r = 0;
    if (fdStat(fd, buf, r)) return r;
    Fxstat64Fn f = next(g_fxstat64, "__fxstat64");
    return f != nullptr ? f(ver, fd, buf) : missing();
}

int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags) {
    int r = 0;
    // Both gates count for the same reason as in fstatat().
    if ((anyFd() || anyPath()) && sys::stat(dirfd, path, flags, *buf, r)) return r;
    FxstatatFn f = next(g_fxstatat, "__fxstatat");
    return f != nullptr ? f(ver, dirfd, path, buf, flags) : missing();
}

int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags) {
    int r = 0;
    if ((anyFd() || anyPath()) &&
        sys::stat(dirfd, path, flags, *reinterpret_cast<struct stat*>(buf), r))
        return r;
    Fxstatat64Fn f = next(g_fxstatat64, "__fxstatat64");
    return f != nullptr ? f(ver, dirfd, path, buf, flags) : missing();
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) noexcept {
    if (anyFd() || anyPath()) {
        // The model only knows struct stat, so it fills a local one that is converted afterwards.
        // `mask` has no influence on a model answer.
        struct stat st {};
        int r = 0;
        if (sys::stat(dirfd, path, flags, st, r)) {
            // The caller's buffer is written only on success; after a failure it keeps its old
            // contents.
            if (r == 0) toStatx(st, *buf);
            return r;
        }
    }
    return next(g_statx, "statx")(dirfd, path, flags, mask, buf);
}

int access(const char* path, int mode) noexcept {
    int r = 0;
    if (anyPath() && sys::access(AT_FDCWD, path, mode, r)) return r;
    return next(g_access, "access")(path, mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
    int r = 0;
    // `flags` is not handed to the model, so AT_EACCESS and AT_SYMLINK_NOFOLLOW change nothing for
    // its paths. They still reach the real call.
    if (anyPath() && sys::access(dirfd, path, mode, r)) return r;
    return next(g_faccessat, "faccessat")(dirfd, path, mode, flags);
}

// Checked against the effective ids, which own the node anyway.
int euidaccess(const char* path, int mode) noexcept {
    int r = 0;
    if (anyPath() && sys::access(AT_FDCWD, path, mode, r)) return r;
    return next(g_euidaccess, "euidaccess")(path, mode);
}

// Does the same as euidaccess(), but forwards under its own name through its own slot.
int eaccess(const char* path, int mode) noexcept {
    int r = 0;
    if (anyPath() && sys::access(AT_FDCWD, path, mode, r)) return r;
    return next(g_eaccess, "eaccess")(path, mode);
}

ssize_t readlink(const char* path, char* buf, size_t n) noexcept {
    ssize_t r = 0;
    // Neither `buf` nor `n` is handed over, so the model can only supply a return value, never
    // link text, and the caller's buffer stays as it was.
    if (anyPath() && sys::readlink(AT_FDCWD, path, r)) return r;
    return next(g_readlink, "readlink")(path, buf, n);
}

ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t n) noexcept {
    ssize_t r = 0;
    if (anyPath() && sys::readlink(dirfd, path, r)) return r;
    return next(g_readlinkat, "readlinkat")(dirfd, path, buf, n);
}

char* realpath(const char* path, char* resolved) noexcept {
    char* r = nullptr;
    // The bool decides, not the pointer: a null `r` from the model is a failure to report, not a
    // reason to ask the real realpath.
    if (anyPath() && sys::realpath(path, resolved, r)) return r;
    return next(g_realpath, "realpath")(path, resolved);
}

char* __realpath_chk(const char* path, char* resolved, size_t n) {
    char* r = nullptr;
    if (anyPath() && sys::realpath(path, resolved, r)) return r;
    return next(g_realpathChk, "__realpath_chk")(path, resolved, n);
}

FILE* fopen(const char* path, const char* mode) {
    bool mine = false;
    FILE* f = modelFopen(path, mode, mine);
    // Tests `mine` rather than `f`, so a model file that failed to open returns null instead of
    // being looked up again on disk.
    return mine ? f : next(g_fopen, "fopen")(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    bool mine = false;
    FILE* f = modelFopen(path, mode, mine);
    return mine ? f : next(g_fopen64, "fopen64")(path, mode);
}

DIR* opendir(const char* path) {
    // The real directory must open first, since the model attaches its record to an existing
    // stream. A directory that cannot be opened is never reported to the model.
    DIR* d = next(g_opendir, "opendir")(path);
    if (d != nullptr && anyPath()) sys::openedDir(d, AT_FDCWD, path);
    return d;
}

DIR* fdopendir(int fd) {
    DIR* d = next(g_fdopendir, "fdopendir")(fd);
    // No path is known here, so the directory is named as "." relative to its own descriptor,
    // which stays open inside the stream.
    if (d != nullptr && anyPath()) sys::openedDir(d, fd, ".");
    return d;
}

dirent* readdir(DIR* dir) {
    // `e` is null at the end of the directory or on error. It is passed on even then, so the model
    // can still supply an entry once the real ones have run out.
    dirent* e = next(g_readdir, "readdir")(dir);
    dirent64* extra = nullptr;
    if (anyDir() && sys::readdir(dir, reinterpret_cast<dirent64*>(e), extra))
        return reinterpret_cast<dirent*>(extra);
    return e;
}

dirent64* readdir64(DIR* dir) {
    dirent64* e = next(g_readdir64, "readdir64")(dir);
    dirent64* extra = nullptr;
    // When the model takes the call, `extra` replaces the real entry for this step.
    if (anyDir() && sys::readdir(dir, e, extra)) return extra;
    return e;
}

int closedir(DIR* dir) {
    // Must come before the real close. Afterwards the address may be reused by another thread's
    // opendir(), and this call would then drop the record of that new stream.
    if (anyDir()) sys::closedDir(dir);
    return next(g_closedir, "closedir")(dir);
}

}  // extern "C"
