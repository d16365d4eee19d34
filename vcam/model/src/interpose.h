// Shared by the interposer's translation units, which are all built without
// sanitizer instrumentation and with no guarded statics (see interpose.cpp).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>

#include "cancel.h"
#include "gate.h"

namespace v4l2model::interpose {

// The next definition of `name` (the sanitizer's interceptor or libc),
// resolved on first use; a race only resolves the same symbol twice.
template <class Fn>
Fn next(Fn& slot, const char* name) {
    Fn f = __atomic_load_n(&slot, __ATOMIC_RELAXED);
    if (f == nullptr) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(&slot, f, __ATOMIC_RELAXED);
    }
    return f;
}

// Acquire: a user that releases its hold has published its own state.
inline bool released() { return !__atomic_load_n(&sys::g_held, __ATOMIC_ACQUIRE); }

inline bool gate(const int& count) {
    return __atomic_load_n(&count, __ATOMIC_RELAXED) != 0 && released();
}

inline bool anyPath() { return gate(sys::g_paths); }
inline bool anyFd() { return gate(sys::g_fds); }
inline bool anyMap() { return gate(sys::g_maps); }
inline bool anyDir() { return gate(sys::g_dirs); }
inline bool anyEpoll() { return gate(sys::g_epolls); }

// open()'s mode argument is there only when the flags may create a file.
inline bool needsMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A model path opened by the model (false: not the model's). Every call into
// the model holds cancellation off (cancel.h).
inline bool modelOpen(const char* path, int flags, int& r) {
    if (!anyPath()) return false;
    const CancelHold hold;
    return sys::open(path, flags, r);
}

}  // namespace v4l2model::interpose

// `mode`: the variadic mode argument of an open-like entry point, 0 when
// `flags` says there is none.
#define V4L2MODEL_MODE(flags)                     \
    mode_t mode = 0;                              \
    if (v4l2model::interpose::needsMode(flags)) { \
        va_list ap;                               \
        va_start(ap, flags);                      \
        mode = va_arg(ap, mode_t);                \
        va_end(ap);                               \
    }
