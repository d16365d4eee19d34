// Our stand-in for the camera server: creates sources that are served over HTTP.
#pragma once

#include <cscore_cv.h>

#include <string_view>

namespace frc {

class CameraServer {
public:
    CameraServer() = delete;

    // Creates the source and starts serving it (every IPv4 interface unless the environment
    // says otherwise). The first live source takes the base port (tavrel::stream::kDefaultPort,
    // or the one in the variable tavrel::stream::kPortVariable), the next one base + 1, and so
    // on; with that variable at 0 every source gets a free port from the kernel. The settings
    // are listed in stream/README.md.
    static cs::CvSource PutVideo(std::string_view name, int width, int height);
};

}  // namespace frc
