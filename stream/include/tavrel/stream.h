// Extensions of our stream stand-in that the real library does not have; for tests and tools.
#pragma once

#include <cscore_cv.h>

#include <functional>
#include <string>

namespace tavrel::stream {

// The first live source is served on this port, the next one on the port after.
inline constexpr int kDefaultPort = 1181;

// Environment variable that overrides kDefaultPort; 0 lets the kernel pick a free port for every
// source. Read each time a source is created. The other settings are in stream/README.md.
inline constexpr const char* kPortVariable = "TAVREL_STREAM_PORT";

// The TCP port the source is served on; -1 for an empty source or one whose port could not be
// bound.
int nServerPort(const cs::CvSource& source);

// A property that viewers see but may not change (bReadOnly), or that the device ignores for
// now (bInactive: shown as such).
void vSetPropertyFlags(const cs::VideoProperty& property, bool bReadOnly, bool bInactive);

// What POST /controls/save does: called on the library's notifier thread; returns an empty
// text when the values were saved, else what went wrong. Without one the route answers 501.
void vSetSaveHandler(cs::CvSource& source, std::function<std::string()> fnSave);

}  // namespace tavrel::stream
