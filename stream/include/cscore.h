// Our stand-in for the stream library's core types: only what this system's users touch.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::stream {
class Properties;
class PropertyHub;
}  // namespace tavrel::stream

namespace cs {

// The shape of the frames a source delivers.
struct VideoMode {
    enum PixelFormat { kUnknown = 0, kMJPEG, kYUYV, kRGB565, kBGR, kGray };

    PixelFormat pixelFormat = kUnknown;
    int width = 0;
    int height = 0;
    int fps = 0;
};

// A named setting of a source that viewers see and may change. Empty when default-constructed;
// one that outlived its source reads as empty and ignores Set. Copies name the same property.
class VideoProperty {
public:
    enum Kind { kNone = 0, kBoolean = 1, kInteger = 2, kString = 4, kEnum = 8 };

    VideoProperty() noexcept = default;

    explicit operator bool() const;
    std::string GetName() const;
    Kind GetKind() const;
    bool IsBoolean() const { return GetKind() == kBoolean; }
    bool IsInteger() const { return GetKind() == kInteger; }
    bool IsEnum() const { return GetKind() == kEnum; }

    int Get() const;
    // The owner's value (what the device holds); viewers' changes come as events.
    void Set(int value);
    int GetMin() const;
    int GetMax() const;
    int GetStep() const;
    int GetDefault() const;
    std::vector<std::string> GetChoices() const;

private:
    VideoProperty(std::weak_ptr<tavrel::stream::Properties> pTable, int nIndex) noexcept
        : m_pTable(std::move(pTable)), m_nIndex(nIndex) {}

    friend class tavrel::stream::PropertyHub;

    std::weak_ptr<tavrel::stream::Properties> m_pTable;
    int m_nIndex = -1;
};

// What a listener is told.
struct RawEvent {
    enum Kind {
        kSourceCreated = 0x0001,
        kSourceDestroyed = 0x0002,
        kSourcePropertyCreated = 0x0040,
        kSourcePropertyValueUpdated = 0x0080,
        kSourcePropertyChoicesUpdated = 0x0100,
    };

    Kind kind = kSourceCreated;
    int sourceHandle = 0;    // the source's GetHandle()
    int propertyHandle = 0;  // the property's index in its source
    VideoProperty::Kind propertyKind = VideoProperty::kNone;
    int value = 0;
    std::string name;  // the property's name
    std::string valueStr;
};

class VideoEvent : public RawEvent {
public:
    VideoProperty GetProperty() const { return m_property; }

private:
    friend class tavrel::stream::PropertyHub;
    VideoProperty m_property;
};

// Calls back, on the library's notifier thread, for the events of every source whose kind is
// in eventMask. A viewer's change of a property arrives as kSourcePropertyValueUpdated; the
// owner's own Set does not come back to it. Destruction waits for a callback that is running
// (so it must not happen inside its own callback). Movable, not copyable.
class VideoListener {
public:
    VideoListener() noexcept = default;
    VideoListener(std::function<void(const VideoEvent& event)> callback, int eventMask,
                  bool immediateNotify);
    VideoListener(VideoListener&& other) noexcept;
    VideoListener& operator=(VideoListener&& other) noexcept;
    VideoListener(const VideoListener&) = delete;
    VideoListener& operator=(const VideoListener&) = delete;
    ~VideoListener();

private:
    int m_nHandle = 0;
};

}  // namespace cs
