// Extensions of our stream stand-in that the real library does not have; for tests and tools.
#pragma once

#include <cscore_cv.h>

namespace tavrel::stream {

// Environment variable that overrides the base port 1181; 0 lets the kernel pick a free port for
// every source. Read each time a source is created.
inline constexpr const char* kPortVariable = "TAVREL_STREAM_PORT";

// The TCP port the source is served on; -1 for an empty source or one whose port could not be
// bound.
int nServerPort(const cs::CvSource& source);

}  // namespace tavrel::stream
