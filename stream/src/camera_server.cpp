#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <tavrel/stream.h>

#include "source.h"

namespace cs {

CvSource::CvSource() noexcept = default;
CvSource::CvSource(std::unique_ptr<tavrel::stream::Source> pSource) noexcept
    : m_pSource(std::move(pSource)) {}
CvSource::CvSource(CvSource&& other) noexcept = default;
// The source held before is released (its server stopped) when another one is moved in.
CvSource& CvSource::operator=(CvSource&& other) noexcept = default;
CvSource::~CvSource() = default;

void CvSource::PutFrame(cv::Mat& image) {
    if (m_pSource) m_pSource->vPutFrame(image);
}

VideoMode CvSource::GetVideoMode() const {
    if (!m_pSource) return {};
    const auto& settings = m_pSource->settings();
    return VideoMode{VideoMode::kGray, settings.nWidth, settings.nHeight, 0};
}

}  // namespace cs

namespace frc {

cs::CvSource CameraServer::PutVideo(std::string_view name, int width, int height) {
    return cs::CvSource(std::make_unique<tavrel::stream::Source>(
        tavrel::stream::settingsFromEnvironment(std::string(name), width, height)));
}

}  // namespace frc

namespace tavrel::stream {

int nServerPort(const cs::CvSource& source) {
    return source.m_pSource ? source.m_pSource->nPort() : -1;
}

}  // namespace tavrel::stream
