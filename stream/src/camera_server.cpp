/*
 * Carries the cs and frc camera calls over to a tavrel Source. PutVideo builds one from the
 * environment's settings, and the CvSource that owns it passes frames on to it and property calls
 * to its hub. An empty CvSource has a null m_pSource; calls on it then do nothing or return an
 * empty value, 0 or -1.
 */
#include <cameraserver/CameraServer.h>
#include <cscore_cv.h>
#include <tavrel/stream.h>

#include "source.h"

namespace cs {

// The special members are defined here, where source.h makes Source a complete type: deleting it
// through a unique_ptr requires that.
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
    // Taken from the settings, not from the frames: kGray is reported even when colour images are
    // put.
    return VideoMode{VideoMode::kGray, settings.nWidth, settings.nHeight, 0};
}

int CvSource::GetHandle() const { return m_pSource ? m_pSource->hub().nSourceHandle() : 0; }

VideoProperty CvSource::CreateProperty(std::string_view name, VideoProperty::Kind kind, int minimum,
                                       int maximum, int step, int defaultValue, int value) {
    if (!m_pSource) return {};
    tavrel::stream::PropertyInfo info;
    info.strName = std::string(name);
    // The cast is right only while both enums give their kinds the same numbers, such as 2 for an
    // integer and 8 for an enum.
    info.eKind = static_cast<tavrel::stream::PropertyKind>(kind);
    info.nMin = minimum;
    info.nMax = maximum;
    info.nStep = step;
    info.nDefault = defaultValue;
    info.nValue = value;
    return m_pSource->hub().create(std::move(info));
}

VideoProperty CvSource::CreateIntegerProperty(std::string_view name, int minimum, int maximum,
                                              int step, int defaultValue, int value) {
    return CreateProperty(name, VideoProperty::kInteger, minimum, maximum, step, defaultValue,
                          value);
}

VideoProperty CvSource::CreateBooleanProperty(std::string_view name, bool defaultValue,
                                              bool value) {
    return CreateProperty(name, VideoProperty::kBoolean, 0, 1, 1, defaultValue ? 1 : 0,
                          value ? 1 : 0);
}

void CvSource::SetEnumPropertyChoices(const VideoProperty& property,
                                      const std::vector<std::string>& choices) {
    if (m_pSource) m_pSource->hub().vSetChoices(property, choices);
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

void vSetPropertyFlags(const cs::VideoProperty& property, bool bReadOnly, bool bInactive) {
    // Reaches the hub through the property alone, so no source is needed here.
    PropertyHub::vSetFlags(property, bReadOnly, bInactive);
}

void vSetSaveHandler(cs::CvSource& source, std::function<std::string()> fnSave) {
    if (source.m_pSource) source.m_pSource->hub().vSetSaveHandler(std::move(fnSave));
}

}  // namespace tavrel::stream
