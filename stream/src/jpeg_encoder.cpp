/*
 * Turns raw pixels into a JPEG in a buffer the caller owns. The caller sizes that buffer with
 * nMaxSize, then passes it to nEncode with the same dimensions and channel count. Both take their
 * chroma subsampling from nSubsampling, so the bound matches what is encoded.
 */
#include "jpeg_encoder.h"

#include <turbojpeg.h>

#include <stdexcept>
#include <string>

namespace tavrel::stream {

namespace {

int nPixelFormat(int nChannels) {
    switch (nChannels) {
        case 1:
            return TJPF_GRAY;
        case 3:
            return TJPF_BGR;
        case 4:
            // The fourth byte is skipped, as JPEG has no alpha.
            return TJPF_BGRX;
        default:
            throw std::invalid_argument("JPEG: unsupported channel count " +
                                        std::to_string(nChannels));
    }
}

// 4:2:0 halves colour resolution both ways: a 640x480 frame carries 320x240 chroma planes. Counts
// other than 1 and 3 or 4 are rejected only by nPixelFormat, during encoding.
int nSubsampling(int nChannels) { return nChannels == 1 ? TJSAMP_GRAY : TJSAMP_420; }

}  // namespace

JpegEncoder::JpegEncoder() : m_hCompressor(tjInitCompress()) {
    if (m_hCompressor == nullptr) {
        // There is no handle to ask, so null fetches the library's global error text.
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
    unsigned char* pOut = pu8Out;
    // tjCompress2 overwrites this with the length of the finished JPEG.
    unsigned long nSize = nCapacity;
    // NOREALLOC: the buffer is sized for the worst case, so libjpeg-turbo never swaps it.
    if (tjCompress2(m_hCompressor, pu8Pixels, nWidth, nStride, nHeight, nPixelFormat(nChannels),
                    &pOut, &nSize, nSubsampling(nChannels), nQuality, TJFLAG_NOREALLOC) != 0) {
        throw std::runtime_error(std::string("JPEG: ") + tjGetErrorStr2(m_hCompressor));
    }
    return nSize;
}

}  // namespace tavrel::stream
