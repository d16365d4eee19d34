// The encoded frames shared by viewers, and the pool they come from and go back to.
#pragma once

#include <atomic>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding_key.h"
#include "mutex.h"
#include "page_buffer.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class JpegPool;

// One encoded frame. Shared read-only between viewers once published; goes back to its pool when
// the last reference drops, so steady streaming allocates nothing.
class Jpeg {
public:
    const std::uint8_t* pu8Data() const { return m_buf.pu8Data(); }
    std::size_t nSize() const { return m_nSize; }

    FrameStamp stamp;
    int nWidth = 0;
    int nHeight = 0;

private:
    friend class JpegPool;
    friend void intrusive_ptr_add_ref(Jpeg* p) noexcept;
    friend void intrusive_ptr_release(Jpeg* p) noexcept;

    explicit Jpeg(JpegPool* pPool) : m_pPool(pPool) {}

    std::atomic<int> m_nRefs{0};
    JpegPool* m_pPool;  // outlives every frame: the source joins all users before destroying it
    PageBuffer m_buf;
    std::size_t m_nSize = 0;
};

using JpegRef = boost::intrusive_ptr<Jpeg>;

class JpegPool {
public:
    JpegPool() { m_grFree.reserve(m_nKeep); }
    ~JpegPool();
    JpegPool(const JpegPool&) = delete;
    JpegPool& operator=(const JpegPool&) = delete;

    // A frame nobody references, with room for nCapacity bytes.
    JpegRef acquire(std::size_t nCapacity);

    // Writing side of a frame that the encoder holds before it is published.
    static void vSetSize(Jpeg& jpeg, std::size_t nSize) { jpeg.m_nSize = nSize; }
    static std::uint8_t* pu8Writable(Jpeg& jpeg) { return jpeg.m_buf.pu8Data(); }
    static std::size_t nCapacity(const Jpeg& jpeg) { return jpeg.m_buf.nSize(); }

    // How many free frames to keep for reuse; the rest are freed now and when they come back,
    // so that memory goes back when viewers of large encodings leave.
    void vKeepFree(std::size_t nFrames);

    std::size_t nAllocated() const;

private:
    friend void intrusive_ptr_release(Jpeg* p) noexcept;
    void vRecycle(Jpeg* p) noexcept;

    mutable Mutex m_mtx;
    std::vector<Jpeg*> m_grFree TAVREL_GUARDED_BY(m_mtx);  // owned
    std::size_t m_nKeep TAVREL_GUARDED_BY(m_mtx) = 4;
    std::size_t m_nAllocated TAVREL_GUARDED_BY(m_mtx) = 0;
};

inline void intrusive_ptr_add_ref(Jpeg* p) noexcept {
    p->m_nRefs.fetch_add(1, std::memory_order_relaxed);
}

inline void intrusive_ptr_release(Jpeg* p) noexcept {
    if (p->m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) p->m_pPool->vRecycle(p);
}

}  // namespace tavrel::stream
