// JPEG encoding on libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tavrel::stream
