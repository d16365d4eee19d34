// The listeners of every source's events, one table for the process.
#pragma once

#include <cscore.h>

namespace tavrel::stream {

// Every listener of the library, for the notifier threads of all sources.
void vNotifyListeners(const cs::VideoEvent& event);

}  // namespace tavrel::stream
