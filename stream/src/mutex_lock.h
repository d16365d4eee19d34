// A scope's hold on a Mutex, which the analysis sees taken and given back.
#pragma once

#include <condition_variable>
#include <mutex>

#include "mutex.h"
#include "thread_annotations.h"

namespace tavrel::stream {

// Holds a Mutex for a scope; can be waited on with a condition variable.
class TAVREL_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mtx) TAVREL_ACQUIRE(mtx) : m_lk(mtx.native()) {}
    ~MutexLock() TAVREL_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    template <class Pred>
    void vWait(std::condition_variable& cv, Pred pred) {
        cv.wait(m_lk, pred);
    }

private:
    std::unique_lock<std::mutex> m_lk;
};

}  // namespace tavrel::stream
