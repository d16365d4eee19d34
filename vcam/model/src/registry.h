// The registry's side for the rest of the model.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "impl.h"

namespace v4l2model {

// The open file descriptor `fd` names, if it is a model descriptor.
std::shared_ptr<Handle> findHandle(int fd);

// Marks `fd` as the model's own (or no longer): a program's close() of it
// does nothing.
void keepOwn(int fd, bool own);

// Video4Linux's character major, as /dev/videoN carries it.
inline constexpr unsigned kVideoMajor = 81;

// A registered path: its device and when it came to be.
struct Node {
    std::shared_ptr<Device> m_pDev;
    timespec m_tsCreated{};
};

// The registered device `path` names from `dirfd`, if any.
bool resolve(int dirfd, const char* path, std::string& canonical, Node& node);
bool absent(Device& dev);  // configured absent: ENOENT to every look at it
// The text of a sysfs attribute of a model device, for a path under /sys.
bool sysfsText(const char* path, std::string& text);
// When the device at canonical `path` was registered (zero: not now).
timespec createdAt(const std::string& path);
std::string_view lastComponent(std::string_view p);
// The file's identity (identity.cpp): the minor from the name's trailing
// digits, an inode number stable per path.
unsigned minorOf(std::string_view path);
ino_t inodeOf(std::string_view path);

// The lock of the epoll sets (waits.cpp), which fork() must find free.
std::mutex& epollLock();

}  // namespace v4l2model
