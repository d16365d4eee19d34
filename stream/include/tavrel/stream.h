// Extensions of our stream stand-in that the real library does not have; for tests and tools.
#pragma once

#include <cscore_cv.h>

namespace tavrel::stream {

// The first live source is served on this port, the next one on the port after.
inline constexpr int kDefaultPort = 1181;

// Environment variable that overrides kDefaultPort; 0 lets the kernel pick a free port for every
// source. Read each time a source is created. The other settings are in stream/README.md.
inline constexpr const char* kPortVariable = "TAVREL_STREAM_PORT";

// The TCP port the source is served on; -1 for an empty source or one whose port could not be
// bound.
int nServerPort(const cs::CvSource& source);

}  // namespace tavrel::stream
