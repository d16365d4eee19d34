// The pool the encoded frames come from and go back to, so that steady streaming allocates
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jpeg.h"
#include "mutex.h"
#include "thread_annotations.h"

namespace tavrel::stream {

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
    friend void vReturnToPool(Jpeg* p) noexcept;
    void vRecycle(Jpeg* p) noexcept;

    mutable Mutex m_mtx;
    std::vector<Jpeg*> m_grFree TAVREL_GUARDED_BY(m_mtx);  // owned
    std::size_t m_nKeep TAVREL_GUARDED_BY(m_mtx) = 4;
    std::size_t m_nAllocated TAVREL_GUARDED_BY(m_mtx) = 0;
};

}  // namespace tavrel::stream
