// The preloaded camera is the one device of every program that loads it.
#include "settings.h"

bool tavrel::vcam::sharedByDefault() { return true; }
