// Our stand-in for the stream library's OpenCV source: frames put here are served to viewers as
// MJPEG over HTTP by threads of the library (see stream/README.md).
#pragma once

#include <memory>
#include <opencv2/core/mat.hpp>

#include "cscore.h"

namespace frc {
class CameraServer;
}

namespace cs {
class CvSource;
}

namespace tavrel::stream {
class Source;
// Declared in <tavrel/stream.h>.
int nServerPort(const cs::CvSource& source);
}  // namespace tavrel::stream

namespace cs {

// Owns one video source and its HTTP server. Empty when default-constructed or moved from; an
// empty source releases nothing. Movable, not copyable: exactly one owner releases the source.
class CvSource {
public:
    CvSource() noexcept;
    CvSource(CvSource&& other) noexcept;
    CvSource& operator=(CvSource&& other) noexcept;
    CvSource(const CvSource&) = delete;
    CvSource& operator=(const CvSource&) = delete;
    // Stops the server, closes every viewer and joins the library's threads.
    ~CvSource();

    // Takes a copy of the pixels and returns: no encoding, no wait on viewers, no allocation once
    // the frame size is steady. 8-bit images of 1, 3 (BGR) or 4 (BGRA) channels go out as they
    // are; other depths are converted to 8 bits. Other channel counts are counted and dropped.
    // Does nothing on an empty source.
    void PutFrame(cv::Mat& image);

    // The mode given at creation: greyscale at the width and height passed to PutVideo.
    VideoMode GetVideoMode() const;

private:
    explicit CvSource(std::unique_ptr<tavrel::stream::Source> pSource) noexcept;

    friend class frc::CameraServer;
    friend int tavrel::stream::nServerPort(const CvSource& source);

    std::unique_ptr<tavrel::stream::Source> m_pSource;
};

}  // namespace cs
