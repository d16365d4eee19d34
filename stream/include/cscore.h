// Our stand-in for the stream library's core types: only what this system's users touch.
#pragma once

namespace cs {

// The shape of the frames a source delivers.
struct VideoMode {
    enum PixelFormat { kUnknown = 0, kMJPEG, kYUYV, kRGB565, kBGR, kGray };

    PixelFormat pixelFormat = kUnknown;
    int width = 0;
    int height = 0;
    int fps = 0;
};

}  // namespace cs
