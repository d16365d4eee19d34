/*
 * Lends out frames for encoded pictures and takes them back when their last reference drops.
 * acquire reuses a free frame or creates one; the final release reaches vRecycle through
 * vReturnToPool, and the frame is stored again or deleted. m_nAllocated counts lent and free
 * frames alike, so reuse leaves it unchanged.
 */
#include "jpeg_pool.h"

#include <new>
#include <utility>

#include "mutex_lock.h"

namespace tavrel::stream {

JpegPool::~JpegPool() {
    MutexLock lk(m_mtx);
    for (Jpeg* p : m_grFree) delete p;
}

JpegRef JpegPool::acquire(std::size_t nCapacity) {
    Jpeg* p = nullptr;
    {
        MutexLock lk(m_mtx);
        // The smallest free frame that fits, so that large ones are the first to go.
        auto itBest = m_grFree.end();
        for (auto it = m_grFree.begin(); it != m_grFree.end(); ++it) {
            if (nCapacity <= (*it)->m_buf.nSize() &&
                (itBest == m_grFree.end() || (*it)->m_buf.nSize() < (*itBest)->m_buf.nSize())) {
                itBest = it;
            }
        }
        // None fits, so vEnsure below enlarges the last one: with 100 and 300 free, a request for
        // 400 grows the 300.
        if (itBest == m_grFree.end() && !m_grFree.empty()) itBest = m_grFree.end() - 1;
        if (itBest != m_grFree.end()) {
            p = *itBest;
            m_grFree.erase(itBest);
        } else {
            // Counted before the allocation, which runs unlocked; the catch below takes it back.
            ++m_nAllocated;
        }
    }
    if (p == nullptr) {
        try {
            p = new Jpeg(this);
        } catch (...) {
            MutexLock lk(m_mtx);
            --m_nAllocated;
            throw;
        }
    }
    try {
        p->m_buf.vEnsure(nCapacity);
    } catch (...) {
        vRecycle(p);
        throw;
    }
    // Only the size is reset: stamp, nWidth and nHeight still hold the previous use's values.
    p->m_nSize = 0;
    return JpegRef(p);
}

void vReturnToPool(Jpeg* p) noexcept { p->m_pPool->vRecycle(p); }

void JpegPool::vRecycle(Jpeg* p) noexcept {
    {
        MutexLock lk(m_mtx);
        if (m_grFree.size() < m_nKeep && m_grFree.size() < m_grFree.capacity()) {
            m_grFree.push_back(p);  // within the reserved capacity: cannot throw
            return;
        }
        --m_nAllocated;
    }
    delete p;
}

void JpegPool::vKeepFree(std::size_t nFrames) {
    std::vector<Jpeg*> grGone;
    {
        MutexLock lk(m_mtx);
        m_nKeep = nFrames;
        if (m_grFree.capacity() < nFrames) m_grFree.reserve(nFrames);
        while (m_grFree.size() > nFrames) {
            // Copied before it is popped, so a push_back that throws leaves the frame owned by the
            // free list.
            grGone.push_back(m_grFree.back());
            m_grFree.pop_back();
            --m_nAllocated;
        }
    }
    for (Jpeg* p : grGone) delete p;
}

std::size_t JpegPool::nAllocated() const {
    MutexLock lk(m_mtx);
    return m_nAllocated;
}

}  // namespace tavrel::stream
