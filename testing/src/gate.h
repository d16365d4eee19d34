// Counters the interposer reads before anything else: with no device, no
// model descriptor or no model mapping, a call goes straight to libc. The
// interposer is built without sanitizer instrumentation (the sanitizer
// runtimes call mmap/open during their own start-up), so these must be
// plain atomics it can read without calling into instrumented code.
#pragma once

#include <atomic>

namespace v4l2model::sys {
extern std::atomic<int> g_paths;
extern std::atomic<int> g_fds;
extern std::atomic<int> g_maps;
}  // namespace v4l2model::sys
