/*
 * Compresses raw 8-bit pixels to JPEG with libjpeg-turbo and keeps a pool of frames to hold the
 * results. The two halves do not call each other: a caller gets the worst case from nMaxSize, asks
 * acquire for a frame of that capacity, and passes its memory to nEncode. The pool's free list,
 * keep limit and count are shared under m_mtx, while frames are created and grown with the mutex
 * released.
 */
#include "jpeg.h"

#include <turbojpeg.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrel::stream {

namespace {

// The fourth byte of a 4-channel pixel is skipped as padding, so alpha never reaches the JPEG.
int nPixelFormat(int nChannels) {
    switch (nChannels) {
        case 1:
            return TJPF_GRAY;
        case 3:
            return TJPF_BGR;
        case 4:
            return TJPF_BGRX;
        default:
            throw std::invalid_argument("JPEG: unsupported channel count " +
                                        std::to_string(nChannels));
    }
}

// nMaxSize and nEncode must agree on this, since the worst-case size depends on it. 4:2:0 halves
// the chroma in both directions: a 640x480 image carries 320x240 samples in each chroma plane.
int nSubsampling(int nChannels) { return nChannels == 1 ? TJSAMP_GRAY : TJSAMP_420; }

}  // namespace

JpegEncoder::JpegEncoder() : m_hCompressor(tjInitCompress()) {
    if (m_hCompressor == nullptr) {
        throw std::runtime_error(std::string("JPEG: cannot create compressor: ") +
                                 tjGetErrorStr2(nullptr));
    }
}

JpegEncoder::~JpegEncoder() { tjDestroy(m_hCompressor); }

std::size_t JpegEncoder::nMaxSize(int nWidth, int nHeight, int nChannels) {
    return tjBufSize(nWidth, nHeight, nSubsampling(nChannels));
}

std::size_t JpegEncoder::nEncode(const std::uint8_t* pu8Pixels, int nWidth, int nStride,
                                 int nHeight, int nChannels, int nQuality, std::uint8_t* pu8Out,
                                 std::size_t nCapacity) {
    // The library takes the address of the buffer pointer, and overwrites nSize with the JPEG's
    // length.
    unsigned char* pOut = pu8Out;
    unsigned long nSize = nCapacity;
    // NOREALLOC: the buffer is sized for the worst case, so libjpeg-turbo never swaps it.
    if (tjCompress2(m_hCompressor, pu8Pixels, nWidth, nStride, nHeight, nPixelFormat(nChannels),
                    &pOut, &nSize, nSubsampling(nChannels), nQuality, TJFLAG_NOREALLOC) != 0) {
        throw std::runtime_error(std::string("JPEG: ") + tjGetErrorStr2(m_hCompressor));
    }
    return nSize;
}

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
        // With free buffers of 100, 300 and 200 bytes, a request for 150 settles on the 200 and
        // leaves the 300.
        for (auto it = m_grFree.begin(); it != m_grFree.end(); ++it) {
            if (nCapacity <= (*it)->m_buf.nSize() &&
                (itBest == m_grFree.end() || (*it)->m_buf.nSize() < (*itBest)->m_buf.nSize())) {
                itBest = it;
            }
        }
        if (itBest == m_grFree.end() && !m_grFree.empty()) itBest = m_grFree.end() - 1;
        if (itBest != m_grFree.end()) {
            p = *itBest;
            m_grFree.erase(itBest);
        } else {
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
        // No JpegRef holds p yet, so nothing else would give it back or correct the count.
        vRecycle(p);
        throw;
    }
    p->m_nSize = 0;
    return JpegRef(p);
}

void JpegPool::vRecycle(Jpeg* p) noexcept {
    {
        MutexLock lk(m_mtx);
        // m_nKeep alone is not enough: vKeepFree raises it before reserve, which may throw and
        // leave the capacity behind.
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
