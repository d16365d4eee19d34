// Our stand-in for the stream library's OpenCV source: frames put here are served to viewers as
// MJPEG over HTTP by threads of the library (see stream/README.md).
#pragma once

#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>
#include <string_view>
#include <vector>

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
void vSetSaveHandler(cs::CvSource& source, std::function<std::string()> fnSave);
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

    // This source's number in the library's events (RawEvent::sourceHandle); 0 when empty.
    int GetHandle() const;

    // Properties viewers see on the page and at /controls.json, and may change (POST
    // /controls); each change reaches the VideoListeners as kSourcePropertyValueUpdated. A name
    // given again describes the same property anew. An empty source returns an empty property.
    VideoProperty CreateProperty(std::string_view name, VideoProperty::Kind kind, int minimum,
                                 int maximum, int step, int defaultValue, int value);
    VideoProperty CreateIntegerProperty(std::string_view name, int minimum, int maximum, int step,
                                        int defaultValue, int value);
    VideoProperty CreateBooleanProperty(std::string_view name, bool defaultValue, bool value);
    // The names of an enumerated property's values, from 0 on; an empty name is not offered.
    void SetEnumPropertyChoices(const VideoProperty& property,
                                const std::vector<std::string>& choices);

private:
    explicit CvSource(std::unique_ptr<tavrel::stream::Source> pSource) noexcept;

    friend class frc::CameraServer;
    friend int tavrel::stream::nServerPort(const CvSource& source);
    friend void tavrel::stream::vSetSaveHandler(CvSource& source,
                                                std::function<std::string()> fnSave);

    std::unique_ptr<tavrel::stream::Source> m_pSource;
};

}  // namespace cs
