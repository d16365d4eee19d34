// Descriptors the model opens for itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace v4l2model {

// `fd` moved above the standard three: a program started with 0, 1 or 2
// closed must not find its output written into one of the model's files.
// The low number is closed again, so the program's own next open gets it as
// it would have without the model. -1 stays -1 (errno kept).
inline int nAboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

}  // namespace v4l2model
