// JPEG encoding on libjpeg-turbo, and the pool of encoded frames shared by viewers.
#pragma once

#include <atomic>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding_key.h"
#include "page_buffer.h"
#include "thread_annotations.h"

namespace tavrel::stream {

// One TurboJPEG compressor; one per encoding thread (a handle is not thread-safe).
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Worst-case size of one encoded frame, so that encoding never has to reallocate.
    static std::size_t nMaxSize(int nWidth, int nHeight, int nChannels);

    // Encodes packed or strided 8-bit pixels (1 channel: one-component greyscale JPEG; 3: BGR;
    // 4: BGRA) at quality 1..100 into pu8Out, which holds nMaxSize bytes. Returns the size.
    // Throws std::runtime_error with libjpeg-turbo's message on failure.
    std::size_t nEncode(const std::uint8_t* pu8Pixels, int nWidth, int nStride, int nHeight,
                        int nChannels, int nQuality, std::uint8_t* pu8Out, std::size_t nCapacity);

private:
    void* m_hCompressor;  // tjhandle
};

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
