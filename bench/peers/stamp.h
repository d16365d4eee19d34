// The capture time written into a frame's pixels, so that a viewer can read
// it back after any JPEG encoder: 40 bits of the driver's monotonic timestamp
// in microseconds, as black and white blocks across rows 16..47.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::bench {

constexpr int kStampBits = 40;
constexpr int kStampTop = 16;     // below the first MCU row, away from the frame header
constexpr int kStampHeight = 32;  // whole MCU rows for 4:2:0, 4:2:2 and grey
constexpr int kStampRowsToDecode = kStampTop + kStampHeight;

// Block width for a frame `width` pixels wide, a multiple of 16 so that no
// JPEG block straddles two bits; 0 when the frame is too narrow.
constexpr int nStampBlock(int width) { return (width / kStampBits) / 16 * 16; }

// Reads the stamp from 8-bit luma rows (`stride` bytes apart, at least
// kStampRowsToDecode of them); false when the blocks are not clean black or
// white, e.g. a frame without a stamp.
inline bool bReadStamp(const uint8_t* luma, size_t stride, int width, uint64_t* pu64Us) {
    const int nBlock = nStampBlock(width);
    if (nBlock == 0) return false;
    uint64_t u64 = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
        // The middle of the block, clear of ringing at its edges.
        unsigned sum = 0;
        for (int y = kStampTop + 8; y < kStampTop + kStampHeight - 8; ++y)
            for (int x = bit * nBlock + 4; x < (bit + 1) * nBlock - 4; ++x)
                sum += luma[static_cast<size_t>(y) * stride + static_cast<size_t>(x)];
        const unsigned n = static_cast<unsigned>((kStampHeight - 16) * (nBlock - 8));
        const unsigned mean = sum / n;
        if (mean > 64 && mean < 192) return false;
        u64 = (u64 << 1) | (mean >= 192 ? 1u : 0u);
    }
    *pu64Us = u64;
    return true;
}

}  // namespace tavrel::bench
