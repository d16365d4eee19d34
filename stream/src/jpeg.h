// The encoded frames shared by viewers; they come from a JpegPool and go back to it.
#pragma once

#include <atomic>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>

#include "encoding_key.h"
#include "page_buffer.h"

namespace tavrel::stream {

class Jpeg;
class JpegPool;

// Hands a frame whose last reference dropped back to the pool it came from (jpeg_pool.cpp).
void vReturnToPool(Jpeg* p) noexcept;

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
    friend void vReturnToPool(Jpeg* p) noexcept;

    explicit Jpeg(JpegPool* pPool) : m_pPool(pPool) {}

    std::atomic<int> m_nRefs{0};
    JpegPool* m_pPool;  // outlives every frame: the source joins all users before destroying it
    PageBuffer m_buf;
    std::size_t m_nSize = 0;
};

using JpegRef = boost::intrusive_ptr<Jpeg>;

inline void intrusive_ptr_add_ref(Jpeg* p) noexcept {
    p->m_nRefs.fetch_add(1, std::memory_order_relaxed);
}

inline void intrusive_ptr_release(Jpeg* p) noexcept {
    if (p->m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) vReturnToPool(p);
}

}  // namespace tavrel::stream
