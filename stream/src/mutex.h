// The mutex that clang's thread safety analysis can follow.
#pragma once

#include <mutex>

#include "thread_annotations.h"

namespace tavrel::stream {

// std::mutex with the annotations the analysis needs.
class TAVREL_CAPABILITY("mutex") Mutex {
public:
    void lock() TAVREL_ACQUIRE() { m_mtx.lock(); }
    void unlock() TAVREL_RELEASE() { m_mtx.unlock(); }
    std::mutex& native() { return m_mtx; }

private:
    std::mutex m_mtx;
};

}  // namespace tavrel::stream
