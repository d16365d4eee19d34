// One frame's histogram, computed where the pixels lie.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using histogram = std::array<uint64_t, 256>;

// Counts the n pixels at pu8Pixels into hist (zeroed first). False when the
// device could not do it; hist is then unspecified.
bool bHistogram(const uint8_t* pu8Pixels, size_t nPixels, histogram& hist);
