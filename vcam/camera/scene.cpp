/*
 * Renders one camera frame as an 8-bit plane and then converts it to the pixel format asked for.
 * drawScene gets the plane from drawPlane or from the live callback, applies gain and then flips
 * in place, and widens to two bytes a pixel last. A one-byte format is drawn straight into the
 * caller's buffer, a two-byte one by way of scratch. Nothing is kept between frames, so drawPlane
 * gives the same picture for the same arguments.
 */
#include "scene.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tavrel::vcam {

namespace {

// 5x7 digits, one byte per row, bit 4 leftmost.
constexpr uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};

constexpr uint8_t kBox = 16;
constexpr uint8_t kInk = 250;
constexpr uint8_t kDisc = 235;

// Clips the rectangle to the plane, so callers may pass one that hangs over an edge. The far ends
// are taken before the origin is clamped, or a cut rectangle would keep its full width: x0 = -3
// with rw = 5 fills columns 0 and 1.
void fillRect(uint8_t* plane, size_t stride, uint32_t w, uint32_t h, int64_t x0, int64_t y0,
              int64_t rw, int64_t rh, uint8_t v) {
    const int64_t x1 = std::min<int64_t>(x0 + rw, w), y1 = std::min<int64_t>(y0 + rh, h);
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    for (int64_t y = y0; y < y1; ++y)
        if (x1 > x0) std::memset(plane + y * stride + x0, v, static_cast<size_t>(x1 - x0));
}

// The frame number in a dark box at the top left, big enough to read in a
// browser at any of the sensor's sizes.
void drawCounter(uint8_t* plane, size_t stride, uint32_t w, uint32_t h, uint32_t sequence) {
    const int64_t s = std::max<int64_t>(2, h / 100);  // pixels per font dot
    constexpr int kNumDigits = 8;
    char text[kNumDigits];
    uint32_t n = sequence;
    // Filled from the right, with leading zeros and the low eight digits kept: 42 reads 00000042,
    // 123456789 reads 23456789.
    for (int i = kNumDigits - 1; i >= 0; --i, n /= 10) text[i] = static_cast<char>('0' + n % 10);
    const int64_t margin = 4 * s;
    // A digit is 5 dots and a gap of 1, hence the pitch of 6; 2 dots pad the left, top and bottom.
    // With s = 8 the box is 400 by 88 pixels.
    fillRect(plane, stride, w, h, margin, margin, (kNumDigits * 6 + 2) * s, 11 * s, kBox);
    for (int i = 0; i < kNumDigits; ++i) {
        const uint8_t* glyph = kDigits[text[i] - '0'];
        const int64_t gx = margin + 2 * s + i * 6 * s, gy = margin + 2 * s;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyph[row] & (0x10 >> col))
                    fillRect(plane, stride, w, h, gx + col * s, gy + row * s, s, s, kInk);
    }
}

void drawDisc(uint8_t* plane, size_t stride, uint32_t w, uint32_t h, uint32_t sequence) {
    const double r = h / 8.0;
    const double t = sequence;
    // The swing leaves room for the radius and 8 pixels more: at 1280x800, r is 100 and cx runs
    // from 108 to 1172. With periods of 240 and 170 frames the path repeats after 4080.
    const double cx = w / 2.0 + (w / 2.0 - r - 8) * std::sin(t * 2 * std::numbers::pi / 240);
    const double cy = h / 2.0 + (h / 2.0 - r - 8) * std::sin(t * 2 * std::numbers::pi / 170);
    const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(cy - r));
    const int64_t y1 = std::min<int64_t>(h - 1, static_cast<int64_t>(cy + r));
    for (int64_t y = y0; y <= y1; ++y) {
        const double dy = y - cy;
        // The first row is rounded down and can lie just outside the circle; without the clamp,
        // sqrt would get a negative number and return NaN.
        const double half = std::sqrt(std::max(0.0, r * r - dy * dy));
        const int64_t x0 = static_cast<int64_t>(cx - half);
        fillRect(plane, stride, w, h, x0, y, static_cast<int64_t>(cx + half) - x0 + 1, 1, kDisc);
    }
}

}  // namespace

void drawPlane(uint8_t* plane, uint32_t width, uint32_t height, size_t stride, uint32_t sequence,
               Pattern pattern) {
    if (width == 0 || height == 0) return;
    switch (pattern) {
        case Pattern::kBars:
            for (uint32_t y = 0; y < height; ++y) {
                uint8_t* row = plane + y * stride;
                // The bar index runs from 0 to 7, so the levels fall from 255 to 31.
                for (uint32_t x = 0; x < width; ++x)
                    row[x] = static_cast<uint8_t>(255 - (x * 8 / width) * 32);
            }
            break;
        case Pattern::kCheckerboard: {
            // The floor of 1 prevents a division by zero below ten rows.
            const uint32_t cell = std::max<uint32_t>(1, height / 10);
            for (uint32_t y = 0; y < height; ++y) {
                uint8_t* row = plane + y * stride;
                for (uint32_t x = 0; x < width; ++x)
                    row[x] = ((x / cell + y / cell) & 1) != 0 ? 224 : 32;
            }
            break;
        }
        case Pattern::kScene:
        default: {
            // Shaded from top to bottom, with diagonal ramps drifting to the
            // left, and a bright disc wandering about.
            // A row repeats every 64 pixels: one period is computed, the
            // rest is copied, doubling, which is cheap at any optimisation.
            const uint32_t period = std::min<uint32_t>(width, 64);
            for (uint32_t y = 0; y < height; ++y) {
                uint8_t* row = plane + y * stride;
                // base runs from 40 to 87 and the ramp adds at most 63, so the sum stays within
                // 150, well below the disc's 235.
                const uint32_t base = 40 + y * 48 / height;
                const uint32_t off = y + 3 * sequence;
                for (uint32_t x = 0; x < period; ++x)
                    row[x] = static_cast<uint8_t>(base + ((x + off) & 63));
                // have is a multiple of 64 at each copy, which keeps the ramp in phase, and n
                // never exceeds it, so the ranges do not overlap. A 320 pixel row grows 64, 128,
                // 256, 320.
                for (size_t have = period; have < width;) {
                    const size_t n = std::min<size_t>(have, width - have);
                    std::memcpy(row + have, row, n);
                    have += n;
                }
            }
            drawDisc(plane, stride, width, height, sequence);
            break;
        }
    }
    // Comes last so that the disc cannot cover it. A live picture does not pass through here and
    // gets no counter.
    drawCounter(plane, stride, width, height, sequence);
}

void drawScene(uint8_t* data, size_t bytes, uint32_t sequence, const SceneParams& p,
               std::vector<uint8_t>& scratch, const PlaneFill& live) {
    const bool yuyv = p.m_u32PixelFormat == V4L2_PIX_FMT_YUYV;
    const bool wide = p.m_u32PixelFormat == V4L2_PIX_FMT_Y16 || yuyv;
    const size_t pixelBytes = wide ? 2 : 1;
    // A line length that passes is at least 1, which the division below relies on.
    if (p.m_u32Width == 0 || p.m_u32BytesPerLine < p.m_u32Width * pixelBytes) return;
    // Only whole rows that fit are drawn.
    const uint32_t rows =
        static_cast<uint32_t>(std::min<size_t>(p.m_u32Height, bytes / p.m_u32BytesPerLine));
    if (rows == 0) return;

    uint8_t* plane = data;
    size_t stride = p.m_u32BytesPerLine;
    if (wide) {
        scratch.resize(static_cast<size_t>(p.m_u32Width) * rows);
        plane = scratch.data();
        stride = p.m_u32Width;
    }
    if (live && p.m_ePattern == Pattern::kScene) {
        live(plane, p.m_u32Width, rows, stride, sequence);
    } else {
        // Passing rows and not the full height fits the shading, disc and counter to a short
        // buffer instead of cutting them off.
        drawPlane(plane, p.m_u32Width, rows, stride, sequence, p.m_ePattern);
    }

    // The factor is in 1/256 steps and the result saturates: at 384, 100 becomes 150 and 200
    // becomes 255.
    if (p.m_u32GainQ8 != 256) {
        uint8_t lut[256];
        for (uint32_t v = 0; v < 256; ++v)
            lut[v] = static_cast<uint8_t>(std::min<uint32_t>(255, (v * p.m_u32GainQ8) >> 8));
        for (uint32_t y = 0; y < rows; ++y) {
            uint8_t* row = plane + y * stride;
            for (uint32_t x = 0; x < p.m_u32Width; ++x) row[x] = lut[row[x]];
        }
    }
    // The sensor reads out mirrored: the whole picture flips, digits too.
    if (p.m_bHflip)
        for (uint32_t y = 0; y < rows; ++y)
            std::reverse(plane + y * stride, plane + y * stride + p.m_u32Width);
    // Each swap settles two rows, so half the count is enough: of 5 rows, 0 trades with 4, 1 with
    // 3, and 2 stays.
    if (p.m_bVflip)
        for (uint32_t y = 0; y < rows / 2; ++y)
            std::swap_ranges(plane + y * stride, plane + y * stride + p.m_u32Width,
                             plane + (rows - 1 - y) * stride);

    if (wide) {
        // Y16: 16-bit little-endian samples with the 8-bit value in both
        // bytes. YUYV: the value as luma, chroma neutral.
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t* src = plane + y * stride;
            uint8_t* dst = data + static_cast<size_t>(y) * p.m_u32BytesPerLine;
            for (uint32_t x = 0; x < p.m_u32Width; ++x) {
                // Y16 thus spans its full range, 255 becoming 65535.
                dst[2 * x] = src[x];
                dst[2 * x + 1] = yuyv ? 0x80 : src[x];
            }
        }
    }
}

}  // namespace tavrel::vcam
