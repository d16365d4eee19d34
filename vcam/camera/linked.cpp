// A camera linked into a test is that test's own: tests run side by side.
#include "settings.h"

bool tavrel::vcam::sharedByDefault() { return false; }
