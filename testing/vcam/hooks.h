// What the libc entry points (entry.cpp, built without sanitizer
// instrumentation) need from the virtual camera.
#pragma once

namespace tavrel::vcam {

// True once the camera is registered. Until then every call goes straight to
// libc: the sanitizer runtimes open and map files before any constructor runs.
// Read and written with __atomic builtins only (see entry.cpp).
extern bool g_ready;

// An ioctl on a descriptor: false when it is not the camera's. Otherwise the
// model answers it, the camera's own bookkeeping follows, and `result` and
// errno are what the caller sees.
bool request(int fd, unsigned long request, void* arg, int& result);

}  // namespace tavrel::vcam
