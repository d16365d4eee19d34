// The virtual camera's picture: a moving scene with the frame number drawn
// into it, as an 8-bit plane, then the sensor's gain and flips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavrel::vcam {

enum class Pattern : int {
    kScene = 0,  // the live scene (the test pattern menu's "Disabled")
    kBars = 1,
    kCheckerboard = 2,
};

struct SceneParams {
    uint32_t m_u32Width = 0;
    uint32_t m_u32Height = 0;
    uint32_t m_u32BytesPerLine = 0;
    uint32_t m_u32PixelFormat = 0;  // V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_Y16 or V4L2_PIX_FMT_YUYV
    uint32_t m_u32GainQ8 = 256;     // brightness factor, 256 = unity
    bool m_bHflip = false;
    bool m_bVflip = false;
    Pattern m_ePattern = Pattern::kScene;
};

// Fills the 8-bit plane of frame `sequence` in place of the moving scene
// (a recording): `rows` rows of `width` pixels, `stride` bytes apart.
using PlaneFill = std::function<void(uint8_t* plane, uint32_t width, uint32_t rows, size_t stride,
                                     uint32_t sequence)>;

// Draws frame `sequence` into `data` (`bytes` long, laid out as `p` says).
// Rows that do not fit in `bytes` are left alone. `scratch` holds the 8-bit
// plane of a 16-bit format (Y16, YUYV); it grows once per size and is reused after that.
// With `live`, the scene's picture comes from it; a test pattern still
// replaces it, and gain and flips act on it alike.
void drawScene(uint8_t* data, size_t bytes, uint32_t sequence, const SceneParams& p,
               std::vector<uint8_t>& scratch, const PlaneFill& live = {});

// The 8-bit plane alone, `stride` bytes per row, before gain and flips.
void drawPlane(uint8_t* plane, uint32_t width, uint32_t height, size_t stride, uint32_t sequence,
               Pattern pattern);

}  // namespace tavrel::vcam
