// Frame rates as the recorder writes them into a Y4M header.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>

namespace tavrec {

// A frame rate as Y4M writes it, numerator:denominator; empty (0:0) when unknown.
struct frameRate {
    uint32_t m_u32Num = 0;
    uint32_t m_u32Den = 0;
    double dFps() const { return m_u32Den == 0 ? 0 : static_cast<double>(m_u32Num) / m_u32Den; }
};

// To a thousandth of a frame per second, as given.
inline frameRate rateFromFps(double dFps) {
    if (dFps <= 0) return {};
    const uint64_t num = static_cast<uint64_t>(dFps * 1000 + 0.5);
    const uint64_t g = std::gcd(num, uint64_t{1000});
    return {static_cast<uint32_t>(num / g), static_cast<uint32_t>(1000 / g)};
}

// A rate taken from timestamps carries their jitter: a whole number when it
// is that within half a percent, else to a hundredth.
inline frameRate rateMeasured(double dFps) {
    const double dWhole = std::round(dFps);
    if (dWhole >= 1 && std::fabs(dFps - dWhole) <= 0.005 * dWhole) return rateFromFps(dWhole);
    return rateFromFps(std::round(dFps * 100) / 100);
}

}  // namespace tavrec
