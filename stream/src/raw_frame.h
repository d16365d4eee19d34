// One raw frame as the store keeps it: the pixels of a PutFrame call and where it came from.
#pragma once

#include <cstddef>

#include "encoding_key.h"
#include "page_buffer.h"

namespace tavrel::stream {

// One raw frame, packed rows of nWidth * nChannels bytes.
struct RawFrame {
    PageBuffer pixels;  // grows to the largest frame this slot held
    int nWidth = 0;
    int nHeight = 0;
    int nChannels = 1;  // 1 grey, 3 BGR, 4 BGRA
    FrameStamp stamp;   // u64Seq 0 while empty

    std::size_t nBytes() const {
        return static_cast<std::size_t>(nWidth) * static_cast<std::size_t>(nHeight) *
               static_cast<std::size_t>(nChannels);
    }
};

}  // namespace tavrel::stream
