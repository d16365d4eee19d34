// What the interposer reads before anything else: with no device, no model
// descriptor or no model mapping, or while a user holds calls back, a call
// goes straight to libc. The interposer is built without sanitizer
// instrumentation (the sanitizer runtimes call mmap/open during their own
// start-up), so these are plain objects read and written with __atomic
// builtins only: std::atomic's members are out-of-line functions in an
// unoptimised build, and the linker may pick an instrumented copy of them.
#pragma once

#include "v4l2model/v4l2model.h"

namespace v4l2model::sys {
extern int g_paths;
extern int g_fds;
extern int g_maps;
extern int g_dirs;    // directory listings that name model devices
extern int g_epolls;  // epoll sets that hold model descriptors
extern bool g_held;
extern IoctlHandler g_ioctlHandler;
}  // namespace v4l2model::sys
