// The model's side of the libc entry points that are not requests: file
// identity, descriptor copies, readiness and directory listings. Each returns
// false when the call is not the model's; the interposer then passes it on.
// `result` and errno are what the caller sees.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>

namespace v4l2model::sys {

bool openat(int dirfd, const char* path, int flags, int& result);

// A model path (however spelled: "//", "/./", "..", relative to the working
// directory or to `dirfd`) or descriptor, as the character device it stands
// for. `atFlags`: AT_EMPTY_PATH names `dirfd` itself.
bool stat(int dirfd, const char* path, int atFlags, struct stat& out, int& result);
bool fstat(int fd, struct stat& out, int& result);
bool access(int dirfd, const char* path, int mode, int& result);
bool readlink(int dirfd, const char* path, ssize_t& result);  // not a link: EINVAL
bool realpath(const char* path, char* resolved, char*& result);

// After a successful dup/dup2/dup3/F_DUPFD: `newfd` is the same open file as
// `oldfd`. `newfd` may have been a model descriptor that dup2 closed.
void duplicated(int oldfd, int newfd);
// F_GETFL: the access mode the file was opened with, the status flags the
// kernel holds (`kernelFlags`).
bool statusFlags(int fd, int kernelFlags, int& result);
bool read(int fd, ssize_t& result);  // a capture device without read(): EINVAL
bool write(int fd, ssize_t& result);

// Waits on a set that holds model descriptors; `timeout` null: forever.
bool poll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask, int& result);
// `timeout` (may be null) is left holding the time not slept, as Linux does.
bool select(int n, fd_set* rd, fd_set* wr, fd_set* ex, timespec* timeout, const sigset_t* mask,
            int& result);
// Before epoll_ctl: the events to register for a model descriptor (its
// attention byte reads as EPOLLIN). After a successful one: record it.
bool epollEvents(int fd, uint32_t wanted, uint32_t& events);
void epollCtl(int epfd, int op, int fd, const epoll_event* ev);
bool epollWait(int epfd, epoll_event* events, int max, const timespec* timeout,
               const sigset_t* mask, int& result);
void closedEpoll(int epfd);

// After a successful pthread_cancel(): a DQBUF or DQEVENT that thread waits
// in ends with EINTR, so the cancellation acts at its next cancellation point.
void threadCancelled(pthread_t thread);

// Whether `fd` is a model descriptor; whether `addr` starts a mapping of a
// model buffer.
bool isDescriptor(int fd);
bool isMapping(const void* addr);

// /dev listings name the model's devices too.
void openedDir(DIR* dir, int dirfd, const char* path);
// `real`: what libc read (null at the end); true when `result` replaces it.
bool readdir(DIR* dir, const dirent64* real, dirent64*& result);
void closedDir(DIR* dir);

}  // namespace v4l2model::sys
