// Pixel formats and frame sizes.
#include <cmath>

#include "../shared.h"
#include "requests.h"

namespace v4l2model::req {

namespace {

int nFormat(Context& ctx, bool bSet, bool bTry) {
    Device::Impl& d = ctx.m_dev;
    auto& f = ctx.arg<v4l2_format>();
    if (f.type != kCapture) return EINVAL;
    v4l2_pix_format p = d.m_fmt;
    if (bSet || bTry) {
        // Buffers held by another process make the queue busy too.
        if (bSet && (d.m_bStreaming || (d.m_cfg.fmtBusyWithBuffers && !d.m_grBufs.empty()) ||
                     d.m_u64Owner == kForeignOwner))
            return EBUSY;
        p = f.fmt.pix;
        d.vAdjust(p);
        if (bSet) d.m_fmt = p;
    }
    std::memset(&f.fmt, 0, sizeof f.fmt);
    f.fmt.pix = p;
    return 0;
}

}  // namespace

void vDescribeEnumFmt(const void* arg, Call& c) {
    auto* f = static_cast<const v4l2_fmtdesc*>(arg);
    c.index = f->index;
    c.type = f->type;
}

int nEnumFmt(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    auto& f = ctx.arg<v4l2_fmtdesc>();
    if (f.type != kCapture || f.index >= cfg.formats.size()) return EINVAL;
    const PixelFormat& pf = cfg.formats[f.index];
    const uint32_t index = f.index;
    std::memset(&f, 0, sizeof f);
    f.index = index;
    f.type = kCapture;
    f.pixelformat = pf.fourcc;
    copyStr(f.description, pf.description);
    return 0;
}

void vDescribeGetFmt(const void* arg, Call& c) {
    c.type = static_cast<const v4l2_format*>(arg)->type;
}

void vDescribeSetFmt(const void* arg, Call& c) {
    auto* f = static_cast<const v4l2_format*>(arg);
    c.type = f->type;
    c.width = f->fmt.pix.width;
    c.height = f->fmt.pix.height;
    c.pixelformat = f->fmt.pix.pixelformat;
    c.field = f->fmt.pix.field;
    c.bytesperline = f->fmt.pix.bytesperline;
    c.sizeimage = f->fmt.pix.sizeimage;
}

int nGetFmt(Context& ctx) { return nFormat(ctx, false, false); }
int nSetFmt(Context& ctx) { return nFormat(ctx, true, false); }
int nTryFmt(Context& ctx) { return nFormat(ctx, false, true); }

void vDescribeFrameSizes(const void* arg, Call& c) {
    auto* f = static_cast<const v4l2_frmsizeenum*>(arg);
    c.index = f->index;
    c.pixelformat = f->pixel_format;
}

int nEnumFrameSizes(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    auto& f = ctx.arg<v4l2_frmsizeenum>();
    const bool known =
        std::any_of(cfg.formats.begin(), cfg.formats.end(),
                    [&](const PixelFormat& pf) { return pf.fourcc == f.pixel_format; });
    if (!known || f.index >= cfg.sizes.size()) return EINVAL;
    f.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    f.discrete.width = cfg.sizes[f.index].width;
    f.discrete.height = cfg.sizes[f.index].height;
    return 0;
}

}  // namespace v4l2model::req

namespace v4l2model::req {

namespace {

// Format and size are matched separately, so every listed format pairs with every listed size. The
// size must match exactly.
bool bOffered(const Config& cfg, uint32_t fourcc, uint32_t w, uint32_t h) {
    const bool format = std::any_of(cfg.formats.begin(), cfg.formats.end(),
                                    [&](const PixelFormat& pf) { return pf.fourcc == fourcc; });
    const bool size = std::any_of(cfg.sizes.begin(), cfg.sizes.end(),
                                  [&](const Size& s) { return s.width == w && s.height == h; });
    return format && size;
}

}  // namespace

void vDescribeFrameIntervals(const void* arg, Call& c) {
    auto* f = static_cast<const v4l2_frmivalenum*>(arg);
    c.index = f->index;
    c.pixelformat = f->pixel_format;
    c.width = f->width;
    c.height = f->height;
}

int nEnumFrameIntervals(Context& ctx) {
    const Config& cfg = ctx.m_dev.m_cfg;
    auto& f = ctx.arg<v4l2_frmivalenum>();
    if (!bOffered(cfg, f.pixel_format, f.width, f.height) || f.index >= cfg.frameRates.size())
        return EINVAL;
    f.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    f.discrete = {1, cfg.frameRates[f.index]};
    return 0;
}

void vDescribeParm(const void* arg, Call& c) {
    c.type = static_cast<const v4l2_streamparm*>(arg)->type;
}

int nGetParm(Context& ctx) {
    auto& p = ctx.arg<v4l2_streamparm>();
    if (p.type != kCapture) return EINVAL;
    std::memset(&p.parm, 0, sizeof p.parm);
    p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p.parm.capture.timeperframe = ctx.m_dev.m_fractInterval;
    return 0;
}

int nSetParm(Context& ctx) {
    Device::Impl& d = ctx.m_dev;
    auto& p = ctx.arg<v4l2_streamparm>();
    if (p.type != kCapture) return EINVAL;
    if (!d.m_cfg.frameRates.empty()) {
        // The nearest offered rate; a zero fraction asks for the default.
        const v4l2_fract want = p.parm.capture.timeperframe;
        uint32_t best = d.m_cfg.frameRates[0];
        if (want.numerator != 0 && want.denominator != 0) {
            const double fps = static_cast<double>(want.denominator) / want.numerator;
            for (uint32_t r : d.m_cfg.frameRates)
                if (std::abs(r - fps) < std::abs(best - fps)) best = r;
        }
        d.vSetInterval({1, best});
    }
    return nGetParm(ctx);
}

}  // namespace v4l2model::req
