// What a program sees of a model path as a file: a character device node
// to stat, access, readlink and realpath, however the path is spelled.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "entry.h"
#include "impl.h"
#include "registry.h"

namespace v4l2model {

// Answers file queries about model paths and descriptors as a character device would. Each
// function in sys returns whether the query was the model's; if so, result holds what the libc
// call returns, with errno set on failure. Paths go through resolve(), which gives the canonical
// spelling that the inode and minor number are derived from, so all spellings of one path agree.
unsigned minorOf(std::string_view path) {
    const std::string_view name = lastComponent(path);
    size_t i = name.size();
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    unsigned n = 0;
    // Reads the trailing digits: video12 gives 12, a name without any gives 0. The bound stops
    // after at most seven significant digits, so n cannot overflow.
    for (size_t k = i; k < name.size() && n < 1000000; ++k) n = n * 10 + (name[k] - '0');
    return n;
}

ino_t inodeOf(std::string_view path) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a: stable per path
    for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    // Dropping one bit keeps the value within a signed 64-bit integer.
    return static_cast<ino_t>(h >> 1);
}

namespace {

// What the kernel says of the device node: rw for its owner and group, the
// video major, the directory's filesystem.
void fillStat(const std::string& path, const Node& node, struct stat& st) {
    std::memset(&st, 0, sizeof st);
    const std::string dir = path.substr(0, path.rfind('/'));
    struct stat parent {};
    if (::stat(dir.empty() ? "/" : dir.c_str(), &parent) == 0) st.st_dev = parent.st_dev;
    st.st_ino = inodeOf(path);
    st.st_mode = S_IFCHR | 0660;
    st.st_nlink = 1;
    st.st_uid = ::geteuid();
    st.st_gid = ::getegid();
    st.st_rdev = makedev(kVideoMajor, minorOf(path));
    st.st_blksize = 4096;
    st.st_atim = st.st_mtim = st.st_ctim = node.m_tsCreated;
}

}  // namespace

namespace sys {

bool stat(int dirfd, const char* path, int atFlags, struct stat& out, int& result) {
    if ((atFlags & AT_EMPTY_PATH) && path != nullptr && path[0] == '\0') {
        return dirfd != AT_FDCWD && fstat(dirfd, out, result);
    }
    std::string canonical;
    Node node;
    if (!resolve(dirfd, path, canonical, node)) {
        std::string text;
        if (!sysfsText(path, text)) return false;
        std::memset(&out, 0, sizeof out);
        out.st_mode = S_IFREG | 0444;
        out.st_nlink = 1;
        out.st_size = 4096;  // what sysfs says of every attribute
        out.st_blksize = 4096;
        result = 0;
        return true;
    }
    if (absent(*node.m_pDev)) {
        errno = ENOENT;
        result = -1;
        return true;
    }
    fillStat(canonical, node, out);
    result = 0;
    return true;
}

bool fstat(int fd, struct stat& out, int& result) {
    std::shared_ptr<Handle> h = findHandle(fd);
    if (!h) return false;
    const Node node{h->m_pDev, createdAt(h->m_strPath)};
    fillStat(h->m_strPath, node, out);
    result = 0;
    return true;
}

bool access(int dirfd, const char* path, int mode, int& result) {
    std::string canonical;
    Node node;
    if (!resolve(dirfd, path, canonical, node)) return false;
    result = 0;
    if (absent(*node.m_pDev)) {
        errno = ENOENT;
        result = -1;
    } else if (mode & X_OK) {
        errno = EACCES;
        result = -1;
    }
    return true;
}

bool readlink(int dirfd, const char* path, ssize_t& result) {
    std::string canonical;
    Node node;
    if (!resolve(dirfd, path, canonical, node)) return false;
    errno = absent(*node.m_pDev) ? ENOENT : EINVAL;
    result = -1;
    return true;
}

bool realpath(const char* path, char* resolved, char*& result) {
    std::string canonical;
    Node node;
    if (!resolve(AT_FDCWD, path, canonical, node)) return false;
    result = nullptr;
    if (absent(*node.m_pDev)) {
        errno = ENOENT;
    } else if (canonical.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
    } else {
        result = resolved != nullptr ? resolved : static_cast<char*>(std::malloc(PATH_MAX));
        if (result != nullptr) std::memcpy(result, canonical.c_str(), canonical.size() + 1);
    }
    return true;
}

}  // namespace sys

}  // namespace v4l2model
