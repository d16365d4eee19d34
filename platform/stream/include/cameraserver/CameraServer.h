// Our stand-in for the camera server: creates sources that are served over HTTP.
#pragma once

#include <cscore_cv.h>

#include <string_view>

namespace frc {

class CameraServer {
public:
    CameraServer() = delete;

    // Creates the source and starts serving it on all interfaces. The first live source takes
    // the base port (1181, or TAVREL_STREAM_PORT), the next one base + 1, and so on; with
    // TAVREL_STREAM_PORT=0 every source gets a free port from the kernel.
    static cs::CvSource PutVideo(std::string_view name, int width, int height);
};

}  // namespace frc
