// The host variant: reads the capture buffer in place.
#include "histogram.h"

bool bHistogram(const uint8_t* pu8Pixels, size_t nPixels, histogram& hist) {
    hist.fill(0);
    for (size_t i = 0; i < nPixels; ++i) ++hist[pu8Pixels[i]];
    return true;
}
