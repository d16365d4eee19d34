// The registry's side for the rest of the model.
#pragma once

#include <memory>
#include <mutex>

#include "impl.h"

namespace v4l2model {

// The open file descriptor `fd` names, if it is a model descriptor.
std::shared_ptr<Handle> findHandle(int fd);

// Marks `fd` as the model's own (or no longer): a program's close() of it
// does nothing.
void keepOwn(int fd, bool own);

// The lock of the epoll sets (waits.cpp), which fork() must find free.
std::mutex& epollLock();

}  // namespace v4l2model
