// Which thread or lock owns a piece of state, in a form the compiler checks: clang's thread
// safety analysis sees these, other compilers ignore them.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

#if defined(__clang__)
#define TAVREL_THREAD_ATTR(x) __attribute__((x))
#else
#define TAVREL_THREAD_ATTR(x)
#endif

#define TAVREL_CAPABILITY(x) TAVREL_THREAD_ATTR(capability(x))
#define TAVREL_SCOPED_CAPABILITY TAVREL_THREAD_ATTR(scoped_lockable)
#define TAVREL_GUARDED_BY(x) TAVREL_THREAD_ATTR(guarded_by(x))
#define TAVREL_PT_GUARDED_BY(x) TAVREL_THREAD_ATTR(pt_guarded_by(x))
#define TAVREL_REQUIRES(...) TAVREL_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define TAVREL_ACQUIRE(...) TAVREL_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define TAVREL_RELEASE(...) TAVREL_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TAVREL_EXCLUDES(...) TAVREL_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define TAVREL_ASSERT_CAPABILITY(x) TAVREL_THREAD_ATTR(assert_capability(x))
#define TAVREL_RETURN_CAPABILITY(x) TAVREL_THREAD_ATTR(lock_returned(x))
#define TAVREL_NO_THREAD_SAFETY_ANALYSIS TAVREL_THREAD_ATTR(no_thread_safety_analysis)

namespace tavrel::stream {

// A thread as an owner: state that only that thread touches is TAVREL_GUARDED_BY the role, and
// the functions that run there TAVREL_REQUIRES it. The thread binds the role when it starts;
// code entered from elsewhere (callbacks) asserts it, which debug builds check.
class TAVREL_CAPABILITY("role") ThreadRole {
public:
    // The calling thread owns the role from now on.
    void vBind() { m_id.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void vAssertHere() const TAVREL_ASSERT_CAPABILITY(this) {
        assert(m_id.load(std::memory_order_relaxed) == std::this_thread::get_id());
    }

private:
    std::atomic<std::thread::id> m_id{std::this_thread::get_id()};
};

}  // namespace tavrel::stream
